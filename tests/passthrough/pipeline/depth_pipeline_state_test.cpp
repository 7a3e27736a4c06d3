/*
 * Runs the pipeline's stages directly on the state, without processFrame, and checks the sparse
 * depth they give. Most tests switch cleaning and densifying off, so that the left output is the
 * sparse depth itself. Depths are turned back into disparities with the fixed focal length and
 * baseline, and compared with a known shift, with OpenCV's block matcher or with a rendered
 * scene's true disparity. Other tests cover the fallback for frames with too little depth and what
 * one run leaves in the state for the next.
 */
#include "passthrough/pipeline/depth_pipeline_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <opencv2/calib3d.hpp>

#include "passthrough/pipeline/depth_from_stereo.h"
#include "../rendered_stereo.h"

namespace norvik {
namespace {

using O = DepthFromStereoOptions;

// Depth in mm is 200 * 64 / disparity = 12800 / disparity, so 20 pixels lie at 640 mm and 50
// pixels at 256 mm.
constexpr float kFocal = 200.0f;
constexpr float kBaselineMm = 64.0f;

// Takes one-byte pixels only, since cols is used as the byte count of a row. Copying row by row
// keeps it right when a cv::Mat has padding between its rows.
GrayCameraImage grayImage(const cv::Mat& mat) {
    GrayCameraImage image;
    image.allocate(mat.cols, mat.rows);
    for (int r = 0; r < mat.rows; ++r) std::memcpy(image.row(r), mat.ptr(r), mat.cols);
    image.info.intrinsics =
        VL::Intrinsics(mat.cols, mat.rows, kFocal, kFocal, mat.cols / 2.0f, mat.rows / 2.0f, 0, 0, 0, 0, 0);
    return image;
}

O sparseOnly(O::InitialDepthAlgo algo = O::InitialDepthBm) {
    O o;
    o.initialDepthAlgo = algo;
    o.sparseDepthCleaningAlgo = O::CleaningNone;
    o.postprocessingFilter = O::FilterNone;
    return o;
}

// Runs the pipeline's stages once on a pair.
struct PipelineRun {
    // The baseline is NaN until a full request sets it. These tests call run() directly, so it has
    // to be given here or no depth could be computed.
    explicit PipelineRun(const O& options) : pipeline(options) { pipeline.state->baselineMm = kBaselineMm; }

    // The images are kept as members because the input holds only pointers to them. Calls on one
    // object share the pipeline's state, and they all carry the timestamp 1.0.
    int32_t operator()(const cv::Mat& l, const cv::Mat& r, DepthRunExtraImages* extras = nullptr) {
        left = grayImage(l);
        right = grayImage(r);
        DepthRunInput input;
        input.leftImage = &left;
        input.rightImage = &right;
        input.pose = &pose;
        input.timestamp = 1.0;
        DepthRunOutput output;
        output.leftDepth = &leftDepth;
        output.rightDepth = &rightDepth;
        return pipeline.state->run(input, output, extras);
    }

