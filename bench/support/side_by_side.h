#pragma once

#include <benchmark/benchmark.h>
#include <opencv2/core/utility.hpp>

#include <array>
#include <chrono>
#include <cstddef>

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

// Runs each call once untimed, then all of them in turn in every iteration, so that they see the
// same machine load; returns each one's mean seconds per iteration.
template <class... Calls>
std::array<double, sizeof...(Calls)> timeInTurn(benchmark::State& state, Calls&... calls) {
    using Clock = std::chrono::steady_clock;
    (calls(), ...);
    std::array<double, sizeof...(Calls)> seconds{};
    for (auto _ : state) {
        std::size_t i = 0;
        auto t0 = Clock::now();
        const auto timeOne = [&](auto& call) {
            call();
            benchmark::ClobberMemory();
            const auto t1 = Clock::now();
            seconds[i++] += std::chrono::duration<double>(t1 - t0).count();
            t0 = t1;
        };
        (timeOne(calls), ...);
    }
    for (double& s : seconds) s /= static_cast<double>(state.iterations());
    return seconds;
}

// Times our call and the reference call alternately in every iteration, so both see the same
// machine load, and reports each mean time (microseconds) and their ratio (ours / reference; at
// most 1 means at least as fast). The iteration time is the sum of both.
template <class Ours, class Reference>
void runSideBySide(benchmark::State& state, Ours&& ours, Reference&& reference) {
    const auto seconds = timeInTurn(state, ours, reference);
    state.counters["ours_us"] = seconds[0] * 1e6;
    state.counters["reference_us"] = seconds[1] * 1e6;
    state.counters["ratio"] = seconds[0] / seconds[1];
}

// The same with a second reference reported beside the first.
template <class Ours, class Reference, class Other>
void runSideBySide(benchmark::State& state, Ours&& ours, Reference&& reference, Other&& other) {
    const auto seconds = timeInTurn(state, ours, reference, other);
    state.counters["ours_us"] = seconds[0] * 1e6;
    state.counters["reference_us"] = seconds[1] * 1e6;
    state.counters["other_us"] = seconds[2] * 1e6;
    state.counters["ratio"] = seconds[0] / seconds[1];
    state.counters["ratio_other"] = seconds[0] / seconds[2];
}

}  // namespace kv::bench
