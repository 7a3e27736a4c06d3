#pragma once

#include <benchmark/benchmark.h>
#include <opencv2/core/utility.hpp>

#include <chrono>

namespace kv::bench {

// OpenCV's thread count for the life of a benchmark; 0 keeps its default pool.
class OpenCvThreads {
  public:
    explicit OpenCvThreads(int n) : saved_(cv::getNumThreads()) {
        if (n > 0) cv::setNumThreads(n);
    }
    ~OpenCvThreads() { cv::setNumThreads(saved_); }
    OpenCvThreads(const OpenCvThreads&) = delete;
    OpenCvThreads& operator=(const OpenCvThreads&) = delete;

  private:
    int saved_;
};

// Times our call and the reference call alternately in every iteration, so both see the same
// machine load, and reports each mean time (microseconds) and their ratio (ours / reference; at
// most 1 means at least as fast). The iteration time is the sum of both.
template <class Ours, class Reference>
void runSideBySide(benchmark::State& state, Ours&& ours, Reference&& reference) {
    using Clock = std::chrono::steady_clock;
    ours();
    reference();
    double oursSeconds = 0, referenceSeconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        ours();
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        reference();
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        oursSeconds += std::chrono::duration<double>(t1 - t0).count();
        referenceSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_us"] = oursSeconds / n * 1e6;
    state.counters["reference_us"] = referenceSeconds / n * 1e6;
    state.counters["ratio"] = oursSeconds / referenceSeconds;
}

// The same with a second reference reported beside the first.
template <class Ours, class Reference, class Other>
void runSideBySide(benchmark::State& state, Ours&& ours, Reference&& reference, Other&& other) {
    using Clock = std::chrono::steady_clock;
    ours();
    reference();
    other();
    double oursSeconds = 0, referenceSeconds = 0, otherSeconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        ours();
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        reference();
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        other();
        benchmark::ClobberMemory();
        const auto t3 = Clock::now();
        oursSeconds += std::chrono::duration<double>(t1 - t0).count();
        referenceSeconds += std::chrono::duration<double>(t2 - t1).count();
        otherSeconds += std::chrono::duration<double>(t3 - t2).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_us"] = oursSeconds / n * 1e6;
    state.counters["reference_us"] = referenceSeconds / n * 1e6;
    state.counters["other_us"] = otherSeconds / n * 1e6;
    state.counters["ratio"] = oursSeconds / referenceSeconds;
    state.counters["ratio_other"] = oursSeconds / otherSeconds;
}

}  // namespace kv::bench
