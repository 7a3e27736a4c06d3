/*
 * Tests the close-range matcher that works on its own dispatch queue beside the main pipeline. A
 * pair is posted with its pose, matched on the queue, and merged by a later run, so the tests wait
 * for the queue before they look at a result. The fields busy, hasResult and pose are shared with
 * the queue and are read under the estimator's mutex. CloseScene supplies the rendered pair and a
 * pipeline; the last test checks the depth reprojection alone.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "../../core/gate.h"
#include "passthrough/pipeline/depth_from_stereo.h"
#include "passthrough/pipeline/depth_pipeline_state.h"
#include "../rendered_stereo.h"

namespace norvik {
namespace {

using O = DepthFromStereoOptions;

// Depth in millimetres is focal length times baseline over disparity: 200 * 64 / 20 = 640 for the
// wall below.
constexpr float kFocal = 200.0f;
constexpr float kBaselineMm = 64.0f;

GrayCameraImage grayImage(const cv::Mat& mat) {
    GrayCameraImage image;
    image.allocate(mat.cols, mat.rows);
    // Copied row by row, because the two images may pad their rows differently.
    for (int r = 0; r < mat.rows; ++r) std::memcpy(image.row(r), mat.ptr(r), mat.cols);
    image.info.intrinsics =
        VL::Intrinsics(mat.cols, mat.rows, kFocal, kFocal, mat.cols / 2.0f, mat.rows / 2.0f, 0, 0, 0, 0, 0);
    return image;
}

// A textured wall 640 mm away (20 pixels of disparity) seen by a pipeline with cleaning 7.
struct CloseScene {
    // The input and output records point at members of this object, so a scene must stay where it
    // was built.
    explicit CloseScene(O::InitialDepthAlgo initial = O::InitialDepthSgbm) {
        testing::ScenePlane plane;
        plane.c = 20;
        plane.region = cv::Rect(0, 0, 160, 120);
        plane.texture = "fruits.jpg";
        const testing::RenderedStereoPair pair = testing::renderStereoPair(160, 120, {plane});
        left = grayImage(pair.left);
        right = grayImage(pair.right);
        O o;
        o.initialDepthAlgo = initial;
        o.sparseDepthCleaningAlgo = O::CleaningWlsCloseDepth;
        o.postprocessingFilter = O::FilterNone;
        pipeline = std::make_unique<DepthFromStereo>(o);
        state().baselineMm = kBaselineMm;
        pose.setIdentity();
        input.leftImage = &left;
        input.rightImage = &right;
        input.pose = &pose;
        output.leftDepth = &leftDepth;
        output.rightDepth = &rightDepth;
    }
    DepthPipelineState& state() { return *pipeline->state; }
    int closePixels() {
        int n = 0;
        for (int r = 0; r < 120; ++r)
            for (int c = 0; c < 160; ++c) n += state().leftConfidence.row(r)[c] == 20.0f;
        return n;
    }

    GrayCameraImage left, right;
    std::unique_ptr<DepthFromStereo> pipeline;
    kv::Affine3x4 pose;
    DepthRunInput input;
    DepthImage leftDepth, rightDepth;
    DepthRunOutput output;
};

TEST(CloseDepthEstimatorTest, ABusyEstimatorDropsTheNextPair) {
    CloseScene scene;
    CloseDepthEstimator& close = scene.state().closeDepth;
    Gate gate;
    // Occupies the queue until the gate opens, so the posted pair stays pending and the busy state
    // can be observed without a race.
    kv::cxx_dispatch_async(close.queue, 0, [&] { gate.pass(); });
    ASSERT_TRUE(gate.waitUntilEntered());
    close.post(scene.left, scene.right, scene.pose);
    {
        // The inner scope releases the mutex before the next post.
        std::lock_guard<std::mutex> lock(close.mutex);
        EXPECT_TRUE(close.busy);
    }
    kv::Affine3x4 other;
    other.setIdentity();
    // Element 9 is the x translation. It marks the second pair, so the 0 found in the result's
    // pose at the end shows that the first pair was the one matched.
    other.m[9] = 5.0f;
    close.post(scene.left, scene.right, other);  // dropped
    DisparityImage target;
    EXPECT_FALSE(close.fetchInto(scene.pose, scene.left, kBaselineMm, target));
    EXPECT_EQ(target.width, 0);
    // The gate must open before the wait, or the queue could not drain.
    gate.open();
    scene.state().waitForCloseDepth();
    std::lock_guard<std::mutex> lock(close.mutex);
    EXPECT_TRUE(close.hasResult);
    EXPECT_FALSE(close.busy);
    EXPECT_EQ(close.pose.m[9], 0.0f);
}

// With the left margin (16 by default) the close matcher computes disparities from column 16 on,
// as the main matchers do; initialDepthAlgo 2 keeps the stock first column, 112.
TEST(CloseDepthEstimatorTest, TheLeftMarginSetsTheCloseMatchersFirstColumn) {
    struct Case {
        O::InitialDepthAlgo initial;
        int firstColumn;
    };
    for (const Case& c : {Case{O::InitialDepthBm, 16}, Case{O::InitialDepthSgbm, 112}}) {
        CloseScene scene(c.initial);
        CloseDepthEstimator& close = scene.state().closeDepth;
        // Called directly on the test's thread, so the disparity can be read at once without a
        // wait.
        close.run(scene.left, scene.right, scene.pose);
        int before = 0, matched = 0;
        for (int r = 10; r < 110; ++r)
            for (int x = 0; x < 112; ++x) {
                const int16_t d = close.disparity.row(r)[x];
                if (x < c.firstColumn) before += d > 0;
                // Disparities are in sixteenths of a pixel: 20 pixels are 320, and 16 is a
                // tolerance of one pixel.
                matched += std::abs(d - 320) <= 16;
            }
        EXPECT_EQ(before, 0) << c.initial;
        // Asks for 80 percent of the columns from the first one up to 111: 100 * 96 * 8 / 10 =
        // 7680 for column 16, and 0 for column 112, where that range is empty.
        EXPECT_GE(matched, 100 * (112 - c.firstColumn) * 8 / 10) << c.initial;
    }
}

TEST(CloseDepthEstimatorTest, CloseRangeDisparityReachesTheLowerPartAfterTheMerge) {
    CloseScene scene;
    ASSERT_EQ(scene.state().run(scene.input, scene.output, nullptr), DepthProduced);
    // The first run has posted the pair; waiting here makes its result ready for the second run to
    // merge.
    scene.state().waitForCloseDepth();
    ASSERT_EQ(scene.state().run(scene.input, scene.output, nullptr), DepthProduced);
    int close = 0, upper = 0, off = 0;
    for (int r = 0; r < 120; ++r)
        for (int c = 0; c < 160; ++c) {
            // A confidence of exactly 20 marks the pixels that came from the close matcher.
            if (scene.state().leftConfidence.row(r)[c] != 20.0f) continue;
            ++close;
            upper += r <= 48;
            off += std::abs(scene.state().disparity.row(r)[c] - 320) > 16;
        }
    EXPECT_GT(close, 160 * 72 / 5);
    EXPECT_EQ(upper, 0);
    EXPECT_LT(off, close / 50);
}

TEST(CloseDepthEstimatorTest, ReprojectionMovesPointsAndSkipsThoseBehind) {
    CloseScene scene;
    DisparityImage source, target;
    source.allocate(160, 120);
    target.allocate(160, 120);
    for (int r = 0; r < 120; ++r) {
        // With both images zeroed, a nonzero target pixel must come from the reprojection.
        std::fill(source.row(r), source.row(r) + 160, int16_t(0));
        std::fill(target.row(r), target.row(r) + 160, int16_t(0));
    }
    source.row(60)[80] = 1000;  // on the axis, 1 m away
    source.row(60)[100] = 500;
    kv::Affine3x4 shift;
    shift.setIdentity();
    shift.m[9] = 0.1f;    // 10 cm to the right: 20 pixels at 1 m
    shift.m[11] = -0.7f;  // the 500 mm point ends up behind the camera
    reprojectDepth16(source, target, scene.left, shift);
    // The ray runs through the pixel's centre, (80.5, 60.5): it lands at 80 + 0.1025 / 0.3 x 200
    // and 60 + 0.0025 / 0.3 x 200.
    EXPECT_EQ(target.row(61)[148], 300);
    int written = 0;
    for (int r = 0; r < 120; ++r)
        for (int c = 0; c < 160; ++c) written += target.row(r)[c] != 0;
    // The 1000 mm point moves to 300 mm and is written; the 500 mm point would lie at -200 mm and
    // is skipped.
    EXPECT_EQ(written, 1);
}

}  // namespace
}  // namespace norvik
