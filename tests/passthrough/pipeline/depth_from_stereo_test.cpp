/*
 * Builds pipelines from different options and checks which matchers, filters, queues and thread
 * pools each one gets, then sends whole requests through processFrame. The construction tests look
 * into pipeline.state, where a null pointer means that the part was not made. The request tests
 * use synthetic pairs whose right view is the left one moved by a known number of pixels, and
 * check the result code, the outputs and what the state keeps for the next request.
 */
#include "passthrough/pipeline/depth_from_stereo.h"

#include <gtest/gtest.h>

#include <cmath>

#include "../../../tools/inference_server_standin/inference_server_launcher.h"
#include "../../support/temporary_home.h"
#include "core/config/exception.h"
#include "sensor/frames/multi_camera_color_frame_that.h"
#include "../stereo_rig.h"

namespace norvik {
namespace {

using O = DepthFromStereoOptions;

O optionsWith(O::InitialDepthAlgo algo, O::SparseDepthCleaningAlgo cleaning) {
    O o;
    o.initialDepthAlgo = algo;
    o.sparseDepthCleaningAlgo = cleaning;
    return o;
}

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
    EXPECT_EQ(s.bm->getBlockSize(), 19);
    ASSERT_TRUE(s.bmCleaning6 && s.wlsFilter && s.rightMatcher);
    EXPECT_EQ(s.bmCleaning6->getBlockSize(), 15);
    // The filter retuned the matcher it was made for, and the right matcher copied that.
    EXPECT_EQ(s.bmCleaning6->getDisp12MaxDiff(), 1000000);
    // In OpenCV -1 turns the left-right check off. The main matcher still has it, so the filter
    // was made from bmCleaning6 and not from bm.
    EXPECT_EQ(s.bm->getDisp12MaxDiff(), -1);
    // The right matcher searches the mirrored range: -(0 + 112) + 1 = -111.
    EXPECT_EQ(s.rightMatcher->getMinDisparity(), -111);
    EXPECT_EQ(s.rightMatcher->getBlockSize(), 15);
}

TEST(DepthFromStereoPipeline, FilteringCleaningsRetuneTheSemiGlobalMatcherBeforeTheRightMatcherCopiesIt) {
    DepthFromStereo pipeline{optionsWith(O::InitialDepthSgbm, O::CleaningWls)};
    const DepthPipelineState& s = *pipeline.state;
    ASSERT_TRUE(s.sgbm && s.wlsFilter && s.rightMatcher);
    // OpenCV's filter factory changes the matcher it is given: it lifts the left-right limit to
    // 1000000 and zeroes the speckle window and uniqueness ratio. Values set earlier for these
    // three do not survive it.
    EXPECT_EQ(s.sgbm->getDisp12MaxDiff(), 1000000);
    EXPECT_EQ(s.sgbm->getSpeckleWindowSize(), 0);
    EXPECT_EQ(s.sgbm->getUniquenessRatio(), 0);
    EXPECT_EQ(s.rightMatcher->getMinDisparity(), -111);
    EXPECT_EQ(s.rightMatcher->getDisp12MaxDiff(), 1000000);
    EXPECT_EQ(s.sgbm->getPreFilterCap(), 4);
    EXPECT_EQ(s.sgbm->getNumDisparities(), 112);

    // The matcher with a left margin gets no filter, so the cleanings that need one are refused.
    for (auto cleaning : {O::CleaningWls, O::CleaningLeftRightCheck, O::CleaningWlsCloseDepth,
                          O::CleaningWlsCloseDepthSlow}) {
        try {
            DepthFromStereo withMargin{optionsWith(O::InitialDepthSgbmLeftMargin, cleaning)};
            ADD_FAILURE() << cleaning;
        } catch (const kv::exception& e) {
            // rfind from position 0 can match only at the start, so this is a prefix test; the
            // next check wants the offending option named.
            EXPECT_EQ(std::string(e.what()).rfind("OptionInvalidValueException: ", 0), 0u);
            EXPECT_NE(std::string(e.what()).find("sparseDepthCleaningAlgo"), std::string::npos);
        }
    }
}

TEST(DepthFromStereoPipeline, ConsistencyCleaningTunesTheMainMatcherAndLoosensItsRightMatcher) {
    O o = optionsWith(O::InitialDepthBm, O::CleaningLeftRightCheck);
    // Values other than zero tell the two matchers apart: the main one must carry 10, 15 and 50,
    // while the right one must have its texture and uniqueness limits at 0.
    o.bmTextureThreshold = 10;
    o.bmUniquenessRatio = 15;
    o.bmSpeckleWindowSize = 50;
    DepthFromStereo pipeline{o};
    const DepthPipelineState& s = *pipeline.state;
    EXPECT_EQ(s.bm->getTextureThreshold(), 10);
    EXPECT_EQ(s.bm->getUniquenessRatio(), 15);
    EXPECT_EQ(s.bm->getSpeckleWindowSize(), 50);
    ASSERT_TRUE(s.bmCleaning5 && s.wlsFilter && s.rightMatcherCleaning5);
    // The cast reaches getters that belong to the block matcher alone; a null result would mean a
    // matcher of another kind.
    auto right = s.rightMatcher.dynamicCast<cv::StereoBM>();
    ASSERT_TRUE(right);
    EXPECT_EQ(right->getTextureThreshold(), 0);
    EXPECT_EQ(right->getUniquenessRatio(), 0);
    EXPECT_EQ(right->getDisp12MaxDiff(), -1);
}

TEST(DepthFromStereoPipeline, CloseDepthCleaningsMakeTheCloseMatcherAndItsQueue) {
    DepthFromStereo pipeline{optionsWith(O::InitialDepthSgbm, O::CleaningWlsCloseDepth)};
    const CloseDepthEstimator& close = pipeline.state->closeDepth;
    ASSERT_TRUE(close.matcher && close.queue);
    EXPECT_EQ(close.matcher->getBlockSize(), 7);
    EXPECT_EQ(close.matcher->getUniquenessRatio(), 25);
    EXPECT_EQ(close.matcher->getSpeckleRange(), 2);
    EXPECT_EQ(close.queue->label(), "Close depth estimation");
    EXPECT_EQ(close.queue->priority(), 4);
    pipeline.makeSureThreadsAreFinished();
}

TEST(DepthFromStereoPipeline, OptionsTheConstructionChanges) {
    O noFilter;
    noFilter.postprocessingFilter = O::FilterNone;
    noFilter.backgroundProcessing = true;
    EXPECT_FALSE(DepthFromStereo{noFilter}.state->options.backgroundProcessing);

    O right;
    right.computeRightDepth = 1;
    EXPECT_TRUE(DepthFromStereo{right}.state->options.solverOptions.preventBackgroundLeak);
    // The pipeline adjusts its own copy and leaves the caller's options alone, so the settings in
    // effect have to be read from state->options.
    EXPECT_FALSE(right.solverOptions.preventBackgroundLeak);

    O parallel;
    parallel.densifySidesInParallel = 3;
    DepthFromStereo pipeline{parallel};
    ASSERT_TRUE(pipeline.state->bilateralPool);
    // The pool's size is not the option's value: 3 gives two threads. With the option at its
    // default there is no pool at all, as the first test shows.
    EXPECT_EQ(pipeline.state->bilateralPool->threadCount(), 2);
    EXPECT_EQ(pipeline.state->bilateralPool->name(), "BilateralSolver");

    DepthFromStereo none{optionsWith(O::InitialDepthNone, O::CleaningNone)};
    EXPECT_FALSE(none.state->bm || none.state->sgbm);
}

TEST(DepthFromStereoPipeline, KeepsControllerMeshPathsPerSide) {
    DepthFromStereo pipeline{O()};
    const uint8_t left = 0, right = 1, other = 7;
    pipeline.setControllerMeshPath(left, "/a.obj");
    pipeline.setControllerMeshPath(right, "/b.obj");
    pipeline.setControllerMeshPath(other, "/c.obj");
    EXPECT_EQ(pipeline.controllerMeshPath(0), "/a.obj");
    EXPECT_EQ(pipeline.controllerMeshPath(1), "/b.obj");
    pipeline.setMaxImageWidth(240);
    EXPECT_EQ(pipeline.state->options.maxImageWidth, 240);
}

// Full requests on one pipeline: the result codes and what each leaves behind.
TEST(DepthFromStereoPipeline, FullRequestsReportUnknownPosesAndRepeatedFramesWithoutComputing) {
    for (int32_t strategy : {2, 0}) {
        O o = optionsWith(O::InitialDepthBm, O::CleaningNone);
        o.postprocessingFilter = O::FilterNone;
        o.solverOptions.temporalConsistentStrategy =
            HardwareFriendlyBilateralSolver::TemporalConsistentStrategy(strategy);
        DepthFromStereo pipeline(o);
        cv::Mat left(240, 320, CV_8UC1);
        cv::RNG(5).fill(left, cv::RNG::UNIFORM, 0, 256);
        cv::Mat right = cv::Mat::zeros(left.size(), CV_8UC1);
        // Right column x shows left column x + 10, a disparity of 10 pixels. The last 10 columns
        // have no source and stay black.
        left(cv::Rect(10, 0, 310, 240)).copyTo(right(cv::Rect(0, 0, 310, 240)));
        const VL::MultiCameraColorFrame frame = testing::StereoRig::rectifiedFrame(left, right, 4.0);
        const kv::MultiCameraColorFrame& record = *frame.that()->frame;
        DepthImage leftDepth, rightDepth;
        // A default-constructed pose counts as unknown, while identity is a real pose.
        kv::Affine3x4 unknown, pose, output;
        pose.setIdentity();
        float time = 0;
        DepthRunExtraImages extras;
        EXPECT_EQ(
            pipeline.processFrame(record, leftDepth, output, time, unknown, nullptr, rightDepth, extras),
            DepthPoseUnknown);
        // The refusal leaves no trace: the request is not counted, the baseline is still NaN and
        // the output has no size.
        EXPECT_EQ(pipeline.state->requestCount, 0);
        EXPECT_TRUE(std::isnan(pipeline.state->baselineMm));
        EXPECT_EQ(leftDepth.width, 0);

        extras.rightColour = std::make_shared<RgbaCameraImage>();
        ASSERT_EQ(pipeline.processFrame(record, leftDepth, output, time, pose, nullptr, rightDepth, extras),
                  DepthProduced);
        EXPECT_EQ(pipeline.state->requestCount, 1);
        EXPECT_FLOAT_EQ(pipeline.state->baselineMm, 64.0f);
        EXPECT_EQ(pipeline.leftCamera.width, 320);
        EXPECT_EQ(extras.rightColour->row(7)[20].x, right.at<uint8_t>(7, 20));
        EXPECT_EQ(extras.rightColour->row(7)[20].w, 255);
        ASSERT_EQ(leftDepth.width, 320);
        // Only a run that keeps its pose for the solver's blending recognises the frame again.
        leftDepth.row(0)[0] = -5.0f;
        const int32_t again =
            pipeline.processFrame(record, leftDepth, output, time, pose, nullptr, rightDepth, extras);
        EXPECT_EQ(again, strategy == 2 ? DepthFrameRepeated : DepthProduced);
        // The -5 written above is a marker that no computed depth would equal. It survives when
        // the repeated frame leaves the output untouched (strategy 2) and is overwritten when the
        // frame is computed again (strategy 0).
        EXPECT_EQ(leftDepth.row(0)[0] == -5.0f, strategy == 2);
        EXPECT_TRUE(output.hasNan());  // the depth is for the request's own pose
    }
}

// The remote densifier against the stand-in inference server, which sees a wall 2 m ahead: as the
// camera steps sideways, past views come back with their depth, a quarter of the camera's size,
// for their own pose.
TEST(DepthFromStereoPipeline, TheRemoteDensifierDeliversPastViewsForTheirOwnPoses) {
    // Declared first and so destroyed last: the cache folder lies inside this directory, which has
    // to outlive the server and the pipeline.
    kv::test::TemporaryHome home;
    standin::InferenceServer server({"--time-cap", "60", "--plane", "0", "0", "1", "2"});
    ASSERT_TRUE(server.start());
    O o = optionsWith(O::InitialDepthBm, O::CleaningNone);
    o.postprocessingFilter = O::FilterRemoteMultiview;
    o.serverAddress = server.endpoint();
    o.deepDepthParameters =
        kv::Json(kv::Json::object{{"computeDepthFrameStep", 1}, {"cacheFolderPath", home.path() + "/cache"}});
    DepthFromStereo pipeline(o);
    ASSERT_TRUE(pipeline.state->remoteStage);
    EXPECT_EQ(pipeline.state->remoteStage->settings().serverAddress, server.endpoint());
    EXPECT_EQ(pipeline.state->remoteStage->settings().computeDepthFrameStep, 1);

    int delivered = 0;
    for (int n = 0; n < 8; ++n) {
        cv::Mat left(120, 160, CV_8UC1);
        cv::RNG(n + 1).fill(left, cv::RNG::UNIFORM, 0, 256);
        cv::Mat right = cv::Mat::zeros(left.size(), CV_8UC1);
        left(cv::Rect(8, 0, 152, 120)).copyTo(right(cv::Rect(0, 0, 152, 120)));
        const VL::MultiCameraColorFrame frame = testing::StereoRig::rectifiedFrame(left, right, 0.1 * n);
        DepthImage leftDepth, rightDepth;
        kv::Affine3x4 pose, output;
        pose.setIdentity();
        // m[9] is the x translation in metres. The camera moves 15 cm per frame, from 0 to 1.05 m,
        // parallel to the wall, so the expected depth is 2000 mm whichever past view comes back.
        pose.m[9] = 0.15f * n;
        float time = 0;
        DepthRunExtraImages extras;
        ASSERT_EQ(pipeline.processFrame(*frame.that()->frame, leftDepth, output, time, pose, nullptr,
                                        rightDepth, extras),
                  DepthProduced);
        // A NaN output pose marks depth for the current request, as in the test above; a real pose
        // marks a delivered past view.
        if (output.hasNan()) continue;
        ++delivered;
        ASSERT_EQ(leftDepth.width, 40);
        ASSERT_EQ(leftDepth.height, 30);
        EXPECT_LT(output.m[9], pose.m[9]);  // an earlier view
        // Row 15, column 20 is the centre of the 40 x 30 image, and 20 mm is one percent of the
        // distance.
        EXPECT_NEAR(leftDepth.row(15)[20], 2000.0f, 20.0f);
    }
    // Which requests bring back a past view is left open; the test needs at least one, or the
    // checks in the loop would never have run.
    EXPECT_GT(delivered, 0);
}

}  // namespace
}  // namespace norvik
