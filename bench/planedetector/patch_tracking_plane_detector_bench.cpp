// Mean time per frame of each detector mode over the same 30 frames of the rendered room path
// (640 x 480), as a ratio to the default mode 4.
#include "planedetector/patch_tracking_plane_detector.h"

#include <benchmark/benchmark.h>

#include <chrono>

#include "scene_frames.h"

namespace {

constexpr int kFrames = 30;

double secondsPerFrame(int mode) {
    kv::PatchTrackingPlaneDetectorSettings settings;
    settings.mode = mode;
    kv::PatchTrackingPlaneDetector detector(settings);
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& frame : kv::bench::sceneFrames(kFrames))
        detector.process(frame.image, frame.pose, kv::GrayCameraImage());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / kFrames;
}

void BM_ModeTimePerFrame(benchmark::State& state) {
    kv::bench::sceneFrames(kFrames);
    const int mode = static_cast<int>(state.range(0));
    double ours = 0, defaultMode = 0;
    for (auto _ : state) {
        ours += secondsPerFrame(mode);
        defaultMode += secondsPerFrame(4);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["mode_ms"] = ours / n * 1e3;
    state.counters["mode4_ms"] = defaultMode / n * 1e3;
    state.counters["ratio"] = ours / defaultMode;
}
BENCHMARK(BM_ModeTimePerFrame)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(false);

}  // namespace
