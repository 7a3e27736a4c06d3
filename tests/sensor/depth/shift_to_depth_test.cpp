/*
 * Covers the conversion of raw shifts to depth by table, and the pool that shares one context per
 * sensor model. The header's parameters make a model, the model gives a 2048-entry table, and
 * samples are looked up in it, with NaN wherever there is no depth. The pool is one object for the
 * whole process and keeps what earlier tests added, so its tests compare sizes before and after
 * and use image sizes of their own.
 */
#include "sensor/depth/shift_to_depth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace kv {
namespace {

// The image size is a parameter so that a test can obtain a model that is not in the pool yet.
SensorDepthFrameMetadata defaultModelHeader(int width = 8, int height = 4) {
    SensorDepthFrameMetadata h;
    h.sensorIntrinsics = VL::Intrinsics(width, height, 570, 570, width / 2.0f, height / 2.0f, 0, 0, 0, 0, 0);
    h.depthParameters[0] = 6.5f;
    h.depthParameters[1] = 90.0f;
    h.depthParameters[2] = 0.078f;
    h.depthFormatCode = 1;
    h.depthUnitValue = 0.0f;
    return h;
}

TEST(ShiftToDepth, DefaultTableMatchesTheClosedForm) {
    DepthContext context;
    buildShiftTables(context);
    const auto& t = context.table;
    ASSERT_EQ(t.size(), 2048u);
    // Valid shifts run from 2 to 1104. The formula would give about 10055.8 for 1105, but the
    // table holds no depth there.
    for (int s : {0, 1, 1105, 1500, 2047}) EXPECT_TRUE(std::isnan(t[s])) << s;
    EXPECT_NEAR(t[400], 408.26, 0.01);
    EXPECT_NEAR(t[1104], 9729.73, 0.01);
    // The tolerance is relative because depth grows steeply with shift: from about 264.8 at shift
    // 2 to 9729.7 at 1104.
    for (int s = 2; s <= 1104; ++s) EXPECT_NEAR(t[s], 300000.0 / (1134.8334 - s), 1e-4 * t[s]) << s;
}

TEST(ShiftToDepth, MakeConfigTruncatesTheReferenceDistance) {
    const ShiftToDepthConfig c = makeShiftToDepthConfig(7.5, 75.9, 0.1);
    EXPECT_EQ(c.referenceDistance, 75);
    EXPECT_EQ(c.emitterDistance, 7.5);
    // 75 * 10 * 7.5 / 0.025 is 225000. The default model's 90, 6.5 and 0.078 give 300000 in the
    // same way, the numerator used throughout these tests.
    EXPECT_DOUBLE_EQ(c.disparityConstant, 75 * 10 * 7.5 / (0.1 * 0.25));
    EXPECT_EQ(c.maxShiftValue, 2048);
    EXPECT_TRUE(std::isnan(c.reservedFloat));
}

TEST(DepthContextPool, SharesContextsPerModelAndRefusesUnknownModels) {
    auto& pool = DepthContextPool::instance();
    const std::size_t before = pool.size();
    SensorDepthFrameMetadata h = defaultModelHeader(12, 6);
    DepthContext* first = pool.get(h, false);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(pool.get(h, false), first);
    // A fractional reference distance is stored truncated and found again.
    SensorDepthFrameMetadata fractional = h;
    fractional.depthParameters[1] = 90.4f;
    DepthContext* truncated = pool.get(fractional, false);
    EXPECT_EQ(pool.get(fractional, false), truncated);
    // The lookup has to compare the truncated distance, 90 here. Comparing 90.4 with the stored 90
    // would miss each time and add another context per call.
    EXPECT_EQ(truncated, first);
    SensorDepthFrameMetadata offset = h;
    offset.depthUnitValue = 5.0f;
    EXPECT_NE(pool.get(offset, false), first);
    const std::size_t after = pool.size();
    // Two new contexts: one for h, one for the changed depthUnitValue. The fractional distance
    // added none.
    EXPECT_EQ(after, before + 2);
    for (auto poison : {&SensorDepthFrameMetadata::depthUnitValue}) {
        SensorDepthFrameMetadata bad = h;
        bad.*poison = unknownFloat();
        EXPECT_EQ(pool.get(bad, false), nullptr);
    }
    for (int i = 0; i < 3; ++i) {
        SensorDepthFrameMetadata bad = h;
        bad.depthParameters[i] = unknownFloat();
        EXPECT_EQ(pool.get(bad, false), nullptr);
    }
    SensorDepthFrameMetadata huge = h;
    // 1e20 does not fit a 64-bit integer, so it must be refused before the distance is truncated
    // to a whole number.
    huge.depthParameters[1] = 1e20f;
    EXPECT_EQ(pool.get(huge, false), nullptr);
    SensorDepthFrameMetadata noFactor = h;
    noFactor.depthFormatCode = 0;
    EXPECT_EQ(pool.get(noFactor, false), nullptr);
    // Refused models must leave no entry behind.
    EXPECT_EQ(pool.size(), after);
}

TEST(DepthContextPool, ConcurrentRequestsShareOneContext) {
    auto& pool = DepthContextPool::instance();
    SensorDepthFrameMetadata h = defaultModelHeader(24, 6);
    // A value no other test uses, so that the threads compete to create the context and do not
    // merely find it.
    h.depthUnitValue = 3.0f;
    const std::size_t before = pool.size();
    std::vector<DepthContext*> got(6);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < got.size(); ++t)
        threads.emplace_back([&, t] { got[t] = pool.get(h, false); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(pool.size(), before + 1);
    for (DepthContext* context : got) EXPECT_EQ(context, got[0]);
}

TEST(ShiftToDepth, ConvertsSamplesThroughTheTable) {
    const SensorDepthFrameMetadata h = defaultModelHeader();
    // 3000 and 65535 lie past the 2048 table entries, so the index has to be checked before the
    // lookup. 0, 2047 and 1105 are in the table but have no depth.
    const std::uint16_t samples[8] = {0, 2047, 400, 1104, 1105, 3000, 65535, 2};
    Image<float, DepthImageInfo> depth, shift;
    depthFromShiftSamples(h, samples, 8, 1, 8, h, depth, shift);
    const float* d = depth.row(0);
    const float* s = shift.row(0);
    for (int j : {0, 1, 4, 5, 6}) EXPECT_TRUE(std::isnan(d[j]) && std::isnan(s[j])) << j;
    EXPECT_NEAR(d[2], 408.26f, 0.01f);
    EXPECT_EQ(s[2], 400.0f);
    EXPECT_NEAR(d[3], 9729.73f, 0.01f);
    EXPECT_FALSE(std::isnan(d[7]));
    EXPECT_EQ(depth.info.depthParameters[1], 90.0f);
    EXPECT_EQ(depth.info.depthFormatCode, 1);
}

TEST(ShiftToDepth, PerColumnCorrectionShiftsEveryColumn) {
    SensorDepthFrameMetadata h = defaultModelHeader(640, 1);
    h.perColumnCorrectionFlag = 1;
    h.parameterPair[0] = 1.5f;   // intercept
    h.parameterPair[1] = 0.01f;  // slope
    std::vector<std::uint16_t> samples(640, 700);
    // A sample without a reading must stay without depth; the correction may not turn it into a
    // usable shift.
    samples[1] = 2047;
    Image<float, DepthImageInfo> depth, shift;
    depthFromShiftSamples(h, samples.data(), 640, 1, 640, h, depth, shift);
    for (int j : {0, 100, 639}) {
        // Column 0 becomes 703, column 100 becomes 705 and column 639 becomes 715.78. Depth must
        // follow the fractional shift, so rounding to the nearest table entry would miss the 0.05
        // tolerance.
        const float t = 700.0f + (static_cast<float>(j) * 0.01f + 1.5f) * 2.0f;
        EXPECT_EQ(shift.row(0)[j], t) << j;
        EXPECT_NEAR(depth.row(0)[j], 300000.0 / (1134.8334 - t), 0.05) << j;
    }
    EXPECT_TRUE(std::isnan(depth.row(0)[1]));
}

TEST(ShiftToDepth, UnusableModelGivesNoDepth) {
    SensorDepthFrameMetadata h = defaultModelHeader();
    h.depthParameters[0] = unknownFloat();
    // 400 has a depth of about 408.26 in the default model, so the NaNs come from the model. The
    // output is still allocated to the full width.
    const std::uint16_t samples[8] = {400, 400, 400, 400, 400, 400, 400, 400};
    Image<float, DepthImageInfo> depth, shift;
    depthFromShiftSamples(h, samples, 8, 1, 8, h, depth, shift);
    ASSERT_EQ(depth.width, 8);
    for (int j = 0; j < 8; ++j) EXPECT_TRUE(std::isnan(depth.row(0)[j]));
}

}  // namespace
}  // namespace kv