    DepthFromStereo pipeline;
    GrayCameraImage left, right;
    kv::Affine3x4 pose;
    DepthImage leftDepth, rightDepth;
};

cv::Mat randomDots(int width, int height, int seed) {
    cv::Mat dots(height, width, CV_8UC1);
    cv::RNG rng(seed);
    rng.fill(dots, cv::RNG::UNIFORM, 0, 256);
    return dots;
}

// The right view of a fronto-parallel plane d pixels away: every column moved left by d.
cv::Mat shiftedLeft(const cv::Mat& image, int d) {
    // Right column x holds left column x + d, and the last d columns stay black. d must be smaller
    // than the width.
    cv::Mat shifted(image.size(), image.type(), cv::Scalar(0));
    image(cv::Rect(d, 0, image.cols - d, image.rows))
        .copyTo(shifted(cv::Rect(0, 0, image.cols - d, image.rows)));
    return shifted;
}

TEST(InitialSparseDepth, ARandomDotPlaneShiftedByDPixelsLiesAtFocalTimesBaselineOverD) {
    for (O::InitialDepthAlgo algo : {O::InitialDepthBm, O::InitialDepthSgbm, O::InitialDepthSgbmLeftMargin}) {
        for (int d : {8, 20, 50}) {
            PipelineRun run(sparseOnly(algo));
            const cv::Mat dots = randomDots(160, 120, d);
            ASSERT_EQ(run(dots, shiftedLeft(dots, d)), DepthProduced);
            const DepthImage& depth = run.leftDepth;
            ASSERT_EQ(depth.width, 160);
            ASSERT_EQ(depth.height, 120);
            int64_t right = 0, total = 0;
            // Left columns below d have no partner in the right view, so counting starts at d +
            // 10, and 10 pixels are left out at the other borders too. A depth of 0 turns into an
            // infinite disparity here and counts as wrong.
            for (int r = 10; r < 110; ++r)
                for (int c = d + 10; c < 150; ++c) {
                    ++total;
                    right += std::abs(kFocal * kBaselineMm / depth.row(r)[c] - d) <= 0.25f;
                }
            EXPECT_GT(right, total * 95 / 100) << algo << " " << d;
            // The views are extended so that the matcher computes from input column 16 on.
            for (int r = 0; r < 120; ++r)
                for (int c = 0; c < 16; ++c) EXPECT_EQ(depth.row(r)[c], 0.0f);
        }
    }
}

TEST(InitialSparseDepth, BlockMatcherBuffersFollowASizeChange) {
    PipelineRun run(sparseOnly());
    const cv::Mat small = randomDots(96, 64, 1), large = randomDots(200, 100, 2);
    ASSERT_EQ(run(small, shiftedLeft(small, 10)), DepthProduced);
    ASSERT_EQ(run(large, shiftedLeft(large, 10)), DepthProduced);
    EXPECT_EQ(run.leftDepth.width, 200);
    EXPECT_EQ(run.leftDepth.height, 100);
    EXPECT_NEAR(kFocal * kBaselineMm / run.leftDepth.row(50)[150], 10.0f, 0.25f);
    // The matcher's input is wider than the image by 112 - 16 = 96 columns, and must have grown
    // with the second, larger pair.
    EXPECT_EQ(run.pipeline.state->matcherBuffers.bmLeft.cols, 200 + 96);
}

TEST(InitialSparseDepth, FewerThanTenPercentOfPixelsFillTheOutputsWithTheFallback) {
    PipelineRun run(sparseOnly(O::InitialDepthNone));
    const cv::Mat view(10, 10, CV_8UC1, cv::Scalar(0));
    DepthPipelineState& s = *run.pipeline.state;
    // Exactly 10 of 100 pixels is still enough; 9 is too few.
    for (int32_t withDepth : {10, 9}) {
        s.leftSparseDepth.allocate(10, 10);
        for (int i = 0; i < 100; ++i) s.leftSparseDepth.row(i / 10)[i % 10] = i < withDepth ? 900.0f : 0.0f;
        // With 9 valid pixels, counting this one would make 10 and the frame would pass.
        s.leftSparseDepth.row(9)[9] = std::nanf("");  // NaN is no depth
        s.options.computeRightDepth = 1;
        // Emptied for each case, so that a width of 0 afterwards proves that the check wrote
        // nothing.
        run.leftDepth = DepthImage();
        run.rightDepth = DepthImage();
        GrayCameraImage left = grayImage(view);
        DepthRunInput input;
        input.leftImage = &left;
        DepthRunOutput output;
        output.leftDepth = &run.leftDepth;
        output.rightDepth = &run.rightDepth;
        const int32_t result = s.checkSparseCoverage(input, output);
        if (withDepth == 10) {
            EXPECT_EQ(result, DepthProduced);
            EXPECT_EQ(run.leftDepth.width, 0);
        } else {
            EXPECT_EQ(result, DepthTooSparse);
            ASSERT_EQ(run.leftDepth.width, 10);
            ASSERT_EQ(run.rightDepth.height, 10);
            EXPECT_EQ(run.leftDepth.row(9)[9], 2000.0f);
            EXPECT_EQ(run.rightDepth.row(0)[0], 2000.0f);
        }
    }
}

TEST(InitialSparseDepth, TheNoMatcherMethodKeepsTheEarlierSparseDepth) {
    PipelineRun run(sparseOnly(O::InitialDepthNone));
    DepthPipelineState& s = *run.pipeline.state;
    s.leftSparseDepth.allocate(4, 4);
    for (int i = 0; i < 16; ++i) s.leftSparseDepth.row(i / 4)[i % 4] = 500.0f + i;
    const cv::Mat view(4, 4, CV_8UC1, cv::Scalar(9));
    DepthRunExtraImages extras;
    extras.sparseLeftDepth = std::make_shared<DepthImage>();
    EXPECT_EQ(run(view, view, &extras), DepthProduced);
    // The last pixel still has the value put in above, 500 + 15, so the run passed the stored
    // depth on to the output.
    EXPECT_EQ(run.leftDepth.row(3)[3], 515.0f);
    EXPECT_EQ(extras.sparseLeftDepth->width, 0);  // the stage ended before the copies
}

TEST(InitialSparseDepth, WithoutDensifyingTheConfidenceStaysEmptyAndTheCopiesAreMade) {
    PipelineRun run(sparseOnly());
    const cv::Mat dots = randomDots(160, 120, 3);
    DepthRunExtraImages extras;
    extras.sparseLeftDepth = std::make_shared<DepthImage>();
    extras.leftConfidence = std::make_shared<ConfidenceImage>();
    ASSERT_EQ(run(dots, shiftedLeft(dots, 12), &extras), DepthProduced);
    EXPECT_EQ(extras.leftConfidence->width, 0);
    ASSERT_EQ(extras.sparseLeftDepth->width, 160);
    // Four bytes per float pixel. With no filter after the matcher, the copy and the output must
    // agree to the bit.
    EXPECT_EQ(std::memcmp(extras.sparseLeftDepth->pixels.data, run.leftDepth.pixels.data, 160 * 120 * 4), 0);
}

TEST(InitialSparseDepth, TooSparseFramesEndTheRunInBothModesAndKeepThePreviousRun) {
    for (int32_t parallel : {0, 1}) {
        O o = sparseOnly();
        o.densifySidesInParallel = parallel;
        PipelineRun run(o);
        // A uniform view has no texture to match, so hardly any pixel gets a depth and the output
        // is filled with the fallback.
        const cv::Mat flat(60, 160, CV_8UC1, cv::Scalar(100));
        EXPECT_EQ(run(flat, flat), DepthTooSparse) << parallel;
        EXPECT_EQ(run.leftDepth.row(30)[80], 2000.0f);
        // A run that ends early must not become the previous run, or the next one would be
        // compared with a frame that gave no depth.
        EXPECT_TRUE(std::isnan(run.pipeline.state->previousTimestamp));

        const cv::Mat dots = randomDots(160, 60, 4);
        EXPECT_EQ(run(dots, shiftedLeft(dots, 12)), DepthProduced) << parallel;
        EXPECT_EQ(run.pipeline.state->previousTimestamp, 1.0);
    }
}

// Turned back into disparity, the sparse depth of every scene is the block matcher's own answer on
// the same extended views.
TEST(InitialSparseDepth, RenderedScenesMatchOpenCvsBlockMatcherOnTheExtendedViews) {
    for (int width : {320, 640}) {
        const int height = width * 3 / 4;
        for (const testing::NamedScene& scene : testing::standardScenes(width, height)) {
            const testing::RenderedStereoPair pair = testing::renderStereoPair(width, height, scene.planes);
            PipelineRun run(sparseOnly());
            ASSERT_EQ(run(pair.left, pair.right), DepthProduced) << scene.name;

            // The black columns go on the left because a matcher with 112 disparities has no full
            // search range before column 112. In the widened view that is input column 112 - 96 =
            // 16.
            const int e = 112 - 16;
            cv::Mat l = cv::Mat::zeros(height, width + e, CV_8UC1), r = l.clone(), reference;
            pair.left.copyTo(l(cv::Rect(e, 0, width, height)));
            pair.right.copyTo(r(cv::Rect(e, 0, width, height)));
            cv::StereoBM::create(112, 15)->compute(l, r, reference);
            int64_t compared = 0, bad = 0, measured = 0;
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) {
                    const float depth = run.leftDepth.row(y)[x];
                    // The block matcher writes disparities as integers in sixteenths of a pixel,
                    // so 160 means 10 pixels.
                    const int16_t d16 = reference.at<int16_t>(y, x + e);
                    const float expected = d16 / 16.0f;
                    // A missing depth is accepted only where the matcher found nothing or the
                    // point is nearer than 140 mm. The border lies at 204800 / 140 = 1462.9: 1462
                    // must give a depth, 1463 may not.
                    const bool inRange = d16 > 0 && kFocal * kBaselineMm * 16.0f / d16 >= 140.0f;
                    if (depth == 0.0f) {
                        EXPECT_FALSE(inRange) << scene.name << " " << x << "," << y;
                        continue;
                    }
                    ++compared;
                    ASSERT_NEAR(kFocal * kBaselineMm / depth, expected, 1e-3)
                        << scene.name << " " << x << "," << y;
                    const float truth = pair.disparity.at<float>(y, x);
                    // Pixels without a positive true disparity are not scored. If a scene has
                    // none, the rate below is 0 instead of a division by zero.
                    if (truth > 0) {
                        ++measured;
                        bad += std::abs(expected - truth) > 1.0f;
                    }
                }
            EXPECT_GT(compared, 0) << scene.name;
            const double badRate = measured ? 100.0 * bad / measured : 0.0;
            std::printf("%dx%d %-28s bad pixels (> 1 px) %.2f %% of %lld\n", width, height,
                        scene.name.c_str(), badRate, static_cast<long long>(measured));
            // This bound is loose because it judges the matching itself on hard scenes; the
            // pipeline's own arithmetic is held to 1e-3 pixels above.
            EXPECT_LT(badRate, 25.0) << scene.name;
        }
    }
}

}  // namespace
}  // namespace norvik
