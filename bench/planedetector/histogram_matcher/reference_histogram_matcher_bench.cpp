// The patch cost of modes 3 and 2 for one 25 x 25 patch at one height (625 warped bilinear reads and
// the cosine distance) side by side with cv::warpPerspective of the patch and the same distance.
#include "planedetector/histogram_matcher/reference_histogram_matcher.h"

#include <benchmark/benchmark.h>

#include "../../support/side_by_side.h"
#include "planedetector/primitives/height_sweep.h"
#include "planedetector/sample_matcher/reference_sample_matcher.h"
#include "../scene_frames.h"

namespace {

// Prices one patch the OpenCV way for both matchers, whose reference and frame types differ, so
// the caller hands over the patch and its centre. The values are gathered row by row before the
// cosine distance; they must follow the same order as the stored patch, since the distance pairs
// them by index.
template <class Reference, class Frame>
double openCvCost(const Reference& reference, const Frame& current, const std::vector<float>& patch, float x,
                  float y, float height) {
    // From the centre to the first column is 12 pixels, and another 0.5 moves to OpenCV's integer
    // pixel centres: x = 320.5 gives 308, so the 25 columns run from 308 to 332.
    const cv::Mat warped = kv::bench::warpPatch(
        current.image, kv::homographyAtHeight(current, reference, height), x - 12.5f, y - 12.5f, 25);
    std::vector<float> values(625);
    for (int i = 0; i < 25; ++i)
        for (int j = 0; j < 25; ++j)
            values[static_cast<std::size_t>(i * 25 + j)] = warped.at<std::uint8_t>(i, j);
    return kv::patchDistanceCosine(patch, values);
}

void BM_HistogramMatcherPatchCostVsOpenCv(benchmark::State& state) {
    const auto& frames = kv::bench::sceneFrames(11);
    kv::ReferenceHistogramMatcher matcher{kv::PatchTrackingPlaneDetectorSettings()};
    matcher.process(frames[0].image, frames[0].pose, nullptr);
    // Processing frame 0 must have left a reference behind, as the map's first entry is read
    // without a test for empty. The matcher owns the map, so it has to outlive the timing below.
    const auto& reference = *matcher.references.begin()->second;
    const kv::ReferenceHistogramMatcher::FrameData current(frames[10].image, frames[10].pose);
    const auto& point = reference.points[12];
    const float height = 1.21f;
    const auto theirs = [&] {
        return openCvCost(reference, current, point.patchValues, point.pixel[0], point.pixel[1], height);
    };
    // Agreement is checked once before timing. The tolerance leaves room for OpenCV's warped
    // values being rounded to whole grey levels.
    kv::bench::expectNear(matcher.patchMatchingCost(12, reference, current, height), theirs(), 2e-4, "cost");
    float ours = 0;
    double other = 0;
    kv::bench::runSideBySide(
        state,
        [&] { benchmark::DoNotOptimize(ours = matcher.patchMatchingCost(12, reference, current, height)); },
        [&] { benchmark::DoNotOptimize(other = theirs()); });
}
BENCHMARK(BM_HistogramMatcherPatchCostVsOpenCv)->Repetitions(5)->ReportAggregatesOnly(false);

void BM_SampleMatcherPatchCostVsOpenCv(benchmark::State& state) {
    const auto& frames = kv::bench::sceneFrames(11);
    kv::ReferenceSampleMatcher matcher{kv::PatchTrackingPlaneDetectorSettings()};
    matcher.process(frames[0].image, frames[0].pose, nullptr);
    const auto& reference = *matcher.references.begin()->second;
    const kv::ReferenceSampleMatcher::FrameData current(frames[10].image, frames[10].pose);
    // Index 12 names the same sample here and in patchCostAtHeight, so both sides price one patch.
    const auto& sample = reference.samples[12];
    const float height = 1.21f;
    const auto theirs = [&] {
        return openCvCost(reference, current, sample.patch, sample.x, sample.y, height);
    };
    kv::bench::expectNear(matcher.patchCostAtHeight(reference, 12, current, height), theirs(), 2e-4, "cost");
    float ours = 0;
    double other = 0;
    kv::bench::runSideBySide(
        state,
        [&] { benchmark::DoNotOptimize(ours = matcher.patchCostAtHeight(reference, 12, current, height)); },
        [&] { benchmark::DoNotOptimize(other = theirs()); });
}
BENCHMARK(BM_SampleMatcherPatchCostVsOpenCv)->Repetitions(5)->ReportAggregatesOnly(false);

}  // namespace
