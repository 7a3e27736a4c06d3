#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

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

// The cleaning against OpenCV's component areas over the conversion's formula, bit for bit: blobs
// of every size, single pixels, bars of exactly minComponentArea and one less through every
// stripe the rows may be shared out in, and an odd width. The second and third settings also
// give depths that round to 0 (0.5 mm and less, infinite, negative), whose pixels fall into the
// background region and keep their depth when it is large enough.
TEST(SparseDepthCleaningTest, SmallRegionCleaningMatchesOpenCvsComponentAreas) {
    struct Setting {
        float baselineMm, minDepth, maxDepth;
        std::vector<int16_t> disparities;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Setting settings[] = {
        {kBaselineMm, 140.0f, 100000.0f, {-16, 0, 1, 2, 16, 320, 640, 1463, 32767}},
        // 3200 / d16: 6400 gives 0.5 mm exactly, which rounds to 0; 6399 rounds to 1.
        {1.0f, 0.05f, inf, {-16, 0, 3200, 6399, 6400, 9000, 32767, 16}},
        {kBaselineMm, -inf, inf, {-32768, -16, -1, 0, 1, 320, 32767}},
    };
    const int w = 203, h = 161;
    const int saved = cv::getNumThreads();
    cv::setNumThreads(4);
    for (const Setting& setting : settings) {
        Cleaning k(O::CleaningSmallRegions, w, h);
        DepthPipelineState& s = k.state();
        s.baselineMm = setting.baselineMm;
        s.options.minDepth = setting.minDepth;
        s.options.maxDepth = setting.maxDepth;
        s.options.minComponentArea = 150;
        cv::RNG rng(7);
        const int n = static_cast<int>(setting.disparities.size());
        cv::Mat blobs(h / 7 + 1, w / 7 + 1, CV_32S), picks;
        rng.fill(blobs, cv::RNG::UNIFORM, 0, n);
        cv::resize(blobs, picks, cv::Size(w, h), 0, 0, cv::INTER_NEAREST);
        cv::Mat d = matOf(s.disparity);
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c)
                d.at<int16_t>(r, c) = setting.disparities[static_cast<size_t>(
                    rng.uniform(0, 20) == 0 ? rng.uniform(0, n) : picks.at<int32_t>(r, c))];
        // No depth around the bars in any setting.
        d(cv::Rect(3, 2, 3, 157)).setTo(-16);
        d(cv::Rect(4, 4, 1, 150)).setTo(320);  // 150 pixels from top to bottom
        d(cv::Rect(200, 2, 3, 157)).setTo(-16);
        d(cv::Rect(201, 4, 1, 149)).setTo(320);  // 149
        const cv::Mat disparity = d.clone();
        s.cleanSparseDepth(k.input);

        const float numerator = kFocal * setting.baselineMm * 16.0f;
        cv::Mat depth(h, w, CV_32F), present, labels, stats, centroids;
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) {
                const float z = numerator / static_cast<float>(disparity.at<int16_t>(r, c));
                depth.at<float>(r, c) = z >= setting.minDepth && z <= setting.maxDepth ? z : 0.0f;
            }
        depth.convertTo(present, CV_8U);
        cv::connectedComponentsWithStats(present, labels, stats, centroids, 8, CV_32S);
        int kept = 0, cleared = 0;
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) {
                float z = depth.at<float>(r, c), confidence = 1.0f;
                if (stats.at<int32_t>(labels.at<int32_t>(r, c), cv::CC_STAT_AREA) < 150 || z == 0.0f)
                    z = confidence = 0.0f;
                (confidence == 1.0f ? kept : cleared) += 1;
                ASSERT_EQ(std::memcmp(&z, &s.leftSparseDepth.row(r)[c], 4), 0)
                    << setting.minDepth << " at " << r << "," << c << ": " << s.leftSparseDepth.row(r)[c];
                ASSERT_EQ(std::memcmp(&confidence, &s.leftConfidence.row(r)[c], 4), 0) << r << "," << c;
            }
        EXPECT_GT(kept, 1000) << setting.minDepth;
        EXPECT_GT(cleared, 1000) << setting.minDepth;
        EXPECT_EQ(s.leftConfidence.row(80)[4], 1.0f);
        EXPECT_EQ(s.leftConfidence.row(80)[201], 0.0f);
    }
    cv::setNumThreads(saved);
}

