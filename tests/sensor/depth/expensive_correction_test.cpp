#include "sensor/depth/expensive_correction.h"

#include <gtest/gtest.h>

#include <cmath>

#include "sensor/depth/shift_to_depth.h"

namespace kv {
namespace {

SensorDepthFrameMetadata header(float k1) {
    SensorDepthFrameMetadata h;
    // fx = 90 / 0.078 on the 1280-wide grid, so the geometry's pixel size is the model's.
    h.sensorIntrinsics = VL::Intrinsics(640, 480, 576.923f, 576.923f, 320, 240, k1, 0, 0, 0, 0);
    h.depthParameters[0] = 6.5f;
    h.depthParameters[1] = 90.0f;
    h.depthParameters[2] = 0.078f;
    h.depthFormatCode = 1;
    h.depthUnitValue = 0.0f;
    return h;
}

TEST(ExpensiveCorrection, GridOfTheDefaultModel) {
    DepthContext* context = DepthContextPool::instance().get(header(-0.05f), true);
    ASSERT_NE(context, nullptr);
    const RefinementData& data = *context->refinement;
    EXPECT_EQ(data.cells, 34);
    EXPECT_EQ(data.grid.size(), 41u * 31u * 35u);
    EXPECT_EQ(data.shiftMin, 345);
    EXPECT_LT(data.shiftMin, data.shiftMax);
    EXPECT_EQ(data.radiusA.size(), static_cast<std::size_t>(data.shiftMax - data.shiftMin + 1));
    EXPECT_NEAR(data.radiusA.front(), 151.0f * 151.0f, 1.0f);
}

TEST(ExpensiveCorrection, WithoutDistortionRefinedShiftsAreTheMeasuredOnes) {
    DepthContext* context = DepthContextPool::instance().get(header(0.0f), true);
    ASSERT_NE(context, nullptr);
    DepthSensorGeometry& g = context->refinement->geometry;
    for (float measured : {400.0f, 700.0f, 1000.0f}) {
        bool outside = true;
        const float refined = refineShift(g, measured, 320.0f, 240.0f, 2.0f, outside);
        EXPECT_FALSE(outside);
        EXPECT_NEAR(refined, measured, 0.1f);
    }
    // The frame's depth follows the geometry's closed formula.
    std::vector<std::uint16_t> samples(640 * 480, 700);
    samples[0] = 2047;
    samples[5] = 1130;  // beyond the last grid layer
    Image<float, DepthImageInfo> depth, shift;
    const SensorDepthFrameMetadata h = header(0.0f);
    depthFromShiftRefined(context, h, depth, shift, samples.data(), 640, 480, 640, 0, 0, 1, 0);
    const float* d = depth.row(240);
    const float* s = shift.row(240);
    EXPECT_NEAR(s[320], 700.0f, 0.1f);
    EXPECT_NEAR(d[320], g.A / (s[320] + g.B) + g.offset, 1e-3);
    EXPECT_NEAR(d[320], 300000.0 / (1134.8334 - 700.0), 0.5);
    EXPECT_TRUE(std::isnan(depth.row(0)[0]));
    EXPECT_TRUE(std::isnan(depth.row(0)[5]));
    auto mask = std::static_pointer_cast<Image<std::uint8_t, NoImageInfo>>(depth.info.attachment);
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->row(240)[320], 0xFF);
}

TEST(ExpensiveCorrection, CornersAtCloseRangeAreOutsideTheReliableField) {
    DepthContext* context = DepthContextPool::instance().get(header(-0.05f), true);
    std::vector<std::uint16_t> samples(640 * 480, 450);
    Image<float, DepthImageInfo> depth, shift;
    depthFromShiftRefined(context, header(-0.05f), depth, shift, samples.data(), 640, 480, 640, 0, 0, 1, 0);
    auto mask = std::static_pointer_cast<Image<std::uint8_t, NoImageInfo>>(depth.info.attachment);
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->row(240)[330], 0xFF);
    EXPECT_EQ(mask->row(20)[20], 0);
    EXPECT_EQ(mask->row(460)[620], 0);
}

TEST(ExpensiveCorrection, FramesTallerThanTheGridGetNoDepth) {
    DepthContext* context = DepthContextPool::instance().get(header(-0.05f), true);
    const int w = 640, h = 640;
    std::vector<std::uint16_t> samples(static_cast<std::size_t>(w) * h, 700);
    Image<float, DepthImageInfo> depth, shift;
    depthFromShiftRefined(context, header(-0.05f), depth, shift, samples.data(), w, h, w, 0, 0, 1, 0);
    ASSERT_EQ(depth.height, h);
    for (int i : {0, 300, 639}) EXPECT_TRUE(std::isnan(depth.row(i)[320])) << i;
}

}  // namespace
}  // namespace kv
