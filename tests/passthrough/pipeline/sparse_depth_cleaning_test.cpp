#include <cmath>
#include <cstring>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "passthrough/pipeline/depth_from_stereo.h"
#include "passthrough/pipeline/depth_pipeline_state.h"
#include "../rendered_stereo.h"

namespace norvik {
namespace {

using O = DepthFromStereoOptions;

constexpr float kFocal = 200.0f;
constexpr float kBaselineMm = 64.0f;

GrayCameraImage grayImage(const cv::Mat& mat) {
    GrayCameraImage image;
    image.allocate(mat.cols, mat.rows);
    for (int r = 0; r < mat.rows; ++r) std::memcpy(image.row(r), mat.ptr(r), mat.cols);
    image.info.intrinsics =
        VL::Intrinsics(mat.cols, mat.rows, kFocal, kFocal, mat.cols / 2.0f, mat.rows / 2.0f, 0, 0, 0, 0, 0);
    return image;
}

cv::Mat matOf(DisparityImage& d) {
    return cv::Mat(d.height, d.width, CV_16SC1, d.pixels.data, static_cast<size_t>(d.stride));
}

// A pipeline state fed a hand-made disparity instead of a match.
struct Cleaning {
    explicit Cleaning(O::SparseDepthCleaningAlgo algo, int w = 80, int h = 60) {
        O o;
        o.sparseDepthCleaningAlgo = algo;
        pipeline = std::make_unique<DepthFromStereo>(o);
        state().baselineMm = kBaselineMm;
        left = grayImage(cv::Mat(h, w, CV_8UC1, cv::Scalar(100)));
        right = left;
        pose.setIdentity();
        input.leftImage = &left;
        input.rightImage = &right;
        input.pose = &pose;
        state().disparity.allocate(w, h);
        matOf(state().disparity).setTo(-16);
    }
    DepthPipelineState& state() { return *pipeline->state; }
    float depthAt(int r, int c) { return state().leftSparseDepth.row(r)[c]; }
    float confidenceAt(int r, int c) { return state().leftConfidence.row(r)[c]; }

