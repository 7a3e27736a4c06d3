// How fairly the session's priority lock hands over between threads of one process.
//
// BM_PoseCallWaitsByThreadCount: the argument (1, 2, 4 or 8) is the number of threads that call
// readLastWorldFromCameraPose on one session against the stand-in service for 3 s, so that they
// all queue for the Low priority's lock. Each reply is checked (the stand-in echoes the asked time)
// before its latency counts. Counters: "median_us", "p99_us" and "worst_us", the latency of one
// call including its wait for the lock, in microseconds; "worst_over_median", the figure a fair
// hand-over keeps near the thread count; "calls_per_second" over all threads; "calls".

#include <benchmark/benchmark.h>

#include "QV/XRSession.h"
#include "standin_peer.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

constexpr auto kRun = std::chrono::seconds(3);

void BM_PoseCallWaitsByThreadCount(benchmark::State& state) {
    QV::XRSession* session = benchsupport::connectedSession();
    if (!session) return state.SkipWithError("the stand-in service did not start or refused the session");
    const int threadCount = static_cast<int>(state.range(0));
    for (auto _ : state) {
        std::vector<std::vector<double>> latencies(threadCount);
        std::atomic<bool> stop{false};
        std::atomic<long> wrong{0};
        std::vector<std::thread> threads;
        const auto start = std::chrono::steady_clock::now();
        for (int t = 0; t < threadCount; ++t)
            threads.emplace_back([&, t] {
                std::vector<double>& mine = latencies[t];
                mine.reserve(1 << 18);
                // Times of this thread only, so a reply meant for another thread shows.
                for (double time = t + 1; !stop.load(std::memory_order_relaxed); time += threadCount) {
                    QV::XRPose pose;
                    const auto before = std::chrono::steady_clock::now();
                    const QV::XRStatus status =
                        session->readLastWorldFromCameraPose(QV::XRFrameOfReferenceDefault, pose, time);
                    const auto after = std::chrono::steady_clock::now();
                    if (status != QV::XRStatusSuccess || pose.timestamp != time) {
                        wrong.fetch_add(1, std::memory_order_relaxed);
                        continue;
                    }
                    mine.push_back(std::chrono::duration<double, std::micro>(after - before).count());
                }
            });
        std::this_thread::sleep_for(kRun);
        stop.store(true);
        for (std::thread& thread : threads) thread.join();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (wrong.load()) return state.SkipWithError("a pose call failed or answered another call");
        std::vector<double> all;
        for (const std::vector<double>& mine : latencies) all.insert(all.end(), mine.begin(), mine.end());
        if (all.empty()) return state.SkipWithError("no call completed");
        std::sort(all.begin(), all.end());
        const double median = all[all.size() / 2];
        state.counters["median_us"] = median;
        state.counters["p99_us"] = all[all.size() * 99 / 100];
        state.counters["worst_us"] = all.back();
        state.counters["worst_over_median"] = all.back() / median;
        state.counters["calls_per_second"] = static_cast<double>(all.size()) / seconds;
        state.counters["calls"] = static_cast<double>(all.size());
    }
}

BENCHMARK(BM_PoseCallWaitsByThreadCount)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
