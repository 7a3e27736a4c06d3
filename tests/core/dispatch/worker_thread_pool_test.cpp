#include "core/dispatch/worker_thread_pool.h"
#include "platform/hardware_concurrency.h"
#include "platform/thread_name.h"

#include "../kernel_thread_name.h"

#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using Chunk = std::pair<int64_t, int64_t>;

std::vector<Chunk> chunksOf(kv::WorkerThreadPool& pool, int32_t begin, int32_t end) {
    std::vector<Chunk> chunks(pool.threadCount(), Chunk{-999, -999});
    std::vector<int> calls(pool.threadCount(), 0);
    pool.parallelForChunks(begin, end, [&](int64_t worker, int64_t first, int64_t last) {
        chunks[worker] = {first, last};
        ++calls[worker];
    });
    for (int c : calls) EXPECT_EQ(c, 1) << "every worker is called exactly once";
    return chunks;
}

TEST(WorkerThreadPool, ChunkRanges) {
    struct Case {
        int threads;
        int32_t begin, end;
        std::vector<Chunk> expected;
    } cases[] = {
        {4, 0, 10, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
        {4, 0, 2, {{0, 1}, {1, 2}, {2, 2}, {2, 2}}},
        {4, 5, 5, {{5, 5}, {5, 5}, {5, 5}, {5, 5}}},
        {3, 0, 10, {{0, 4}, {4, 8}, {8, 10}}},
        {2, 7, 3, {{3, 3}, {3, 3}}},  // reversed range: nothing for anyone
        {1, 0, 800, {{0, 800}}},
        // The share is a single-precision ceiling: 16777217 / 1 rounds to 16777216 in float,
        // and the last worker still ends at end.
        {2, 0, 33554434, {{0, 16777216}, {16777216, 33554434}}},
        {2, -2147483647 - 1, 2147483647, {{-2147483648LL, 0}, {0, 2147483647}}},
    };
    for (const Case& c : cases) {
        auto pool = kv::WorkerThreadPool::create("chunks", c.threads);
        EXPECT_EQ(chunksOf(*pool, c.begin, c.end), c.expected)
            << c.threads << " [" << c.begin << ", " << c.end << ")";
    }
}

TEST(WorkerThreadPool, ItemLoopUsesEveryNumberOnce) {
    struct Case {
        int threads;
        int32_t begin, end;
        int expectedCalls;
    } cases[] = {
        {2, 0, 1000, 1000},
        {4, 10, 13, 3},
        {3, 0, 0, 0},
        {2, 5, 1, 0},
        // Numbers are compared as unsigned values: a negative begin with a non-negative end
        // processes nothing.
        {2, -3, 4, 0},
    };
    for (const Case& c : cases) {
        auto pool = kv::WorkerThreadPool::create("items", c.threads);
        std::vector<std::atomic<int>> seen(c.end > c.begin ? c.end - c.begin : 0);
        std::atomic<int> calls{0};
        pool->parallelFor(c.begin, c.end, [&](int64_t k) {
            ++calls;
            if (k >= c.begin && k < c.end) ++seen[k - c.begin];
        });
        EXPECT_EQ(calls.load(), c.expectedCalls) << c.begin << ".." << c.end;
        if (c.expectedCalls > 0) {
            for (auto& s : seen) EXPECT_EQ(s.load(), 1);
        }
    }
}

TEST(WorkerThreadPool, LoopsAreReusableAndCallsFromSeveralThreadsDoNotMix) {
    auto pool = kv::WorkerThreadPool::create("shared", 3);
    auto caller = [&](int64_t salt) {
        for (int round = 0; round < 200; ++round) {
            std::atomic<int64_t> sum{0};
            if (round % 2 == 0) {
                pool->parallelFor(0, 100, [&](int64_t k) { sum += k + salt; });
            } else {
                pool->parallelForChunks(0, 100, [&](int64_t, int64_t first, int64_t last) {
                    for (int64_t k = first; k < last; ++k) sum += k + salt;
                });
            }
            ASSERT_EQ(sum.load(), 4950 + 100 * salt);
        }
    };
    std::thread a(caller, 1), b(caller, 1000);
    a.join();
    b.join();
}

// Workers poll for a while after a loop and then sleep, also while one slow worker keeps a loop
// going. The pauses put the workers in each of those states (nothing waits on them): every loop
// must still reach every worker, whichever state it is in.
TEST(WorkerThreadPool, LoopsReachWorkersThatPollOrSleep) {
    struct Case {
        int pauseBetweenLoopsUs;
        int slowWorkerUs;  // how long worker 0 takes over its chunk
    } cases[] = {{0, 0}, {50, 0}, {80, 0}, {100, 0}, {150, 0}, {1000, 0}, {0, 300}, {0, 6000}, {2000, 6000}};
    auto pool = kv::WorkerThreadPool::create("naps", 4);
    for (const Case& c : cases) {
        for (int round = 0; round < 4; ++round) {
            std::this_thread::sleep_for(std::chrono::microseconds(c.pauseBetweenLoopsUs));
            std::vector<Chunk> chunks(4, Chunk{-1, -1});
            pool->parallelForChunks(0, 8, [&](int64_t worker, int64_t first, int64_t last) {
                if (worker == 0) std::this_thread::sleep_for(std::chrono::microseconds(c.slowWorkerUs));
                chunks[worker] = {first, last};
            });
            EXPECT_EQ(chunks, (std::vector<Chunk>{{0, 2}, {2, 4}, {4, 6}, {6, 8}}))
                << c.pauseBetweenLoopsUs << " " << c.slowWorkerUs;
            std::this_thread::sleep_for(std::chrono::microseconds(c.pauseBetweenLoopsUs));
            std::atomic<int> calls{0};
            pool->parallelFor(0, 50, [&](int64_t) { ++calls; });
            EXPECT_EQ(calls.load(), 50) << c.pauseBetweenLoopsUs << " " << c.slowWorkerUs;
        }
    }
}

// With a worker on every processor the process may use, the caller has none to spare: it sleeps,
// and the first worker done wakes it to wait out the others. A loop still returns only once the
// slowest worker is done, also when the others finish long before it.
TEST(WorkerThreadPool, ACallerWokenByTheFirstFinisherStillWaitsForTheLast) {
    const int threads = std::max(2, cv::getNumberOfCPUs());
    auto pool = kv::WorkerThreadPool::create("everycpu", threads);
    for (int slowUs : {0, 200, 6000}) {
        for (int round = 0; round < 3; ++round) {
            std::vector<std::atomic<int>> done(threads);
            pool->parallelForChunks(0, threads, [&](int64_t worker, int64_t, int64_t) {
                if (worker == threads - 1) std::this_thread::sleep_for(std::chrono::microseconds(slowUs));
                ++done[worker];
            });
            for (int w = 0; w < threads; ++w) ASSERT_EQ(done[w].load(), 1) << slowUs << " worker " << w;
            std::atomic<int> calls{0};
            pool->parallelFor(0, 2 * threads, [&](int64_t k) {
                if (k == 0) std::this_thread::sleep_for(std::chrono::microseconds(slowUs));
                ++calls;
            });
            ASSERT_EQ(calls.load(), 2 * threads) << slowUs;
        }
    }
}

// With a worker on every processor, the caller leaves the last sleeping worker's wake-up to the
// first worker that starts. Pauses around the workers' idle poll leave some of them polling and
// some asleep, also the one left: every loop must still reach every worker, and the caller must
// wait for all of them.
TEST(WorkerThreadPool, LoopsReachEveryWorkerWhenNoProcessorIsSpare) {
    const int threads = std::max(2, cv::getNumberOfCPUs());
    auto pool = kv::WorkerThreadPool::create("nospare", threads);
    for (int pauseUs : {0, 60, 80, 100, 120, 1000, 3000}) {
        for (int slowUs : {0, 500}) {
            for (int round = 0; round < 3; ++round) {
                std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
                std::vector<std::atomic<int>> calls(threads);
                pool->parallelForChunks(0, threads, [&](int64_t worker, int64_t first, int64_t last) {
                    if (worker == 0) std::this_thread::sleep_for(std::chrono::microseconds(slowUs));
                    if (last == first + 1 && first == worker) ++calls[worker];
                });
                for (int w = 0; w < threads; ++w) ASSERT_EQ(calls[w].load(), 1) << pauseUs << " worker " << w;
                std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
                std::atomic<int> items{0};
                pool->parallelFor(0, 3 * threads, [&](int64_t k) {
                    if (k == 0) std::this_thread::sleep_for(std::chrono::microseconds(slowUs));
                    ++items;
                });
                ASSERT_EQ(items.load(), 3 * threads) << pauseUs << " " << slowUs;
            }
        }
    }
    // The last worker, done at once, sleeps while the others are held for longer than a worker
    // polls through a loop: the next loop starts with only the last asleep and every worker
    // below it still polling.
    for (int round = 0; round < 3; ++round) {
        pool->parallelForChunks(0, threads, [&](int64_t worker, int64_t, int64_t) {
            if (worker != threads - 1) std::this_thread::sleep_for(std::chrono::milliseconds(8));
        });
        std::vector<std::atomic<int>> calls(threads);
        pool->parallelForChunks(0, threads, [&](int64_t worker, int64_t, int64_t) { ++calls[worker]; });
        for (int w = 0; w < threads; ++w) ASSERT_EQ(calls[w].load(), 1) << "worker " << w;
    }
}

TEST(WorkerThreadPool, CountBelowOneMeansEveryHardwareThread) {
    kv::platform::setHardwareConcurrencyOverride(8);
    auto pool = kv::WorkerThreadPool::create("all", 0);
    auto negative = kv::WorkerThreadPool::create("all", -1);
    kv::platform::setHardwareConcurrencyOverride(-1);
    EXPECT_EQ(pool->threadCount(), 8);
    EXPECT_EQ(negative->threadCount(), 8);
    std::set<std::thread::id> threads;
    std::mutex mutex;
    pool->parallelForChunks(0, 8, [&](int64_t, int64_t, int64_t) {
        std::lock_guard<std::mutex> lock(mutex);
        threads.insert(std::this_thread::get_id());
    });
    EXPECT_EQ(threads.size(), 8u);
}

TEST(WorkerThreadPool, WorkersCarryThePoolNameAndTheirNumber) {
    if (!cv::checkHardwareSupport(CV_CPU_AVX)) GTEST_SKIP() << "threads are named only on AVX processors";
    for (const char* name : {"BilateralSolver", "seriaMCC"}) {
        auto pool = kv::WorkerThreadPool::create(name, 2);
        int64_t ids[2] = {0, 0};  // one slot per worker: written concurrently
        pool->parallelForChunks(
            0, 2, [&](int64_t worker, int64_t, int64_t) { ids[worker] = kv::platform::currentThreadId(); });
        for (int worker = 0; worker < 2; ++worker) {
            const std::string full = std::string(name) + " " + std::to_string(worker);
            EXPECT_EQ(kv::platform::threadName(ids[worker]), full);
            EXPECT_EQ(kernelThreadName(ids[worker]), full.substr(0, 15));
        }
    }
}

TEST(WorkerThreadPool, EmptyFunctionsAreRefusedAndThePoolStaysUsable) {
    auto pool = kv::WorkerThreadPool::create("refuse", 2);
    EXPECT_THROW(pool->parallelFor(0, 10, nullptr), std::invalid_argument);
    EXPECT_THROW(pool->parallelForChunks(0, 10, nullptr), std::invalid_argument);
    std::atomic<int> ran{0};
    pool->parallelFor(0, 10, [&](int64_t) { ++ran; });
    EXPECT_EQ(ran.load(), 10);
}

TEST(WorkerThreadPool, DestroyJoinsAndEmptiesTheOwner) {
    auto pool = kv::WorkerThreadPool::create("short", 2);
    std::atomic<int> ran{0};
    pool->parallelFor(0, 10, [&](int64_t) { ++ran; });
    kv::WorkerThreadPool::destroy(pool);
    EXPECT_EQ(pool, nullptr);
    EXPECT_EQ(ran.load(), 10);
}

}  // namespace
