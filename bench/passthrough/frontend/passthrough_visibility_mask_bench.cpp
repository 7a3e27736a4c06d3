// Blanking the masked pixels of a 240 x 240 depth image against cv::Mat::setTo(0, mask) with the
// same mask, timed alternately in one run.
#include <benchmark/benchmark.h>

#include <cstring>

#include <opencv2/core.hpp>

#include "passthrough/frontend/passthrough_visibility_mask.h"

#include "../../support/side_by_side.h"

namespace {

void BM_ApplyVisibilityMaskVsSetTo(benchmark::State& state) {
    kv::bench::OpenCvThreads threads(1);
    const auto mask = norvik::buildPassthroughVisibilityMask(240, 240);
    // A view of the mask's own pixels, so both sides read the same bytes; mask has to outlive it.
    const cv::Mat maskMat(240, 240, CV_8UC1, mask->pixels.data);
    norvik::DepthImage depth;
    depth.allocate(240, 240);
    // ours is a view of the depth image, so the random fill reaches applyVisibilityMask, while
    // theirs has separate memory.
    cv::Mat ours(240, 240, CV_32FC1, depth.pixels.data), theirs(240, 240, CV_32FC1);
    cv::randu(ours, 200.0f, 3000.0f);
    ours.copyTo(theirs);
    // Depths start at 200 or more, so a pixel blanked by one side only differs by at least 200 and
    // fails the exact comparison.
    norvik::applyVisibilityMask(*mask, depth, 0.0f);
    theirs.setTo(0.0f, maskMat);
    if (cv::norm(ours, theirs, cv::NORM_INF) != 0) state.SkipWithError("the two maskings disagree");
    // Blanking again leaves the same values, so the images need no refill between calls.
    kv::bench::runSideBySide(
        state, [&] { norvik::applyVisibilityMask(*mask, depth, 0.0f); },
        [&] { theirs.setTo(0.0f, maskMat); });
    state.SetItemsProcessed(state.iterations() * 240 * 240);
}
BENCHMARK(BM_ApplyVisibilityMaskVsSetTo)->UseRealTime();

}  // namespace
