// The session's pose call against the stand-in service in a second process.
//
// BM_SessionPoseVersusFutexPingPong alternates readLastWorldFromCameraPose (both session locks,
// a 12-byte request, a 512-byte pose copied out) with a bare futex ping-pong between the same two
// processes, and reports both medians in microseconds and their ratio ("ratio", target <= 2).
// BM_EightThreadsReadingPoses runs eight threads calling it for 10 s, each call asking for a
// time of its own that the stand-in echoes in the pose, and reports the calls per second and any
// failed ("failed") or mismatched ("mismatched") reply.

#include <benchmark/benchmark.h>

#include "QV/XRSession.h"
#include "standin_peer.h"

#include <atomic>
#include <thread>

namespace {

constexpr int kExchanges = 20000;
constexpr int kThreads = 8;
constexpr auto kConcurrentRun = std::chrono::seconds(10);

// Latency of one pose call in microseconds; negative when it failed or answered another time.
double sessionPoseOnce(QV::XRSession& session, double time) {
    QV::XRPose pose;
    const auto start = std::chrono::steady_clock::now();
    const QV::XRStatus status =
        session.readLastWorldFromCameraPose(QV::XRFrameOfReferenceDefault, pose, time);
    const double latency =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    return status == QV::XRStatusSuccess && pose.timestamp == time ? latency : -1;
}

void BM_SessionPoseVersusFutexPingPong(benchmark::State& state) {
    QV::XRSession* session = benchsupport::connectedSession();
    if (!session) return state.SkipWithError("the stand-in service did not start or refused the session");
    std::vector<double> pingPongs, calls;
    pingPongs.reserve(kExchanges);
    calls.reserve(kExchanges);
    double time = 1.0;
    for (auto _ : state) {
        pingPongs.push_back(benchsupport::pingPongOnce(benchsupport::peer()));
        const double latency = sessionPoseOnce(*session, time);
        if (latency < 0) return state.SkipWithError("a pose call failed or answered another request");
        calls.push_back(latency);
        time += 1.0;
    }
    const double pingPong = benchsupport::medianMicroseconds(pingPongs);
    const double call = benchsupport::medianMicroseconds(calls);
    state.counters["pingpong_median_us"] = pingPong;
    state.counters["session_median_us"] = call;
    state.counters["ratio"] = call / pingPong;
}

void BM_EightThreadsReadingPoses(benchmark::State& state) {
    QV::XRSession* session = benchsupport::connectedSession();
    if (!session) return state.SkipWithError("the stand-in service did not start or refused the session");
    for (auto _ : state) {
        std::atomic<long> calls{0}, failed{0}, mismatched{0};
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        const auto start = std::chrono::steady_clock::now();
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                // Times of this thread only: t + 1 + 8 k.
                for (double time = t + 1; !stop.load(std::memory_order_relaxed); time += kThreads) {
                    QV::XRPose pose;
                    const QV::XRStatus status =
                        session->readLastWorldFromCameraPose(QV::XRFrameOfReferenceDefault, pose, time);
                    calls.fetch_add(1, std::memory_order_relaxed);
                    if (status != QV::XRStatusSuccess)
                        failed.fetch_add(1, std::memory_order_relaxed);
                    else if (pose.timestamp != time)
                        mismatched.fetch_add(1, std::memory_order_relaxed);
                }
            });
        std::this_thread::sleep_for(kConcurrentRun);
        stop.store(true);
        for (std::thread& thread : threads) thread.join();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["calls_per_second"] = calls.load() / seconds;
        state.counters["calls"] = static_cast<double>(calls.load());
        state.counters["failed"] = static_cast<double>(failed.load());
        state.counters["mismatched"] = static_cast<double>(mismatched.load());
        if (failed.load() || mismatched.load())
            state.SkipWithError("a reply was lost or answered another call");
    }
}

BENCHMARK(BM_SessionPoseVersusFutexPingPong)->Iterations(kExchanges)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EightThreadsReadingPoses)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
