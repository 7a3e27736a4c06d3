#include "passthrough/pipeline/disparity_to_depth.h"

#include <gtest/gtest.h>

#include <cmath>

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

}  // namespace
}  // namespace norvik