// One state run after run while the view size, the thread count and the settings change under its
// kept working images: sizes from 1 x 1 to 400 x 300 with fewer rows than stripes or threads and
// widths off the vector lanes, random and blob-shaped disparities of every sign, factors and limits
// of 0, infinite and NaN, and minimum areas of 0, 1 and beyond any region. Each run is compared
// bit for bit with OpenCV's component statistics over the conversion's formula; empty views give
// empty images.
TEST(SparseDepthCleaningTest, SmallRegionCleaningKeepsItsBitsAcrossSizesThreadsAndSettings) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
    const std::vector<float> limits = {0.0f, -0.0f, 140.0f, 100000.0f, inf, -inf, nan, 0.05f, -5.0f};
    const std::vector<float> factors = {0.0f, -0.0f, 200.0f, 64.0f, inf, -inf, nan, 1.0f, -3.0f};
    const std::vector<int32_t> areas = {0, 1, 2, 150, std::numeric_limits<int32_t>::max(), -1};
    const int16_t palette[] = {-16, 0, 1, 16, 320, 640, 3200, 6399, 6400, 32767, -32768, -1};
    const std::vector<cv::Size> sizes = {{65, 0}, {0, 65}, {1, 1}, {7, 3}, {9, 31}, {400, 300}, {401, 33}};
    std::mt19937 rng(12345);
    const auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const auto pick = [&](const auto& v) { return v[static_cast<size_t>(uniform(0, int(v.size()) - 1))]; };
    const int saved = cv::getNumThreads();
    Cleaning k(O::CleaningSmallRegions);
    DepthPipelineState& s = k.state();
    for (int run = 0; run < 300; ++run) {
        cv::setNumThreads(uniform(1, 8));
        const cv::Size size =
            run < int(sizes.size()) ? sizes[size_t(run)] : cv::Size(uniform(1, 400), uniform(1, 300));
        s.disparity.allocate(size.width, size.height);
        const int cell = uniform(1, 12), noise = uniform(0, 1) ? 16 : 1;
        cv::Mat blobs(size.height / cell + 1, size.width / cell + 1, CV_16S);
        for (int r = 0; r < blobs.rows; ++r)
            for (int c = 0; c < blobs.cols; ++c) blobs.at<int16_t>(r, c) = palette[uniform(0, 11)];
        for (int r = 0; r < size.height; ++r)
            for (int c = 0; c < size.width; ++c)
                s.disparity.row(r)[c] = uniform(1, noise) == 1 ? static_cast<int16_t>(uniform(-32768, 32767))
                                                               : blobs.at<int16_t>(r / cell, c / cell);
        const bool plain = uniform(0, 2) != 0;
        s.options.minDepth = plain ? 140.0f : pick(limits);
        s.options.maxDepth = plain ? 100000.0f : pick(limits);
        s.options.minComponentArea = uniform(0, 2) ? uniform(0, 300) : pick(areas);
        s.baselineMm = plain ? kBaselineMm : pick(factors);
        k.left.info.intrinsics.fx = uniform(0, 2) ? kFocal : pick(factors);
        const cv::Mat disparity = matOf(s.disparity).clone();
        s.cleanSparseDepth(k.input);
        ASSERT_EQ(s.leftSparseDepth.width, size.width);
        ASSERT_EQ(s.leftSparseDepth.height, size.height);
        ASSERT_EQ(s.leftConfidence.width, size.width);
        ASSERT_EQ(s.leftConfidence.height, size.height);
        if (size.area() == 0) continue;

        const float numerator = k.left.info.intrinsics.fx * s.baselineMm * 16.0f;
        cv::Mat depth(size, CV_32F), present, labels, stats, centroids;
        for (int r = 0; r < size.height; ++r)
            for (int c = 0; c < size.width; ++c) {
                const float z = numerator / static_cast<float>(disparity.at<int16_t>(r, c));
                depth.at<float>(r, c) = z >= s.options.minDepth && z <= s.options.maxDepth ? z : 0.0f;
            }
        depth.convertTo(present, CV_8U);
        cv::connectedComponentsWithStats(present, labels, stats, centroids, 8, CV_32S);
        for (int r = 0; r < size.height; ++r)
            for (int c = 0; c < size.width; ++c) {
                float z = depth.at<float>(r, c), confidence = 1.0f;
                if (stats.at<int32_t>(labels.at<int32_t>(r, c), cv::CC_STAT_AREA) <
                        s.options.minComponentArea ||
                    z == 0.0f)
                    z = confidence = 0.0f;
                ASSERT_EQ(std::memcmp(&z, &s.leftSparseDepth.row(r)[c], 4), 0)
                    << run << " " << size << " at " << r << "," << c;
                ASSERT_EQ(std::memcmp(&confidence, &s.leftConfidence.row(r)[c], 4), 0)
                    << run << " at " << r << "," << c;
            }
    }
    cv::setNumThreads(saved);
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

