// Throughput of asynchronous dispatch on a serial queue, against the smallest queue a user
// would write instead: a deque of callables behind one mutex and condition variable.
#include "core/dispatch/dispatch_queue.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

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

// Both queues in every iteration, one after the other, so that they see the same machine load;
// reports each mean time (milliseconds) and `ratio`, ours over the minimal queue's (target: at
// most 1.5). range(0) as above.
void BM_SerialQueueVsMinimalQueue(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    auto queue = kv::cxx_dispatch_queue_create("bench", kv::CXX_DISPATCH_QUEUE_SERIAL);
    MinimalQueue reference;
    const int64_t count = state.range(0);
    double ours = 0, minimal = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int64_t i = 0; i < count; ++i) kv::cxx_dispatch_async(queue, 0, [] {});
        kv::cxx_dispatch_sync(queue, [] {});
        const auto t1 = Clock::now();
        for (int64_t i = 0; i < count; ++i) reference.push([] {});
        reference.waitUntilIdle();
        const auto t2 = Clock::now();
        ours += std::chrono::duration<double>(t1 - t0).count();
        minimal += std::chrono::duration<double>(t2 - t1).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ours / n * 1e3;
    state.counters["reference_ms"] = minimal / n * 1e3;
    state.counters["ratio"] = ours / minimal;
}

BENCHMARK(BM_MinimalMutexQueueAsyncEmptyBlocks)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SerialQueueAsyncEmptyBlocks)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();
// Twenty passes of 10^6 blocks a repetition and seven repetitions, so the median ratio holds still
// (each pass takes a few hundred milliseconds, and a loaded machine moves single passes by 2 x).
BENCHMARK(BM_SerialQueueVsMinimalQueue)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

}  // namespace
