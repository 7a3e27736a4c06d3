// Throughput of asynchronous dispatch on a serial queue, against the smallest queue a user
// would write instead: a deque of callables behind one mutex and condition variable. The
// prioritized and concurrent queues and the latency of one synchronous block are timed the same
// way against hand-offs of that kind written here, side by side in each iteration (`ratio` is ours
// over the reference).
#include "core/dispatch/dispatch_queue.h"
#include "platform/hardware_concurrency.h"

#include "../../support/side_by_side.h"
#include "../../support/available_processors.h"

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

class MinimalQueue {
  public:
    MinimalQueue() : worker_([this] { run(); }) {}
    ~MinimalQueue() {
        push(nullptr);
        worker_.join();
    }
    // A null block stops the worker.
    void push(std::function<void()> block) {
        std::lock_guard<std::mutex> lock(mutex_);
        blocks_.push_back(std::move(block));
        condition_.notify_one();
    }
    void waitUntilIdle() {
        std::mutex doneMutex;
        std::condition_variable doneCondition;
        bool done = false;
        push([&] {
            std::lock_guard<std::mutex> lock(doneMutex);
            done = true;
            doneCondition.notify_one();
        });
        std::unique_lock<std::mutex> lock(doneMutex);
        doneCondition.wait(lock, [&] { return done; });
    }

  private:
    void run() {
        for (;;) {
            std::function<void()> block;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                condition_.wait(lock, [&] { return !blocks_.empty(); });
                block = std::move(blocks_.front());
                blocks_.pop_front();
            }
            if (!block) return;
            block();
        }
    }
    std::mutex mutex_;
    std::condition_variable condition_;
    std::deque<std::function<void()>> blocks_;
    std::thread worker_;
};

// range(0): number of empty blocks dispatched per iteration (count, 1..10^7).
void BM_SerialQueueAsyncEmptyBlocks(benchmark::State& state) {
    auto queue = kv::cxx_dispatch_queue_create("bench", kv::CXX_DISPATCH_QUEUE_SERIAL);
    const int64_t count = state.range(0);
    for (auto _ : state) {
        for (int64_t i = 0; i < count; ++i) kv::cxx_dispatch_async(queue, 0, [] {});
        kv::cxx_dispatch_sync(queue, [] {});
    }
    state.SetItemsProcessed(state.iterations() * count);
}

void BM_MinimalMutexQueueAsyncEmptyBlocks(benchmark::State& state) {
    MinimalQueue queue;
    const int64_t count = state.range(0);
    for (auto _ : state) {
        for (int64_t i = 0; i < count; ++i) queue.push([] {});
        queue.waitUntilIdle();
    }
    state.SetItemsProcessed(state.iterations() * count);
}

// Keeps the calling thread on the processor it runs on now, until destroyed.
class StayOnThisProcessor {
  public:
    StayOnThisProcessor() {
        pthread_getaffinity_np(pthread_self(), sizeof saved_, &saved_);
        cpu_ = sched_getcpu();
        pinCurrentThread(cpu_);
    }
    ~StayOnThisProcessor() { pthread_setaffinity_np(pthread_self(), sizeof saved_, &saved_); }
    StayOnThisProcessor(const StayOnThisProcessor&) = delete;
    StayOnThisProcessor& operator=(const StayOnThisProcessor&) = delete;
    int processor() const { return cpu_; }
    static void pinCurrentThread(int cpu) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    }

  private:
    cpu_set_t saved_;
    int cpu_ = 0;
};

// Both queues in every iteration, one after the other, so that they see the same machine load;
// reports each mean time (milliseconds) and `ratio`, ours over the minimal queue's (target: at
// most 1.0). range(0) as above; range(1): 0 leaves the threads where the scheduler puts them, 1
// keeps the submitting thread and both workers on one processor. Unpinned, the time of either
// queue moves by up to 3 x from one repetition to the next, also over a hundred passes, because
// what a hand-off costs depends on where the two threads run (its cache lines and wake-ups cross
// between processors); on one processor both pay only for their own work, which gives a steady
// ratio. Each block counts itself on its queue's one worker, and the counts are read after the
// closing block (which has waited for them), untimed.
void BM_SerialQueueVsMinimalQueue(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    std::optional<StayOnThisProcessor> pinned;
    if (state.range(1) == 1) pinned.emplace();
    auto queue = kv::cxx_dispatch_queue_create("bench", kv::CXX_DISPATCH_QUEUE_SERIAL);
    MinimalQueue reference;
    if (pinned) {
        const int cpu = pinned->processor();
        kv::cxx_dispatch_sync(queue, [cpu] { StayOnThisProcessor::pinCurrentThread(cpu); });
        reference.push([cpu] { StayOnThisProcessor::pinCurrentThread(cpu); });
        reference.waitUntilIdle();
    }
    const int64_t count = state.range(0);
    double ours = 0, minimal = 0;
    int64_t oursRan = 0, referenceRan = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int64_t i = 0; i < count; ++i) kv::cxx_dispatch_async(queue, 0, [&oursRan] { ++oursRan; });
        kv::cxx_dispatch_sync(queue, [] {});
        const auto t1 = Clock::now();
        for (int64_t i = 0; i < count; ++i) reference.push([&referenceRan] { ++referenceRan; });
        reference.waitUntilIdle();
        const auto t2 = Clock::now();
        ours += std::chrono::duration<double>(t1 - t0).count();
        minimal += std::chrono::duration<double>(t2 - t1).count();
        if (oursRan != count || referenceRan != count) {
            state.SkipWithError("a queue did not run every block");
            break;
        }
        oursRan = referenceRan = 0;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ours / n * 1e3;
    state.counters["reference_ms"] = minimal / n * 1e3;
    state.counters["ratio"] = ours / minimal;
}

