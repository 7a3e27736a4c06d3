/*
 * Checks the way from packed 16-bit disparity samples to depth in stages: the lookup table that
 * unpacks a sample, the factor chosen from the frame width, the stereo formula, and the whole
 * image conversion with speckle filtering. NaN stands for "no value" at every stage, so a sample
 * rejected by the table stays without depth. The expected depths are computed here from the same
 * header values that are handed to the converter.
 */
#include "sensor/depth/disparity_to_depth.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kv {
namespace {

TEST(DisparityLookupTable, DecodesPackedSamples) {
    const auto table = disparityLookupTable(0.5f);
    const auto all = disparityLookupTable(0.0f);
    // The upper twelve bits count sixteenths: 0x123 is 291, and 291 / 16 = 18.1875. Sixteenths are
    // exact in a float, so equality can be tested directly.
    EXPECT_EQ(all[0x1234], 18.1875f);
    EXPECT_TRUE(std::isnan(table[0x1234]));  // confidence 4 is below 7
    EXPECT_EQ(table[0x1237], 18.1875f);
    EXPECT_EQ(table[0x1238], 18.1875f);
    EXPECT_TRUE(std::isnan(table[0x1236]));
    // Confidence 8 passes here, so the disparity itself is out of range: 0x017 gives 1.4375 and
    // 0xF07 gives 240.4375, while 2.4375 and 239.9375 below are accepted.
    EXPECT_TRUE(std::isnan(table[0x0178]));
    EXPECT_TRUE(std::isnan(table[0xF078]));
    EXPECT_EQ(table[0x0278], 2.4375f);
    EXPECT_EQ(table[0xEFFF], 239.9375f);
    EXPECT_TRUE(std::isnan(table[kInvalidDisparity]));
}

TEST(DisparityToDepth, ResolutionFactorOfTheNearestWidth) {
    const struct {
        // 480 and 960 lie midway between two known widths and take the smaller one, hence factors
        // 4 and 2. 161 is the narrowest width accepted.
        int width;
        float factor;
    } cases[] = {{640, 2}, {1280, 1}, {320, 4}, {161, 4}, {480, 4}, {960, 2}, {5000, 1}};
    for (const auto& c : cases) EXPECT_EQ(resolutionFactorForWidth(c.width), c.factor) << c.width;
    for (int width : {0, 100, 159, 160, -5})
        EXPECT_TRUE(std::isnan(resolutionFactorForWidth(width))) << width;
}

DisparityFrameHeader stereoHeader() {
    DisparityFrameHeader h;
    h.stereoParameters[1] = 60.0f;  // baseline, millimetres
    h.stereoParameters[3] = 0.25f;  // additive disparity offset
    h.intrinsicsB = VL::Intrinsics(320, 240, 200, 200, 160, 120, 0, 0, 0, 0, 0);
    h.intrinsicsC = VL::Intrinsics(320, 240, 210, 210, 150, 120, 0, 0, 0, 0, 0);
    h.disparityOffset = 0.5f;
    h.disparityBias = -0.125f;
    return h;
}

TEST(DisparityToDepth, FollowsTheStereoFormula) {
    const DisparityFrameHeader h = stereoHeader();
    const auto table = disparityLookupTable(0.5f);
    const int w = 640, height = 2;
    std::vector<std::uint16_t> samples(w * height, 0x2A5F);
    samples[3] = kInvalidDisparity;
    samples[4] = 0x2A50;  // confidence 0
    std::vector<float> depth(samples.size());
    depthFromDisparitySamples(samples.data(), w, height, w, h, table.data(), false, depth.data(), w);
    const float phi = 2.0f, m = phi * 200.0f, l = phi * 210.0f;
    // 0x2A5 is 677 sixteenths, or 42.3125; with the three offsets delta is 42.9375. The focal
    // lengths double from 320 to 640 columns, giving m = 400 and l = 420.
    const float delta = 0.5f - 0.125f + 0.25f + (42.0f + 5 * 0.0625f);
    for (int j : {0, 100, 639}) {
        const float z = (m * 60.0f * l) / ((static_cast<float>(j) - 150.0f / phi) * (l - m) + delta * l);
        // Reads the second row, which also covers the row stepping. The comparison is exact, so
        // regrouping the float operations on either side can break it.
        EXPECT_EQ(depth[w + j], z) << j;
    }
    EXPECT_TRUE(std::isnan(depth[3]));
    EXPECT_TRUE(std::isnan(depth[4]));
    // Focal overrides replace both focal lengths when both are known.
    DisparityFrameHeader overridden = h;
    overridden.focalB = 390.0f;
    overridden.focalC = 410.0f;
    depthFromDisparitySamples(samples.data(), w, height, w, overridden, table.data(), true, depth.data(), w);
    // The overrides enter unscaled, as 390 and 410, so l - m is 20 here too.
    EXPECT_EQ(depth[0], (390.0f * 60.0f * 410.0f) / ((0.0f - 75.0f) * 20.0f + delta * 410.0f));
}

TEST(DisparityToDepth, NegativeOffsetsAndNarrowFramesGiveNoDepth) {
    const auto table = disparityLookupTable(0.5f);
    DisparityFrameHeader h = stereoHeader();
    // 42.3125 + 0.5 + 0.25 - 100 is -56.9375, and a negative total disparity has no depth.
    h.disparityBias = -100.0f;
    std::vector<std::uint16_t> samples(640, 0x2A5F);
    std::vector<float> depth(640);
    depthFromDisparitySamples(samples.data(), 640, 1, 640, h, table.data(), false, depth.data(), 640);
    for (float d : depth) EXPECT_TRUE(std::isnan(d));
    // Restores the bias, which leaves the width of 100, for which there is no resolution factor,
    // as the reason for the NaNs.
    h = stereoHeader();
    depthFromDisparitySamples(samples.data(), 100, 1, 100, h, table.data(), false, depth.data(), 100);
    for (int j = 0; j < 100; ++j) EXPECT_TRUE(std::isnan(depth[j]));
}

TEST(DecodePackedDisparityImage, FiltersACopyAndConverts) {
    const DisparityFrameHeader h = stereoHeader();
    Image<std::uint16_t, NoImageInfo> samples;
    samples.allocate(320, 4);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 320; ++j) samples.row(i)[j] = 0x2A5F;
    // 0x605 is 96.3125 against 42.3125 around it, with full confidence. The table accepts it, so
    // the NaN below can only come from the speckle filter.
    samples.row(2)[100] = 0x605F;  // an isolated pixel far from its neighbours
    Image<float, NoImageInfo> out;
    decodePackedDisparityImage(samples, h, out, 3);
    ASSERT_EQ(out.width, 320);
    ASSERT_EQ(out.height, 4);
    EXPECT_EQ(samples.row(2)[100], 0x605F) << "the caller's samples are not touched";
    EXPECT_TRUE(std::isnan(out.row(2)[100]));
    EXPECT_FALSE(std::isnan(out.row(2)[101]));
}

}  // namespace
}  // namespace kv
