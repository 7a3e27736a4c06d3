// A per-pixel loop over a frame, spread over the same number of threads by the worker pool and
// by OpenCV's parallel_for_, which is what a user of the library would call otherwise.
#include "core/dispatch/worker_thread_pool.h"

#include <benchmark/benchmark.h>

#include <thread>
#include <time.h>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 800;

struct Frame {
    std::vector<float> in, out;
    Frame() : in(kWidth * kHeight), out(kWidth * kHeight) {
        for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i % 4093) * 0.25f;
    }
    void pixel(int64_t i) { out[i] = std::sqrt(in[i]) * 0.5f + in[i] * 0.125f; }
    void pixels(int64_t first, int64_t last) {
        for (int64_t i = first; i < last; ++i) pixel(i);
    }
};

// range(0): number of worker threads (1..hardware threads).
void BM_PoolChunksPerPixel(benchmark::State& state) {
    Frame frame;
    auto pool = kv::WorkerThreadPool::create("bench", static_cast<int>(state.range(0)));
    for (auto _ : state) {
        pool->parallelForChunks(0, kWidth * kHeight,
                                [&](int64_t, int64_t first, int64_t last) { frame.pixels(first, last); });
        benchmark::DoNotOptimize(frame.out.data());
    }
}

void BM_OpenCVParallelForPerPixel(benchmark::State& state) {
    Frame frame;
    const int previous = cv::getNumThreads();
    cv::setNumThreads(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        cv::parallel_for_(cv::Range(0, kWidth * kHeight),
                          [&](const cv::Range& r) { frame.pixels(r.start, r.end); });
        benchmark::DoNotOptimize(frame.out.data());
    }
    cv::setNumThreads(previous);
}

// One item per row: numbers handed out one at a time.
void BM_PoolItemsPerRow(benchmark::State& state) {
    Frame frame;
    auto pool = kv::WorkerThreadPool::create("bench", static_cast<int>(state.range(0)));
    for (auto _ : state) {
        pool->parallelFor(0, kHeight, [&](int64_t row) { frame.pixels(row * kWidth, (row + 1) * kWidth); });
        benchmark::DoNotOptimize(frame.out.data());
    }
}

void BM_OpenCVParallelForPerRow(benchmark::State& state) {
    Frame frame;
    const int previous = cv::getNumThreads();
    cv::setNumThreads(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        cv::parallel_for_(cv::Range(0, kHeight), [&](const cv::Range& r) {
            for (int row = r.start; row < r.end; ++row)
                frame.pixels(int64_t(row) * kWidth, int64_t(row + 1) * kWidth);
        });
        benchmark::DoNotOptimize(frame.out.data());
    }
    cv::setNumThreads(previous);
}

// On a machine shared with other work the fastest repetition shows what each scheduler can
// do; the median shows what it does under the load of the moment.
double fastest(const std::vector<double>& times) {
    return *std::min_element(times.begin(), times.end());
}

// The pool and cv::parallel_for_ on the same loop and thread count, alternately in every
// iteration so that both see the same machine load. Reports each mean time (microseconds),
// `ratio` (ours over OpenCV's means; target: at most 1.2) and `ratio_fastest` (of the fastest
// iterations). range(0): number of worker threads (1..hardware threads).
template <class Ours, class Reference>
void sideBySide(benchmark::State& state, Ours ours, Reference reference) {
    using Clock = std::chrono::steady_clock;
    ours();
    reference();
    double oursTotal = 0, referenceTotal = 0;
    double oursFastest = INFINITY, referenceFastest = INFINITY;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        ours();
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        reference();
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        const double a = std::chrono::duration<double>(t1 - t0).count();
        const double b = std::chrono::duration<double>(t2 - t1).count();
        oursTotal += a;
        referenceTotal += b;
        oursFastest = std::min(oursFastest, a);
        referenceFastest = std::min(referenceFastest, b);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_us"] = oursTotal / n * 1e6;
    state.counters["opencv_us"] = referenceTotal / n * 1e6;
    state.counters["ratio"] = oursTotal / referenceTotal;
    state.counters["ratio_fastest"] = oursFastest / referenceFastest;
}