BENCHMARK(BM_MinimalMutexQueueAsyncEmptyBlocks)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SerialQueueAsyncEmptyBlocks)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();
// Twenty passes of 10^6 blocks a repetition and seven repetitions (each pass takes a few hundred
// milliseconds).
BENCHMARK(BM_SerialQueueVsMinimalQueue)
    ->Args({1000000, 0})
    ->Args({1000000, 1})
    ->ArgNames({"blocks", "one_processor"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20)
    ->Repetitions(7)
    ->ReportAggregatesOnly(false);

// The minimal queue with a second deque for urgent blocks, which the worker takes first: the
// overtaking of the prioritized queue without its taking turns between the two urgent tags.
class MinimalPriorityQueue {
  public:
    MinimalPriorityQueue() : worker_([this] { run(); }) {}
    ~MinimalPriorityQueue() {
        push(false, nullptr);
        worker_.join();
    }
    void push(bool urgent, std::function<void()> block) {
        std::lock_guard<std::mutex> lock(mutex_);
        (urgent ? urgent_ : ordinary_).push_back(std::move(block));
        condition_.notify_one();
    }
    void waitUntilIdle() {
        std::mutex doneMutex;
        std::condition_variable doneCondition;
        bool done = false;
        push(false, [&] {
            std::lock_guard<std::mutex> lock(doneMutex);
            done = true;
            doneCondition.notify_one();
        });
        std::unique_lock<std::mutex> lock(doneMutex);
        doneCondition.wait(lock, [&] { return done; });
    }

  private:
    void run() {
        for (;;) {
            std::function<void()> block;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                condition_.wait(lock, [&] { return !urgent_.empty() || !ordinary_.empty(); });
                auto& from = urgent_.empty() ? ordinary_ : urgent_;
                block = std::move(from.front());
                from.pop_front();
            }
            if (!block) return;
            block();
        }
    }
    std::mutex mutex_;
    std::condition_variable condition_;
    std::deque<std::function<void()>> urgent_, ordinary_;
    std::thread worker_;
};

// range(0): blocks per iteration (count, 10^2..10^5; the producer outruns the worker, so this is
// also the backlog the worker picks from); every fourth is tagged -1 or -2 in turn, the others 0.
// Each block counts itself, and both sides must have run every block. Seven repetitions, each
// reported, for the median and range of `ratio`.
void BM_PrioritizedQueueVsMinimalPriorityQueue(benchmark::State& state) {
    auto queue = kv::cxx_dispatch_queue_create("bench", kv::CXX_DISPATCH_QUEUE_PRIORITIZED);
    MinimalPriorityQueue reference;
    const int64_t count = state.range(0);
    int64_t oursRan = 0, referenceRan = 0;
    kv::bench::runSideBySide(
        state,
        [&] {
            for (int64_t i = 0; i < count; ++i)
                kv::cxx_dispatch_async(queue, i % 4 == 3 ? -1 - int32_t(i / 4 % 2) : 0, [&] { ++oursRan; });
            kv::cxx_dispatch_sync(queue, [] {});
        },
        [&] {
            for (int64_t i = 0; i < count; ++i) reference.push(i % 4 == 3, [&] { ++referenceRan; });
            reference.waitUntilIdle();
        });
    if (oursRan != referenceRan || oursRan != count * (state.iterations() + 1))
        state.SkipWithError("the queues ran different numbers of blocks");
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_PrioritizedQueueVsMinimalPriorityQueue)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Repetitions(7);

// As many workers as the concurrent queue has, taking blocks from one deque behind a mutex and a
// condition variable; the caller waits for a count of finished blocks.
class MinimalPool {
  public:
    explicit MinimalPool(int threads) {
        for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { run(); });
    }
    ~MinimalPool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        condition_.notify_all();
        for (auto& t : workers_) t.join();
    }
    void push(std::function<void()> block) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            blocks_.push_back(std::move(block));
            ++pending_;
        }
        condition_.notify_one();
    }
    void waitUntilIdle() {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [&] { return pending_ == 0; });
    }

  private:
    void run() {
        for (;;) {
            std::function<void()> block;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                condition_.wait(lock, [&] { return stop_ || !blocks_.empty(); });
                if (blocks_.empty()) return;
                block = std::move(blocks_.front());
                blocks_.pop_front();
            }
            block();
            std::lock_guard<std::mutex> lock(mutex_);
            if (--pending_ == 0) idle_.notify_all();
        }
    }
    std::mutex mutex_;
    std::condition_variable condition_, idle_;
    std::deque<std::function<void()>> blocks_;
    int64_t pending_ = 0;
    bool stop_ = false;
    std::vector<std::thread> workers_;
};

