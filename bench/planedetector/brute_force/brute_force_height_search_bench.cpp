// Mode 1's warp residual of one 25 x 25 sample patch at one height against one keyframe (625
// bilinear reads, mean L1) side by side with cv::warpPerspective of the patch and cv::norm(NORM_L1).
#include "planedetector/brute_force/brute_force_height_search.h"

#include <benchmark/benchmark.h>

#include "../../support/side_by_side.h"
#include "../scene_frames.h"

namespace {

void BM_WarpResidualVsOpenCv(benchmark::State& state) {
    const auto& frames = kv::bench::sceneFrames(11);
    kv::BruteForceHeightSearch search{kv::PatchTrackingPlaneDetectorSettings()};
    search.process(frames[0].image, frames[0].pose, nullptr);
    search.currentFrame =
        std::make_shared<kv::BruteForceHeightSearch::FrameData>(frames[10].image, frames[10].pose);
    const int x = 320, y = 320;
    const float height = 1.21f;
    const kv::BruteForceHeightSearch::SamplePatch patch = search.samplePatch(x, y);
    const auto& keyframe = *search.keyframes.begin()->second;
    const float* r = search.currentFrame->pose.rotation();
    const kv::Matrix3f h = kv::planeInducedHomography(
        search.currentFrame->pose, keyframe.pose, search.currentFrame->image, keyframe.image,
        {-r[1], -r[4], -r[7]}, height - search.currentFrame->pose.translation()[1]);
    const cv::Mat pixels = kv::bench::asMat(search.currentFrame->image)(cv::Rect(x - 12, y - 12, 25, 25));
    const auto reference = [&] {
        return cv::norm(pixels, kv::bench::warpPatch(keyframe.image, h, x - 12.0f, y - 12.0f, 25),
                        cv::NORM_L1) /
               625.0;
    };
    // OpenCV interpolates 8-bit images in 1/32 steps; the means agree to a fraction of a grey level.
    kv::bench::expectNear(search.warpResidual(patch, height), reference(), 0.25, "warp residual");
    float ours = 0;
    double theirs = 0;
    kv::bench::runSideBySide(
        state, [&] { benchmark::DoNotOptimize(ours = search.warpResidual(patch, height)); },
        [&] { benchmark::DoNotOptimize(theirs = reference()); });
}
BENCHMARK(BM_WarpResidualVsOpenCv)->Repetitions(5)->ReportAggregatesOnly(false);

}  // namespace
