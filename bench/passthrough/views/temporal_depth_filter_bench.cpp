// One temporal-filter run (warp, fuse, filter) at 240 x 240 against cv::rgbd::warpFrame of the
// same fused state through the same motion, timed alternately in one run. Before timing, the
// filter's warp of its fused state is checked against warpFrame's depth. warpFrame cannot warp
// depth alone: it also warps an 8-bit grey image of the same size (an all-black one here), which
// the run's label says.
#include <benchmark/benchmark.h>

#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/rgbd.hpp>

#include "passthrough/views/temporal_depth_filter.h"

#include "../../support/side_by_side.h"

namespace {

constexpr int kGrid = 240;

void BM_TemporalDepthFilterRunVsWarpFrame(benchmark::State& state) {
    kv::bench::OpenCvThreads threads(1);
    kv::GrayCameraImage camera;
    camera.allocate(kGrid, kGrid);
    camera.info.intrinsics = VL::Intrinsics(kGrid, kGrid, 180.f, 180.f, 120.f, 120.f, 0, 0, 0, 0, 0);
    norvik::FilterDepthImage depth, confidence;
    depth.allocate(kGrid, kGrid);
    confidence.allocate(kGrid, kGrid);
    cv::RNG rng(9);
    for (int r = 0; r < kGrid; ++r)
        for (int c = 0; c < kGrid; ++c) depth.row(r)[c] = rng.uniform(0, 3) ? 1200.0f + c : 0.0f;
    norvik::TemporalDepthFilter filter;
    kv::Affine3x4 poses[2];
    poses[0].setIdentity();
    poses[1].setIdentity();
    poses[1].translation()[0] = 0.01f;
    // Enough runs that the state is fused and the output switched.
    for (int i = 0; i < 25; ++i) filter.warp(depth, camera, poses[i % 2]);
    int flip = 0;
    norvik::FilterDepthImage out = depth;
    auto ours = [&] {
        out = depth;
        filter.warp(out, camera, poses[++flip % 2]);
        filter.filter(out, confidence);
    };
    cv::Mat metres(kGrid, kGrid, CV_32F), grey(kGrid, kGrid, CV_8U, cv::Scalar(0)), warpedGrey, warpedDepth;
    for (int r = 0; r < kGrid; ++r)
        for (int c = 0; c < kGrid; ++c)
            metres.at<float>(r, c) = filter.fusion()->fusedDepth.row(r)[c] * 0.001f;
    cv::Matx44d Rt = cv::Matx44d::eye();
    Rt(0, 3) = 0.01;
    const cv::Matx33d K(180, 0, 119.5, 0, 180, 119.5, 0, 0, 1);
    auto reference = [&] {
        cv::rgbd::warpFrame(grey, metres, cv::Mat(), cv::Mat(Rt), cv::Mat(K), cv::Mat(), warpedGrey,
                            warpedDepth);
    };
    // The same fused state through the same motion: both warps must agree where both see depth.
    // Neighbouring columns of this depth differ by 1 mm (at least 7e-4 of it), and a sideways
    // motion leaves depth as it is: only a tolerance well below one column's step tells a right
    // warp from a missing or reversed one.
    reference();
    norvik::TemporalFusionState moved = *filter.fusion();
    kv::Affine3x4 motion;
    motion.setIdentity();
    motion.translation()[0] = 0.01f;
    moved.warp(motion);
    int64_t both = 0, off = 0;
    for (int r = 0; r < kGrid; ++r)
        for (int c = 0; c < kGrid; ++c) {
            const float a = moved.fusedDepth.row(r)[c], b = warpedDepth.at<float>(r, c) * 1000.0f;
            if (!(a > 0.0f && b > 0.0f)) continue;
            ++both;
            off += std::fabs(a - b) > 1e-4f * b;
        }
    if (both < kGrid * kGrid / 4 || off * 20 > both) {
        state.SkipWithError("the filter's warp and warpFrame disagree");
        return;
    }
    kv::bench::runSideBySide(state, ours, reference);
    state.counters["checked_pixels"] = static_cast<double>(both);
    state.SetLabel("warpFrame also warps an 8-bit grey image");
    state.SetItemsProcessed(state.iterations() * kGrid * kGrid);
}
BENCHMARK(BM_TemporalDepthFilterRunVsWarpFrame)->UseRealTime();

}  // namespace