// A block's work: about a microsecond of arithmetic, so the workers have something to share.
uint64_t smallWork(uint64_t seed) {
    uint64_t x = seed | 1;
    for (int i = 0; i < 300; ++i) x = x * 6364136223846793005ull + 1442695040888963407ull;
    return x;
}

// The concurrent queue sized as on a machine with as many hardware threads as this process has
// processors (one worker fewer), so that a run held on a few processors by taskset does not
// compare two pools of far more threads than it may use.
class ConcurrencyOfAvailableProcessors {
  public:
    ConcurrencyOfAvailableProcessors() {
        kv::platform::setHardwareConcurrencyOverride(kv::bench::availableProcessors());
        kv::cxx_dispatch_reset_concurrent_thread_count();
    }
    ~ConcurrencyOfAvailableProcessors() {
        kv::platform::setHardwareConcurrencyOverride(-1);
        kv::cxx_dispatch_reset_concurrent_thread_count();
    }
    ConcurrencyOfAvailableProcessors(const ConcurrencyOfAvailableProcessors&) = delete;
    ConcurrencyOfAvailableProcessors& operator=(const ConcurrencyOfAvailableProcessors&) = delete;
};

// range(0): blocks per iteration (count, 10^3..10^6), each with smallWork into its own slot,
// dispatched in a group and waited for; both sides' slots must agree.
void BM_ConcurrentQueueVsMinimalPool(benchmark::State& state) {
    const ConcurrencyOfAvailableProcessors concurrency;
    auto queue = kv::cxx_dispatch_queue_create("bench", kv::CXX_DISPATCH_QUEUE_CONCURRENT);
    MinimalPool reference(kv::cxx_dispatch_concurrent_thread_count());
    const int64_t count = state.range(0);
    std::vector<uint64_t> ours(static_cast<size_t>(count)), theirs(static_cast<size_t>(count));
    kv::bench::runSideBySide(
        state,
        [&] {
            auto group = kv::cxx_dispatch_group_create();
            for (int64_t i = 0; i < count; ++i)
                kv::cxx_dispatch_group_async(group, queue,
                                             [&ours, i] { ours[size_t(i)] = smallWork(uint64_t(i)); });
            kv::cxx_dispatch_group_wait(group, -1);
        },
        [&] {
            for (int64_t i = 0; i < count; ++i)
                reference.push([&theirs, i] { theirs[size_t(i)] = smallWork(uint64_t(i)); });
            reference.waitUntilIdle();
        });
    if (ours != theirs) state.SkipWithError("the pools computed different results");
    state.counters["threads"] = kv::cxx_dispatch_concurrent_thread_count();
    state.counters["processors"] = kv::bench::availableProcessors();
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ConcurrentQueueVsMinimalPool)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

// One block handed to a waiting worker and waited for: the reference pushes it to the minimal
// queue and waits on a condition variable that the block signals. 100 round trips per
// iteration; each side's block records that it ran.
void BM_DispatchSyncLatencyVsConditionVariableHandOff(benchmark::State& state) {
    constexpr int kRoundTrips = 100;
    auto queue = kv::cxx_dispatch_queue_create("bench", kv::CXX_DISPATCH_QUEUE_SERIAL);
    MinimalQueue reference;
    int64_t oursRan = 0, referenceRan = 0;
    kv::bench::runSideBySide(
        state,
        [&] {
            for (int i = 0; i < kRoundTrips; ++i) kv::cxx_dispatch_sync(queue, [&] { ++oursRan; });
        },
        [&] {
            for (int i = 0; i < kRoundTrips; ++i) {
                std::mutex doneMutex;
                std::condition_variable doneCondition;
                bool done = false;
                reference.push([&] {
                    ++referenceRan;
                    std::lock_guard<std::mutex> lock(doneMutex);
                    done = true;
                    doneCondition.notify_one();
                });
                std::unique_lock<std::mutex> lock(doneMutex);
                doneCondition.wait(lock, [&] { return done; });
            }
        });
    if (oursRan != referenceRan || oursRan != kRoundTrips * (state.iterations() + 1))
        state.SkipWithError("the hand-offs ran different numbers of blocks");
    state.counters["ours_per_block_us"] = state.counters["ours_us"] / kRoundTrips;
    state.counters["reference_per_block_us"] = state.counters["reference_us"] / kRoundTrips;
    state.SetItemsProcessed(state.iterations() * kRoundTrips);
}
BENCHMARK(BM_DispatchSyncLatencyVsConditionVariableHandOff)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace
