#include "passthrough/pipeline/disparity_to_depth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace norvik {
namespace {

// f = 200 px, B = 64 mm: 12800 / pixels of disparity.
TEST(DisparityToDepth, ConvertsSixteenthsOfAPixelWithinTheRange) {
    struct Case {
        int16_t d16;
        float invalid;
        float expected;
    };
    const Case cases[] = {
        {256, 0, 800.0f},                    // 16 px
        {-16, 0, 0.0f},                      // no match
        {0, 0, 0.0f},                        // infinite
        {-16, 2000, 2000.0f},                // the invalid value of the filtering cleanings
        {0, 2000, 2000.0f},   {1, 0, 0.0f},  // 204800 mm is beyond the far limit
        {16384, 0, 0.0f},                    // 12.5 mm is nearer than the near limit
    };
    for (const Case& c : cases) {
        DisparityImage disparity;
        disparity.allocate(1, 1);
        disparity.row(0)[0] = c.d16;
        kv::Image<float, kv::NoImageInfo> depth;
        disparityToDepth(disparity, depth, nullptr, 140.0f, 100000.0f, 16.0f, 200.0f, 64.0f, c.invalid,
                         nullptr);
        ASSERT_EQ(depth.width, 1);
        EXPECT_EQ(depth.row(0)[0], c.expected) << c.d16;
    }
}

TEST(DisparityToDepth, TheRangeLimitsAreInsideAndZeroConfidenceClears) {
    DisparityImage disparity;
    disparity.allocate(3, 1);
    disparity.row(0)[0] = 1600;
    disparity.row(0)[1] = 16;
    disparity.row(0)[2] = 16;
    kv::Image<float, kv::NoImageInfo> confidence;
    confidence.allocate(3, 1);
    confidence.row(0)[0] = 1.0f;
    confidence.row(0)[1] = 0.5f;
    confidence.row(0)[2] = 0.0f;
    kv::Image<float, kv::NoImageInfo> depth;
    kv::Image<uint8_t, kv::NoImageInfo> validity;
    // f = 140, B = 100: d16 1600 gives exactly the near limit, 16 exactly the far one.
    disparityToDepth(disparity, depth, &confidence, 140.0f, 14000.0f, 16.0f, 140.0f, 100.0f, 7.0f, &validity);
    EXPECT_EQ(depth.row(0)[0], 140.0f);
    EXPECT_EQ(depth.row(0)[1], 14000.0f);
    EXPECT_EQ(depth.row(0)[2], 0.0f);
    EXPECT_EQ(validity.row(0)[0], 1);
    EXPECT_EQ(validity.row(0)[2], 0);
}

// Every 16-bit disparity, on rows of an odd width, against the formula pixel by pixel, bit for
// bit: the far and near limits, the signs of the scale (the right view converts with -16), an
// invalid value that is itself NaN, and confidences of 0, -0, NaN and others.
TEST(DisparityToDepth, EveryDisparityGivesTheFormulasBits) {
    struct Setting {
        float minDepth, maxDepth, scale, focal, baseline, invalid;
    };
    const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
    const Setting settings[] = {
        {140.0f, 100000.0f, 16.0f, 150.0f, 64.0f, 0.0f},
        {140.0f, 100000.0f, 16.0f, 150.0f, 64.0f, 2000.0f},
        {140.0f, 100000.0f, -16.0f, 150.0f, 64.0f, 0.0f},
        {-inf, inf, 16.0f, 200.0f, 64.0f, nan},
        {0.0f, inf, 16.0f, 0.0f, 64.0f, 7.0f},
    };
    const int w = 251, h = 262;  // 65,762 pixels: every value, then a few again
    DisparityImage disparity;
    disparity.allocate(w, h);
    kv::Image<float, kv::NoImageInfo> confidence;
    confidence.allocate(w, h);
    const float confidences[] = {1.0f, 0.0f, -0.0f, nan, 0.5f, 20.0f, 0.0f};
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            const int i = r * w + c;
            disparity.row(r)[c] = static_cast<int16_t>(i % 65536 - 32768);
            confidence.row(r)[c] = confidences[i % 7];
        }
    for (const Setting& s : settings)
        for (bool withConfidence : {false, true}) {
            kv::Image<float, kv::NoImageInfo> depth;
            kv::Image<uint8_t, kv::NoImageInfo> validity;
            disparityToDepth(disparity, depth, withConfidence ? &confidence : nullptr, s.minDepth, s.maxDepth,
                             s.scale, s.focal, s.baseline, s.invalid, &validity);
            const float numerator = s.focal * s.baseline * s.scale;
            for (int r = 0; r < h; ++r)
                for (int c = 0; c < w; ++c) {
                    float expected = numerator / static_cast<float>(disparity.row(r)[c]);
                    if (!(expected >= s.minDepth && expected <= s.maxDepth)) expected = s.invalid;
                    if (withConfidence && confidence.row(r)[c] == 0.0f) expected = 0.0f;
                    ASSERT_EQ(std::memcmp(&expected, &depth.row(r)[c], 4), 0)
                        << disparity.row(r)[c] << " gives " << depth.row(r)[c] << ", not " << expected;
                    ASSERT_EQ(validity.row(r)[c], expected == 0.0f ? 0 : 1) << disparity.row(r)[c];
                }
        }
}

}  // namespace
}  // namespace norvik