void BM_PoolChunksVsOpenCVPerPixel(benchmark::State& state) {
    Frame frame;
    const int threads = static_cast<int>(state.range(0));
    auto pool = kv::WorkerThreadPool::create("bench", threads);
    const int previous = cv::getNumThreads();
    cv::setNumThreads(threads);
    sideBySide(
        state,
        [&] {
            pool->parallelForChunks(0, kWidth * kHeight,
                                    [&](int64_t, int64_t first, int64_t last) { frame.pixels(first, last); });
        },
        [&] {
            cv::parallel_for_(cv::Range(0, kWidth * kHeight),
                              [&](const cv::Range& r) { frame.pixels(r.start, r.end); });
        });
    cv::setNumThreads(previous);
}

void BM_PoolItemsVsOpenCVPerRow(benchmark::State& state) {
    Frame frame;
    const int threads = static_cast<int>(state.range(0));
    auto pool = kv::WorkerThreadPool::create("bench", threads);
    const int previous = cv::getNumThreads();
    cv::setNumThreads(threads);
    sideBySide(
        state,
        [&] {
            pool->parallelFor(0, kHeight,
                              [&](int64_t row) { frame.pixels(row * kWidth, (row + 1) * kWidth); });
        },
        [&] {
            cv::parallel_for_(cv::Range(0, kHeight), [&](const cv::Range& r) {
                for (int row = r.start; row < r.end; ++row)
                    frame.pixels(int64_t(row) * kWidth, int64_t(row + 1) * kWidth);
            });
        });
    cv::setNumThreads(previous);
}

#define POOL_BENCHMARK(name)            \
    BENCHMARK(name)                     \
        ->Arg(1)                        \
        ->Arg(2)                        \
        ->Arg(4)                        \
        ->Unit(benchmark::kMicrosecond) \
        ->UseRealTime()                 \
        ->ComputeStatistics("min", fastest)

POOL_BENCHMARK(BM_OpenCVParallelForPerPixel);
POOL_BENCHMARK(BM_PoolChunksPerPixel);
POOL_BENCHMARK(BM_OpenCVParallelForPerRow);
POOL_BENCHMARK(BM_PoolItemsPerRow);
// The processor time the pool's workers spend after a loop has returned: measured over the 100
// microseconds after the loop and over the next 10 milliseconds, with the caller asleep. Reports
// `cpu_us_first_100us` and `cpu_us_after` (per loop, all workers together; ideally 0 after).
// range(0): worker threads.
void BM_PoolIdleCpuAfterALoop(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    auto pool = kv::WorkerThreadPool::create("idle", threads);
    const auto processCpu = [] {
        timespec t;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) * 1e-3;
    };
    double early = 0, late = 0;
    for (auto _ : state) {
        pool->parallelForChunks(0, 1 << 16,
                                [](int, int64_t a, int64_t b) { benchmark::DoNotOptimize(a + b); });
        const double t0 = processCpu();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        const double t1 = processCpu();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const double t2 = processCpu();
        early += t1 - t0;
        late += t2 - t1;
    }
    state.counters["cpu_us_first_100us"] = early / state.iterations();
    state.counters["cpu_us_after"] = late / state.iterations();
}
BENCHMARK(BM_PoolIdleCpuAfterALoop)->Arg(4)->Arg(8)->Iterations(50)->UseRealTime();

// 1, 2, 4, 8 threads and the machine's cores; medians over seven repetitions are the figures.
void threadCounts(benchmark::internal::Benchmark* b) {
    for (int n : {1, 2, 4, 8, static_cast<int>(std::thread::hardware_concurrency())}) b->Arg(n);
    b->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);
}
BENCHMARK(BM_PoolChunksVsOpenCVPerPixel)->Apply(threadCounts);
BENCHMARK(BM_PoolItemsVsOpenCVPerRow)->Apply(threadCounts);

}  // namespace