// The WLS filter's confidence (c8) and disparity (fd) chains by hand, on extended views E columns
// wider than the input: the state's own right matcher and filter, the crop, borders and
// conversions written out again.
void wlsChainsByHand(DepthPipelineState& s, const cv::Mat& extendedLeft, const cv::Mat& extendedRight,
                     const cv::Mat& leftDisparity, int w, int h, uint8_t border, cv::Mat& c8, cv::Mat& fd) {
    const int m = s.options.sgbmLeftMargin, half = s.options.bmBlockSize / 2;
    const int e = extendedLeft.cols - w;
    cv::Mat rightDisparity = cv::Mat::zeros(h, w + e, CV_16SC1), filtered;
    s.rightMatcher->compute(extendedRight, extendedLeft, rightDisparity);
    s.wlsFilter->filter(leftDisparity, extendedLeft, filtered, rightDisparity, cv::Rect(), cv::Mat());
    const cv::Rect crop(e + m + half, half, w - m - 2 * half, h - 2 * half);
    cv::Mat conf16, conf8;
    s.wlsFilter->getConfidenceMap().convertTo(conf16, CV_16S);
    conf16(crop).convertTo(conf8, CV_8U);
    cv::copyMakeBorder(conf8, c8, half, half, m + half, half, cv::BORDER_CONSTANT | cv::BORDER_ISOLATED,
                       cv::Scalar(border));
    cv::copyMakeBorder(filtered(crop).clone(), fd, half, half, m + half, half, cv::BORDER_REPLICATE);
}

// The WLS rule every cleaning from 4 to 8 ends with: no filtered disparity, no depth; else the
// filtered disparity at the filter's confidence.
void expectWlsRule(const DepthPipelineState& s, const cv::Mat& c8, const cv::Mat& fd, int r, int c) {
    const int16_t f = fd.at<int16_t>(r, c);
    ASSERT_EQ(s.leftConfidence.row(r)[c], f <= 0 ? 0.0f : c8.at<uint8_t>(r, c) / 255.0f) << r << "," << c;
    ASSERT_EQ(s.disparity.row(r)[c], f <= 0 ? 0 : f) << r << "," << c;
}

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
    const int w = 160, h = 120;
    cv::Mat c8, fd;
    wlsChainsByHand(s, s.extended.left, s.extended.right, s.extended.disparity, w, h, 1, c8, fd);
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