    std::unique_ptr<DepthFromStereo> pipeline;
    GrayCameraImage left, right;
    kv::Affine3x4 pose;
    DepthRunInput input;
};

TEST(SparseDepthCleaningTest, SmallRegionsLoseTheirDepth) {
    Cleaning k(O::CleaningSmallRegions);
    cv::Mat d = matOf(k.state().disparity);
    d(cv::Rect(0, 0, 35, 20)).setTo(320);   // 700 pixels
    d(cv::Rect(40, 0, 33, 21)).setTo(320);  // 693 pixels ...
    d(cv::Rect(73, 21, 6, 1)).setTo(320);   // ... joined diagonally by 6 more: 699
    d(cv::Rect(0, 30, 10, 10)).setTo(320);  // 100 pixels
    k.state().cleanSparseDepth(k.input);
    EXPECT_NEAR(k.depthAt(5, 5), kFocal * kBaselineMm / 20.0f, 1e-3f);
    EXPECT_EQ(k.confidenceAt(5, 5), 1.0f);
    EXPECT_EQ(k.depthAt(5, 50), 0.0f);
    EXPECT_EQ(k.depthAt(21, 75), 0.0f);
    EXPECT_EQ(k.confidenceAt(5, 50), 0.0f);
    EXPECT_EQ(k.depthAt(35, 5), 0.0f);
    EXPECT_EQ(k.confidenceAt(50, 50), 0.0f);
    // Joining the lone 699 pixels with one more makes the region large enough.
    Cleaning joined(O::CleaningSmallRegions);
    cv::Mat j = matOf(joined.state().disparity);
    j(cv::Rect(40, 0, 33, 21)).setTo(320);
    j(cv::Rect(73, 21, 7, 1)).setTo(320);
    joined.state().cleanSparseDepth(joined.input);
    EXPECT_EQ(joined.confidenceAt(5, 50), 1.0f);
}

TEST(SparseDepthCleaningTest, AnUnknownCleaningKeepsThePreviousDepth) {
    Cleaning k(O::CleaningNone);
    matOf(k.state().disparity).setTo(320);
    k.state().cleanSparseDepth(k.input);
    ASSERT_NEAR(k.depthAt(5, 5), kFocal * kBaselineMm / 20.0f, 1e-3f);
    k.state().options.sparseDepthCleaningAlgo = static_cast<O::SparseDepthCleaningAlgo>(9);
    matOf(k.state().disparity).setTo(640);
    k.state().cleanSparseDepth(k.input);
    EXPECT_NEAR(k.depthAt(5, 5), kFocal * kBaselineMm / 20.0f, 1e-3f);
}

TEST(SparseDepthCleaningTest, PackedDecodingAgreesWithThePlainConversion) {
    for (int width : {320, 640}) {
        Cleaning decoded(O::CleaningPackedDecoder, width, 40), plain(O::CleaningNone, width, 40);
        for (Cleaning* k : {&decoded, &plain}) {
            cv::Mat d = matOf(k->state().disparity);
            // Slanted disparities from 3 to 100 pixels in sixteenths, a region without match.
            for (int r = 0; r < 40; ++r)
                for (int c = 0; c < width; ++c)
                    d.at<int16_t>(r, c) = static_cast<int16_t>(48 + (c * 1552) / width);
            d(cv::Rect(10, 10, 30, 20)).setTo(-16);
            k->state().cleanSparseDepth(k->input);
        }
        int compared = 0;
        for (int r = 0; r < 40; ++r)
            for (int c = 0; c < width; ++c) {
                const float got = decoded.depthAt(r, c), want = plain.depthAt(r, c);
                ASSERT_FALSE(std::isnan(got));
                if (c >= 10 && c < 40 && r >= 10 && r < 30) {
                    ASSERT_EQ(got, 0.0f);
                    continue;
                }
                ASSERT_NEAR(got, want, want * 1e-5f) << r << "," << c;
                ++compared;
            }
        EXPECT_GT(compared, width * 30);
    }
}

TEST(SparseDepthCleaningTest, HoleFillingFadesTheHistory) {
    Cleaning k(O::CleaningHoleFilling, 60, 40);
    cv::Mat d = matOf(k.state().disparity);
    d.setTo(320);
    k.state().cleanSparseDepth(k.input);
    const float full = kFocal * kBaselineMm / 20.0f;
    EXPECT_NEAR(k.depthAt(20, 20), full, 1e-3f);
    EXPECT_EQ(k.depthAt(20, 0), 0.0f);  // the marker columns never carry depth
    EXPECT_EQ(k.depthAt(20, 59), 0.0f);
    // The match is lost: the history fills the pixel with the same disparity, fading only its
    // weight; far enough from any weight the pixel stays empty.
    for (int run = 0; run < 3; ++run) {
        d.setTo(-16);
        k.state().cleanSparseDepth(k.input);
        EXPECT_NEAR(k.depthAt(20, 20), full, full * 0.01f) << run;
        EXPECT_EQ(k.depthAt(20, 2), 0.0f);
    }
    EXPECT_LT(k.state().holeFillConfidence.row(20)[20], 0.9f * 0.9f * 0.9f);
    // The rightmost columns never enter the history.
    EXPECT_EQ(k.state().holeFillDisparity.row(20)[50], 0.0f);
}

TEST(SparseDepthCleaningTest, ASizeChangeRebuildsTheHistory) {
    Cleaning k(O::CleaningHoleFilling, 60, 40);
    matOf(k.state().disparity).setTo(320);
    k.state().cleanSparseDepth(k.input);
    k.state().disparity.allocate(70, 50);
    matOf(k.state().disparity).setTo(320);
    k.state().cleanSparseDepth(k.input);
    EXPECT_EQ(k.state().holeFillConfidence.width, 70);
    EXPECT_EQ(k.state().leftSparseDepth.width, 70);
}

// A textured wall 20 pixels away in disparity, matched by the pipeline's own matcher.
struct Wall {
    testing::RenderedStereoPair pair;
    Wall() {
        testing::ScenePlane plane;
        plane.c = 20;
        plane.region = cv::Rect(0, 0, 160, 120);
        plane.texture = "fruits.jpg";
        pair = testing::renderStereoPair(160, 120, {plane});
    }
};

TEST(SparseDepthCleaningTest, WlsCleaningMatchesTheFilterCalledDirectly) {
    Wall wall;
    O o;
    o.initialDepthAlgo = O::InitialDepthSgbm;
    o.sparseDepthCleaningAlgo = O::CleaningWls;
    o.postprocessingFilter = O::FilterNone;
    DepthFromStereo pipeline(o);
    DepthPipelineState& s = *pipeline.state;
    s.baselineMm = kBaselineMm;
    GrayCameraImage l = grayImage(wall.pair.left), r = grayImage(wall.pair.right);
    kv::Affine3x4 pose;
    pose.setIdentity();
    DepthRunInput input;
    input.leftImage = &l;
    input.rightImage = &r;
    input.pose = &pose;
    DepthImage outL, outR;
    DepthRunOutput output;
    output.leftDepth = &outL;
    output.rightDepth = &outR;
    ASSERT_EQ(s.run(input, output, nullptr), DepthProduced);

    // The same chain by hand, on the matcher's extended views.
    const int w = 160, h = 120, m = o.sgbmLeftMargin, half = o.bmBlockSize / 2;
    const int e = s.extended.left.cols - w;
    cv::Mat rightDisparity = cv::Mat::zeros(h, w + e, CV_16SC1), filtered;
    s.rightMatcher->compute(s.extended.right, s.extended.left, rightDisparity);
    s.wlsFilter->filter(s.extended.disparity, s.extended.left, filtered, rightDisparity, cv::Rect(),
                        cv::Mat());
    const cv::Rect crop(e + m + half, half, w - m - 2 * half, h - 2 * half);
    cv::Mat conf16, conf8, c8, fd;
    s.wlsFilter->getConfidenceMap().convertTo(conf16, CV_16S);
    conf16(crop).convertTo(conf8, CV_8U);
    cv::copyMakeBorder(conf8, c8, half, half, m + half, half, cv::BORDER_CONSTANT | cv::BORDER_ISOLATED,
                       cv::Scalar(1));
    cv::copyMakeBorder(filtered(crop).clone(), fd, half, half, m + half, half, cv::BORDER_REPLICATE);
    int depthPixels = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int16_t f = fd.at<int16_t>(y, x);
            const float conf = f <= 0 ? 0.0f : c8.at<uint8_t>(y, x) / 255.0f;
            ASSERT_EQ(s.leftConfidence.row(y)[x], conf) << y << "," << x;
            float expected = 0.0f;
            if (conf != 0.0f) {
                expected = kFocal * kBaselineMm * 16.0f / f;
                if (!(expected >= o.minDepth && expected <= o.maxDepth)) expected = 2000.0f;
            }
            ASSERT_NEAR(outL.row(y)[x], expected, 1e-3f) << y << "," << x;
            depthPixels += expected > 0.0f && std::abs(expected - kFocal * kBaselineMm / 20.0f) < 50.0f;
        }
    EXPECT_GT(depthPixels, w * h / 2);
    // The border bands carry confidence 1/255.
    EXPECT_FLOAT_EQ(s.leftConfidence.row(2)[80], 1.0f / 255.0f);
}

TEST(SparseDepthCleaningTest, LeftRightCheckKeepsConsistentPixels) {
    Wall wall;
    for (auto algo : {O::InitialDepthBm, O::InitialDepthSgbm}) {
        O o;
        o.initialDepthAlgo = algo;
        o.sparseDepthCleaningAlgo = O::CleaningLeftRightCheck;
        o.postprocessingFilter = O::FilterNone;
        // Another search range moves the right matcher's no-match marker with it.
        o.sgbmNumDisparities = o.bmNumDisparities = 64;
        DepthFromStereo pipeline(o);
        DepthPipelineState& s = *pipeline.state;
        s.baselineMm = kBaselineMm;
        GrayCameraImage l = grayImage(wall.pair.left), r = grayImage(wall.pair.right);
        kv::Affine3x4 pose;
        pose.setIdentity();
        DepthRunInput input;
        input.leftImage = &l;
        input.rightImage = &r;
        input.pose = &pose;
        DepthImage outL, outR;
        DepthRunOutput output;
        output.leftDepth = &outL;
        output.rightDepth = &outR;
        s.run(input, output, nullptr);
        int consistent = 0, wrong = 0;
        for (int y = 0; y < 120; ++y)
            for (int x = 0; x < 160; ++x) {
                const int16_t d = s.disparity.row(y)[x];
                const float c = s.leftConfidence.row(y)[x];
                if (c == 1.0f) {
                    ++consistent;
                    wrong += std::abs(d / 16 - 20) > 1;
                } else {
                    ASSERT_TRUE(d == 0 || d == -16) << y << "," << x << " " << d;
                }
            }
        EXPECT_GT(consistent, 160 * 120 / 4) << algo;
        EXPECT_LT(wrong, consistent / 100);
    }
}

}  // namespace
}  // namespace norvik
