/*
 * Exercises depth computed on a background queue while requests are answered from the latest
 * finished run. A request is posted unless a run is still pending, waits only when the answers lag
 * too far behind, and is then answered by reprojecting the stored depth to the requested pose.
 * Poses too far from that run get a constant 2000 mm image and DepthTooSparse instead. The tests
 * drive the runner directly with a synthetic stereo pair, hold its queue with a gate to fix the
 * order of events, and finally go through the whole pipeline.
 */
#include "passthrough/views/background_depth_runner.h"

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "../../core/gate.h"
#include "passthrough/pipeline/depth_from_stereo.h"
#include "sensor/frames/multi_camera_color_frame_that.h"
#include "../stereo_rig.h"

namespace norvik {
namespace {

using O = DepthFromStereoOptions;

constexpr int kWidth = 160, kHeight = 120;
constexpr float kFocal = 200.0f;

GrayCameraImage grayImage(const cv::Mat& mat) {
    GrayCameraImage image;
    image.allocate(mat.cols, mat.rows);
    // Copied row by row, since the two images may have different strides. One byte is taken per
    // pixel, so mat has to be 8-bit with a single channel.
    for (int r = 0; r < mat.rows; ++r) std::memcpy(image.row(r), mat.ptr(r), mat.cols);
    image.info.intrinsics =
        VL::Intrinsics(mat.cols, mat.rows, kFocal, kFocal, mat.cols / 2.0f, mat.rows / 2.0f, 0, 0, 0, 0, 0);
    return image;
}

// Turned by degrees about the vertical axis.
kv::Affine3x4 turned(double degrees) {
    const double a = degrees * M_PI / 180.0;
    kv::Affine3x4 p;
    p.setIdentity();
    // The rotation is stored column by column: entries 0 to 2 are the image of the x axis, entries
    // 6 to 8 that of the z axis. The identity set above supplies the y axis and a zero
    // translation.
    p.rotation()[0] = static_cast<float>(std::cos(a));
    p.rotation()[2] = static_cast<float>(-std::sin(a));
    p.rotation()[6] = static_cast<float>(std::sin(a));
    p.rotation()[8] = static_cast<float>(std::cos(a));
    return p;
}

// A fronto-parallel textured plane 16 px of disparity away: 800 mm with a 64 mm baseline.
struct Runner {
    // The runner is built from the pipeline's state, so pipeline has to be declared first: members
    // are constructed in this order and destroyed in reverse, which keeps the state alive as long
    // as the runner.
    DepthFromStereo pipeline;
    BackgroundDepthRunner runner;
    GrayCameraImage left, right;
    VL::Intrinsics camera;
    BackgroundRunSettings settings;
    kv::Affine3x4 requestPose;