// The pipeline state fed views and, for cleaning 6, a hand-made main disparity.
struct ViewsRun {
    ViewsRun(const testing::RenderedStereoPair& pair, O o) : pipeline(o) {
        state().baselineMm = kBaselineMm;
        left = grayImage(pair.left);
        right = grayImage(pair.right);
        pose.setIdentity();
        input.leftImage = &left;
        input.rightImage = &right;
        input.pose = &pose;
        output.leftDepth = &outLeft;
        output.rightDepth = &outRight;
    }
    DepthPipelineState& state() { return *pipeline.state; }

    DepthFromStereo pipeline;
    GrayCameraImage left, right;
    kv::Affine3x4 pose;
    DepthRunInput input;
    DepthImage outLeft, outRight;
    DepthRunOutput output;
};

testing::RenderedStereoPair wallAt(double disparityPixels) {
    testing::ScenePlane plane;
    plane.c = disparityPixels;
    plane.region = cv::Rect(0, 0, 160, 120);
    plane.texture = "fruits.jpg";
    return testing::renderStereoPair(160, 120, {plane});
}

cv::Mat extendedView(const cv::Mat& view, int e) {
    cv::Mat out = cv::Mat::zeros(view.rows, view.cols + e, CV_8UC1);
    view.copyTo(out(cv::Rect(e, 0, view.cols, view.rows)));
    return out;
}

// Cleaning 6: close main disparity (beyond 500 mm's, in a large enough region with the block
// matcher) keeps its value at confidence 5; a close filtered disparity of some confidence keeps the
// main value at confidence 2; everything else follows the filter of the second matcher's disparity.
TEST(SparseDepthCleaningTest, SecondMatcherCleaningMarksCloseRangeAndFollowsTheFilterElsewhere) {
    const testing::RenderedStereoPair wall = wallAt(30);  // 427 mm: nearer than 500
    const int w = 160, h = 120;
    for (auto algo : {O::InitialDepthBm, O::InitialDepthSgbm}) {
        O o;
        o.initialDepthAlgo = algo;
        o.sparseDepthCleaningAlgo = O::CleaningWlsSecondBm;
        ViewsRun k(wall, o);
        DepthPipelineState& s = k.state();
        s.disparity.allocate(w, h);
        cv::Mat d = matOf(s.disparity);
        d.setTo(-16);
        d(cv::Rect(20, 20, 40, 30)).setTo(600);   // 1,200 pixels beyond the close threshold
        d(cv::Rect(100, 60, 10, 10)).setTo(600);  // 100: too small a region for the block matcher
        d(cv::Rect(20, 70, 60, 30)).setTo(100);   // matched, but farther than 500 mm
        const cv::Mat main = d.clone();
        s.cleanSparseDepth(k.input);

        const int e = o.sgbmNumDisparities - o.sgbmLeftMargin;
        const cv::Mat extLeft = extendedView(wall.left, e), extRight = extendedView(wall.right, e);
        cv::Mat second = cv::Mat::zeros(h, w + e, CV_16SC1), c8, fd;
        s.bmCleaning6->compute(extLeft, extRight, second);
        wlsChainsByHand(s, extLeft, extRight, second, w, h, 1, c8, fd);
        cv::Mat positive, labels, stats, centroids;
        main.convertTo(positive, CV_8U);
        cv::connectedComponentsWithStats(positive, labels, stats, centroids, 8, CV_32S);
        const int t = int(kFocal * kBaselineMm * 16.0f / 500.0f);
        int closeMarked = 0, filteredClose = 0, followed = 0;
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) {
                const int16_t m = main.at<int16_t>(r, c), f = fd.at<int16_t>(r, c);
                bool close = m > t;
                if (close && algo == O::InitialDepthBm)
                    close =
                        stats.at<int32_t>(labels.at<int32_t>(r, c), cv::CC_STAT_AREA) > o.minComponentArea;
                if (close) {
                    ASSERT_EQ(s.leftConfidence.row(r)[c], 5.0f) << r << "," << c;
                    ASSERT_EQ(s.disparity.row(r)[c], m);
                    ++closeMarked;
                } else if (f > 0 && f > t && c8.at<uint8_t>(r, c) > 1) {
                    ASSERT_EQ(s.leftConfidence.row(r)[c], 2.0f) << r << "," << c;
                    ASSERT_EQ(s.disparity.row(r)[c], m);
                    ++filteredClose;
                } else {
                    expectWlsRule(s, c8, fd, r, c);
                    if (HasFatalFailure()) return;
                    ++followed;
                }
            }
        EXPECT_EQ(closeMarked, algo == O::InitialDepthBm ? 1200 : 1300) << algo;
        EXPECT_GT(filteredClose, w * h / 4) << algo;
        EXPECT_GT(followed, 0) << algo;
    }
}

// Cleanings 7 and 8: in the lower three fifths, the close-range disparity where it is nearer than
// 1.5 m, at confidence 20; elsewhere the WLS rule. With the block matcher, cleaning 8 gives the
// filter's border confidence 0, and filter 0 then clears every pixel of confidence below 1/255.
TEST(SparseDepthCleaningTest, CloseRangeCleaningsTakeTheCloseDisparityOnlyLowDown) {
    const testing::RenderedStereoPair wall = wallAt(20);  // 640 mm: nearer than 1.5 m
    const int w = 160, h = 120;
    struct Case {
        O::InitialDepthAlgo matcher;
        O::SparseDepthCleaningAlgo cleaning;
        uint8_t border;
    };
    for (const Case& cs : {Case{O::InitialDepthSgbm, O::CleaningWlsCloseDepth, 1},
                           Case{O::InitialDepthBm, O::CleaningWlsCloseDepthSlow, 0}}) {
        O o;
        o.initialDepthAlgo = cs.matcher;
        o.sparseDepthCleaningAlgo = cs.cleaning;
        o.postprocessingFilter = O::FilterNone;
        ViewsRun k(wall, o);
        DepthPipelineState& s = k.state();
        // The first run leaves a close-range estimate for the second, at the same pose.
        k.input.timestamp = 1.0;
        s.run(k.input, k.output, nullptr);
        s.waitForCloseDepth();
        k.input.timestamp = 1.1;
        ASSERT_EQ(s.run(k.input, k.output, nullptr), DepthProduced) << cs.cleaning;

        cv::Mat c8, fd;
        wlsChainsByHand(s, s.extended.left, s.extended.right, s.extended.disparity, w, h, cs.border, c8, fd);
        const int t = int(kFocal * kBaselineMm * 16.0f / 1500.0f);
        const float lower = 2.0f * h / 5.0f;
        int close = 0, cleared = 0;
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) {
                const float confidence = s.leftConfidence.row(r)[c];
                if (confidence == 20.0f) {
                    ASSERT_GT(float(r), lower) << r << "," << c;
                    ASSERT_GT(s.disparity.row(r)[c], t);
                    ++close;
                } else {
                    expectWlsRule(s, c8, fd, r, c);
                    if (HasFatalFailure()) return;
                }
                const float sparse = s.leftSparseDepth.row(r)[c];
                if (cs.cleaning == O::CleaningWlsCloseDepthSlow) {
                    const bool kept = int(confidence * 255.0f) != 0;
                    ASSERT_EQ(k.outLeft.row(r)[c], kept ? sparse : 0.0f) << r << "," << c;
                    cleared += !kept && sparse > 0.0f;
                } else {
                    ASSERT_EQ(k.outLeft.row(r)[c], sparse) << r << "," << c;
                }
            }
        // Much of the lower wall is close; with border 0 the filter's border bands are cleared.
        EXPECT_GT(close, w * h / 10) << cs.cleaning;
        if (cs.cleaning == O::CleaningWlsCloseDepthSlow) {
            EXPECT_GT(cleared, 0);
        }
    }
}

}  // namespace
}  // namespace norvik
