/*
 * Checks which stereo matchers, filters and worker queues the depth pipeline creates for a given
 * set of options, and how they are tuned. Each test builds a pipeline and inspects its state
 * directly; no images are processed. Much of what is checked depends on construction order,
 * because making a WLS filter changes the matcher it is given and the right matcher is then
 * derived from that one.
 */
#include "passthrough/depth_from_stereo.h"

#include <gtest/gtest.h>

namespace norvik {
namespace {

using O = DepthFromStereoOptions;

// Leaves every other option at its default, so a test's expectations follow from these two choices
// alone.
O optionsWith(O::InitialDepthAlgo algo, O::SparseDepthCleaningAlgo cleaning) {
    O o;
    o.initialDepthAlgo = algo;
    o.sparseDepthCleaningAlgo = cleaning;
    return o;
}

// The absent objects matter as much as the block matcher: the defaults should not pay for filters,
// queues or pools they do not use.
TEST(DepthFromStereoPipeline, DefaultsMakeOnlyTheBlockMatcher) {
    DepthFromStereo pipeline{O()};
    const DepthPipelineState& s = *pipeline.state;
    ASSERT_TRUE(s.bm);
    EXPECT_EQ(s.bm->getNumDisparities(), 112);
    EXPECT_EQ(s.bm->getBlockSize(), 15);
    EXPECT_FALSE(s.sgbm || s.bmCleaning5 || s.bmCleaning6 || s.wlsFilter || s.rightMatcher ||
                 s.rightMatcherCleaning5);
    EXPECT_FALSE(s.closeDepth.queue || s.closeDepth.matcher || s.bilateralPool);
    EXPECT_FALSE(pipeline.mask);
}

TEST(DepthFromStereoPipeline, CleaningSixTakesTheCleaningBlockSizeAndItsOwnFilteredMatcher) {
    DepthFromStereo pipeline{optionsWith(O::InitialDepthBm, O::CleaningWlsSecondBm)};
    const DepthPipelineState& s = *pipeline.state;
    // The main matcher has block size 19 here, while the default 15 goes to the separate cleaning
    // matcher.
    EXPECT_EQ(s.bm->getBlockSize(), 19);
    ASSERT_TRUE(s.bmCleaning6 && s.wlsFilter && s.rightMatcher);
    EXPECT_EQ(s.bmCleaning6->getBlockSize(), 15);
    // The filter retuned the matcher it was made for, and the right matcher copied that.
    EXPECT_EQ(s.bmCleaning6->getDisp12MaxDiff(), 1000000);
    // Still -1, which shows that the filter was made for the cleaning matcher and left the main
    // one alone.
    EXPECT_EQ(s.bm->getDisp12MaxDiff(), -1);
    // The right matcher searches the mirrored range: -(0 + 112) + 1 = -111.
    EXPECT_EQ(s.rightMatcher->getMinDisparity(), -111);
    EXPECT_EQ(s.rightMatcher->getBlockSize(), 15);
}

TEST(DepthFromStereoPipeline, FilteringCleaningsRetuneTheSemiGlobalMatcherBeforeTheRightMatcherCopiesIt) {
    DepthFromStereo pipeline{optionsWith(O::InitialDepthSgbm, O::CleaningWls)};
    const DepthPipelineState& s = *pipeline.state;
    ASSERT_TRUE(s.sgbm && s.wlsFilter && s.rightMatcher);
    // Creating the WLS filter switches off the matcher's own consistency, speckle and uniqueness
    // rejection, so these values come from OpenCV's filter factory and not from the options.
    EXPECT_EQ(s.sgbm->getDisp12MaxDiff(), 1000000);
    EXPECT_EQ(s.sgbm->getSpeckleWindowSize(), 0);
    EXPECT_EQ(s.sgbm->getUniquenessRatio(), 0);
    EXPECT_EQ(s.rightMatcher->getMinDisparity(), -111);
    EXPECT_EQ(s.rightMatcher->getDisp12MaxDiff(), 1000000);
    EXPECT_EQ(s.sgbm->getPreFilterCap(), 4);
    EXPECT_EQ(s.sgbm->getNumDisparities(), 112);

    // Without the extended views of methods 2 and 3 nothing filters.
    DepthFromStereo withMargin{optionsWith(O::InitialDepthSgbmLeftMargin, O::CleaningWls)};
    // The matcher itself is still made; only the filter and the right matcher are left out.
    EXPECT_TRUE(withMargin.state->sgbm);
    EXPECT_FALSE(withMargin.state->wlsFilter || withMargin.state->rightMatcher);
}

TEST(DepthFromStereoPipeline, ConsistencyCleaningTunesTheMainMatcherAndLoosensItsRightMatcher) {
    O o = optionsWith(O::InitialDepthBm, O::CleaningLeftRightCheck);
    // Values other than zero, so that the zeros expected on the right matcher cannot be mistaken
    // for copies of these.
    o.bmTextureThreshold = 10;
    o.bmUniquenessRatio = 15;
    o.bmSpeckleWindowSize = 50;
    DepthFromStereo pipeline{o};
    const DepthPipelineState& s = *pipeline.state;
    EXPECT_EQ(s.bm->getTextureThreshold(), 10);
    EXPECT_EQ(s.bm->getUniquenessRatio(), 15);
    EXPECT_EQ(s.bm->getSpeckleWindowSize(), 50);
    ASSERT_TRUE(s.bmCleaning5 && s.wlsFilter && s.rightMatcherCleaning5);
    // The right matcher is held through a more general pointer, so it must be cast to read the
    // block matcher settings. The cast gives null for another kind of matcher, hence the
    // assertion.
    auto right = s.rightMatcher.dynamicCast<cv::StereoBM>();
    ASSERT_TRUE(right);
    EXPECT_EQ(right->getTextureThreshold(), 0);
    EXPECT_EQ(right->getUniquenessRatio(), 0);
    EXPECT_EQ(right->getDisp12MaxDiff(), -1);
}

TEST(DepthFromStereoPipeline, CloseDepthCleaningsMakeTheCloseMatcherAndItsQueue) {
    DepthFromStereo pipeline{optionsWith(O::InitialDepthSgbm, O::CleaningWlsCloseDepth)};
    // A reference into the pipeline's state, valid only while the pipeline lives.
    const CloseDepthEstimator& close = pipeline.state->closeDepth;
    ASSERT_TRUE(close.matcher && close.queue);
    EXPECT_EQ(close.matcher->getBlockSize(), 7);
    EXPECT_EQ(close.matcher->getUniquenessRatio(), 25);
    EXPECT_EQ(close.matcher->getSpeckleRange(), 2);
    EXPECT_EQ(close.queue->label(), "Close depth estimation");
    EXPECT_EQ(close.queue->priority(), 4);
    // Nothing was queued, so this also checks that waiting on an idle queue returns.
    pipeline.makeSureThreadsAreFinished();
}

TEST(DepthFromStereoPipeline, OptionsTheConstructionChanges) {
    O noFilter;
    // Without a postprocessing filter the pipeline turns background processing off, even though
    // the caller asked for it.
    noFilter.postprocessingFilter = O::FilterNone;
    noFilter.backgroundProcessing = true;
    EXPECT_FALSE(DepthFromStereo{noFilter}.state->options.backgroundProcessing);

    O right;
    right.computeRightDepth = 1;
    EXPECT_TRUE(DepthFromStereo{right}.state->options.solverOptions.preventBackgroundLeak);
    // The pipeline changes its own copy of the options; the caller's must stay as they were.
    EXPECT_FALSE(right.solverOptions.preventBackgroundLeak);

    O parallel;
    // The pool gets one thread fewer than the option says, so 3 gives 2.
    parallel.densifySidesInParallel = 3;
    DepthFromStereo pipeline{parallel};
    ASSERT_TRUE(pipeline.state->bilateralPool);
    EXPECT_EQ(pipeline.state->bilateralPool->threadCount(), 2);
    EXPECT_EQ(pipeline.state->bilateralPool->name(), "BilateralSolver");

    DepthFromStereo none{optionsWith(O::InitialDepthNone, O::CleaningNone)};
    EXPECT_FALSE(none.state->bm || none.state->sgbm);
}

TEST(DepthFromStereoPipeline, KeepsControllerMeshPathsPerSide) {
    DepthFromStereo pipeline{O()};
    // Side 7 is neither left nor right, and setting it must not disturb the two stored paths.
    const uint8_t left = 0, right = 1, other = 7;
    pipeline.setControllerMeshPath(left, "/a.obj");
    pipeline.setControllerMeshPath(right, "/b.obj");
    pipeline.setControllerMeshPath(other, "/c.obj");
    EXPECT_EQ(pipeline.controllerMeshPath(0), "/a.obj");
    EXPECT_EQ(pipeline.controllerMeshPath(1), "/b.obj");
    pipeline.setMaxImageWidth(240);
    EXPECT_EQ(pipeline.state->options.maxImageWidth, 240);
}

}  // namespace
}  // namespace norvik