    Runner() : pipeline(options()), runner(pipeline.state.get()) {
        runner.createQueue();
        cv::Mat dots(kHeight, kWidth, CV_8UC1);
        cv::RNG(5).fill(dots, cv::RNG::UNIFORM, 0, 256);
        cv::Mat shifted(dots.size(), dots.type(), cv::Scalar(0));
        // The content of column x + 16 in the left view lands at column x in the right one. With a
        // focal length of 200 px that gives 200 * 64 / 16 = 800 mm. The last 16 columns of the
        // right view stay black, having no source.
        dots(cv::Rect(16, 0, kWidth - 16, kHeight)).copyTo(shifted(cv::Rect(0, 0, kWidth - 16, kHeight)));
        left = grayImage(dots);
        right = grayImage(shifted);
        camera = left.info.intrinsics;
        settings.rightFromLeft.setIdentity();
        settings.rightFromLeft.translation()[0] = -0.064f;
        settings.baselineMm = 64.0f;
    }
    static O options() {
        O o;
        o.initialDepthAlgo = O::InitialDepthBm;
        o.sparseDepthCleaningAlgo = O::CleaningNone;
        o.postprocessingFilter = O::FilterNone;
        return o;
    }
    DepthRunInput input(const kv::Affine3x4& pose, double t) {
        // The pose is copied into a member because callers pass temporaries such as turned(30),
        // and the returned input only points to it. Another call to input() changes the pose seen
        // by inputs returned earlier.
        requestPose = pose;
        DepthRunInput in;
        in.leftImage = &left;
        in.rightImage = &right;
        in.pose = &requestPose;
        in.timestamp = t;
        in.leftCamera = &camera;
        in.rightCamera = &camera;
        return in;
    }
    // One full request as the worker makes it: post, wait when lagging, answer.
    int32_t frame(const kv::Affine3x4& pose, double t, DepthImage& out) {
        const DepthRunInput in = input(pose, t);
        runner.postUnlessBusy(in, settings);
        runner.waitIfLagging(t);
        DepthRunOutput output;
        output.leftDepth = &out;
        return runner.depthForPose(in, output);
    }
};

float centre(const DepthImage& depth) {
    return depth.row(kHeight / 2)[kWidth / 2];
}

TEST(BackgroundDepthRunnerTest, BeforeAnyRunTheAnswerSaysThereIsNoResult) {
    Runner r;
    kv::Affine3x4 identity;
    identity.setIdentity();
    DepthImage out;
    DepthRunInput in = r.input(identity, 1.0);
    DepthRunOutput output;
    output.leftDepth = &out;
    EXPECT_EQ(r.runner.depthForPose(in, output), DepthPoseUnknown);
    EXPECT_FALSE(r.runner.hasResult());
}

TEST(BackgroundDepthRunnerTest, PosesUpToTwentyDegreesAreReprojectedAndFartherOnesFilled) {
    Runner r;
    DepthImage out;
    ASSERT_EQ(r.frame(turned(0), 1.0, out), DepthProduced) << "the first post waits for its run";
    EXPECT_TRUE(r.runner.hasResult());
    EXPECT_NEAR(centre(out), 800.0f, 40.0f);
    struct Case {
        double degrees;
        int32_t code;
    };
    // The two angles bracket the 20 degree limit. Nothing is posted here, so both answers come
    // from the one run made at the identity.
    for (const Case& k : {Case{19.9, DepthProduced}, Case{20.1, DepthTooSparse}}) {
        DepthRunInput in = r.input(turned(k.degrees), 1.0);
        DepthRunOutput output;
        output.leftDepth = &out;
        EXPECT_EQ(r.runner.depthForPose(in, output), k.code) << k.degrees;
        ASSERT_EQ(out.width, kWidth);
        if (k.code == DepthTooSparse) {
            for (int y = 0; y < kHeight; ++y)
                for (int x = 0; x < kWidth; ++x) ASSERT_EQ(out.row(y)[x], 2000.0f);
        } else {
            EXPECT_NE(centre(out), 2000.0f);
        }
    }
}

TEST(BackgroundDepthRunnerTest, FramesWhileARunIsQueuedAreDroppedAndAnsweredAtOnceUnlessLagging) {
    Runner r;
    DepthImage out;
    // Run 1 at the identity: the first post waits for it.
    ASSERT_EQ(r.frame(turned(0), 1.0, out), DepthProduced);
    // Hold the queue, then post frame 2 at a pose turned 30 degrees: its run waits behind the gate.
    Gate gate;
    // Waiting until the gate is entered makes sure the queue is occupied before frame 2 is posted;
    // otherwise run 2 could finish early and the next answers would not come from run 1.
    kv::cxx_dispatch_async(r.runner.queue(), 0, [&] { gate.pass(); });
    ASSERT_TRUE(gate.waitUntilEntered());
    EXPECT_EQ(r.frame(turned(30), 2.0, out), DepthTooSparse) << "answered from run 1, 30 degrees away";
    EXPECT_TRUE(r.runner.isProcessing());
    // Frame 3, 10 ms later: dropped and answered at once from run 1, without waiting.
    EXPECT_EQ(r.frame(turned(30), 2.010, out), DepthTooSparse);
    EXPECT_EQ(r.runner.lastPostedTime(), 2.0) << "frame 3 was not posted";
    gate.open();
    // Frame 4, 40 ms after frame 2: waits for run 2 and is answered from it, at its own pose.
    EXPECT_EQ(r.frame(turned(30), 2.040, out), DepthProduced);
    EXPECT_NEAR(centre(out), 800.0f, 40.0f);
    // An empty block run synchronously returns only after the blocks queued before it, so neither
    // timestamp can change while they are compared.
    kv::cxx_dispatch_sync(r.runner.queue(), [] {});
    EXPECT_EQ(r.runner.previousTimestamp(), r.pipeline.state->previousTimestamp);
}

TEST(BackgroundDepthRunnerTest, ARunThatFailsKeepsThePreviousResultAndClearsBusy) {
    Runner r;
    DepthImage out;
    ASSERT_EQ(r.frame(turned(0), 1.0, out), DepthProduced);
    // Views without pixels make the matcher throw on the queue's thread.
    GrayCameraImage empty;
    DepthRunInput in = r.input(turned(0), 2.0);
    in.leftImage = &empty;
    in.rightImage = &empty;
    r.runner.postUnlessBusy(in, r.settings);
    // Drains the queue so that the failed run is over before the busy flag is read.
    kv::cxx_dispatch_sync(r.runner.queue(), [] {});
    EXPECT_FALSE(r.runner.isProcessing());
    DepthRunOutput output;
    output.leftDepth = &out;
    // This request is answered without a new post, so a valid depth near 800 mm can only be what
    // the run at time 1.0 left behind.
    EXPECT_EQ(r.runner.depthForPose(r.input(turned(0), 2.0), output), DepthProduced);
    EXPECT_NEAR(centre(out), 800.0f, 40.0f);
}

TEST(BackgroundDepthRunnerTest, ThePipelineAnswersFullAndWarpRequestsFromBackgroundRuns) {
    O o = Runner::options();
    o.postprocessingFilter = O::FilterFastBilateral;
    o.backgroundProcessing = true;
    DepthFromStereo pipeline(o);
    ASSERT_TRUE(pipeline.backgroundRunner);
    cv::Mat left(240, 320, CV_8UC1);
    cv::RNG(5).fill(left, cv::RNG::UNIFORM, 0, 256);
    cv::Mat right = cv::Mat::zeros(left.size(), CV_8UC1);
    // The shift of 10 px is the disparity that the depth check further down divides by.
    left(cv::Rect(10, 0, 310, 240)).copyTo(right(cv::Rect(0, 0, 310, 240)));
    const VL::MultiCameraColorFrame frame = testing::StereoRig::rectifiedFrame(left, right, 4.0);
    DepthImage leftDepth, rightDepth;
    kv::Affine3x4 pose, output;
    pose.setIdentity();
    float time = 0;
    // Before any run, a warp request has nothing to answer from.
    EXPECT_EQ(pipeline.processWarpRequest(pose, output, 4.0f, time, nullptr, leftDepth, rightDepth),
              DepthPoseUnknown);
    DepthRunExtraImages extras;
    // As this is the first post, the call waits for its run and can already return depth at the
    // requested pose.
    ASSERT_EQ(pipeline.processFrame(*frame.that()->frame, leftDepth, output, time, pose, nullptr, rightDepth,
                                    extras),
              DepthProduced);
    EXPECT_TRUE(pipeline.backgroundRunner->hasResult());
    EXPECT_EQ(time, 4.0f);
    // The run takes the worker's count of requests, the warp request included, from its posted copy.
    EXPECT_EQ(pipeline.state->requestCount, 2);
    ASSERT_EQ(leftDepth.width, 320);
    const float f = pipeline.leftCamera.fx;
    // Depth is focal length times baseline over disparity, f * 64 / 10; a focal length of 200 px
    // would give 1280 mm, with 64 mm of tolerance.
    EXPECT_NEAR(leftDepth.row(120)[160], f * 64.0f / 10.0f, f * 64.0f / 10.0f * 0.05f);
    EXPECT_EQ(pipeline.processWarpRequest(turned(5), output, 4.02f, time, nullptr, leftDepth, rightDepth),
              DepthProduced);
    // 25 degrees from the pose of the only posted frame is past the reprojection limit, so the
    // view holds the fill value, as in the direct test of the runner.
    EXPECT_EQ(pipeline.processWarpRequest(turned(25), output, 4.03f, time, nullptr, leftDepth, rightDepth),
              DepthTooSparse);
    EXPECT_EQ(leftDepth.row(120)[160], 2000.0f);
}

}  // namespace
}  // namespace norvik
