/*
 * Pins the memory layout of the depth frame metadata and the arithmetic that turns model distances
 * into shift-to-depth coefficients. The layout tests copy the struct out as raw bytes and check
 * fixed offsets, so moving, resizing or re-defaulting a field shows up as a mismatch. The header
 * test cuts the leading bytes off one struct and exports them into a fresh one. The tests share no
 * state.
 */
#include "sensor/frames/sensor_depth_frame_metadata.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "golden_bytes.h"

namespace {

using kv::SensorDepthFrameMetadata;

TEST(SensorDepthFrameMetadata, DefaultBytes) {
    kv::testing::GoldenBytes g(608);
    g.unknownIntrinsics(0).nanDouble(48).nanDouble(56);
    // Shift-to-depth block.
    g.nanDouble(64).put<std::int32_t>(72, 2147483647).nanFloats(76, 1).nanDouble(80);
    g.put<std::int64_t>(88, -1).put<std::int32_t>(96, -1).put<std::int64_t>(104, -1).put<std::int32_t>(112,
                                                                                                       -1);
    g.nanDouble(120).nanDouble(128);
    g.put<std::int32_t>(136, -1).put<std::int32_t>(140, -1).nanFloats(148, 7).nanFloats(176, 3);
    g.nanFloats(192, 2).nanFloats(200, 1).put<std::int16_t>(204, -1);
    g.unknownIntrinsics(216).unknownIntrinsics(260).put<std::uint8_t>(304, 255);
    g.nanDouble(312).nanDouble(320).nanDouble(328).put<std::int64_t>(336, -1);
    // An entry is one flag byte plus seven floats, 29 bytes without padding, so the floats start
    // at odd places such as 345 and 374. Nine entries end at 344 + 9 * 29 = 605, and the struct is
    // rounded up to 608.
    for (int i = 0; i < 9; ++i) g.nanFloats(344 + 29 * i + 1, 7);

    const SensorDepthFrameMetadata m;
    std::uint8_t bytes[608];
    std::memcpy(bytes, &m, sizeof bytes);
    for (std::size_t i = 0; i < 608; ++i) ASSERT_EQ(bytes[i], g.bytes[i]) << "offset " << i;
    // Little-endian 0xFFC00000, a quiet NaN with the sign bit set. isnan would accept other NaNs,
    // so the exact pattern needs a byte comparison.
    const std::uint8_t nan[4] = {0x00, 0x00, 0xC0, 0xFF};
    EXPECT_EQ(std::memcmp(bytes + 8, nan, 4), 0);
}

TEST(SensorDepthFrameMetadata, ExtrinsicsEntriesArePacked29Bytes) {
    SensorDepthFrameMetadata m;
    m.extrinsicsEntries[2].registered = 1;
    m.extrinsicsEntries[2].setValues(kv::ExtrinsicsValues{1, 2, 3, 4, 5, 6, 7});
    std::uint8_t bytes[608];
    std::memcpy(bytes, &m, sizeof bytes);
    // Entry 2 starts at 402 and its floats at 403, not a multiple of four, hence memcpy below
    // instead of a float pointer.
    const std::size_t at = 344 + 2 * 29;
    EXPECT_EQ(bytes[at], 1);
    float v[7];
    std::memcpy(v, bytes + at + 1, sizeof v);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(v[i], i + 1.0f);
    EXPECT_EQ(m.extrinsicsEntries[2].values().qw, 7);
}

TEST(ShiftToDepthCoefficients, FromTheModelDistances) {
    const float params[3] = {7.5f, 75.0f, 0.1f};
    kv::ShiftToDepthCoefficients c;
    kv::computeShiftToDepthCoefficients(c, params, 1, 12.5);
    // a = -40 * 7.5 * 75 / 0.1 and b = -800 - 4 * 7.5 / 0.1 - 1.5. The tolerances absorb 0.1f not
    // being exactly 0.1.
    EXPECT_NEAR(c.a, -225000.0, 0.01);
    EXPECT_NEAR(c.b, -1101.5, 1e-4);
    EXPECT_EQ(c.c, 12.5);
    EXPECT_NEAR(c.d, 225000.0f, 0.02f);
    EXPECT_EQ(c.emitterDistance, 7.5f);
    EXPECT_EQ(c.referencePixelSize, 0.1f);
    EXPECT_EQ(c.pixelSizeFactor, 1);

    // Factor 2 halves a and the first two terms of b, but the 1.5 stays whole.
    kv::computeShiftToDepthCoefficients(c, params, 2, 0);
    EXPECT_NEAR(c.a, -112500.0, 0.01);
    EXPECT_NEAR(c.b, -400.0 - 150.0 - 1.5, 1e-4);
}

TEST(ShiftToDepthCoefficients, WithoutAUsableDivisorTheCoefficientsAreUnknown) {
    const float params[3] = {7.5f, 75.0f, 0.1f};
    const float zeroPixel[3] = {7.5f, 75.0f, 0.0f};
    struct Case {
        const float* params;
        int n;
    } cases[] = {{params, 0}, {params, -1}, {zeroPixel, 1}};
    for (const Case& k : cases) {
        kv::ShiftToDepthCoefficients c;
        kv::computeShiftToDepthCoefficients(c, k.params, k.n, 3.0);
        EXPECT_TRUE(std::isnan(c.a) && std::isnan(c.b) && std::isnan(c.c) && std::isnan(c.d)) << k.n;
        // The factor is stored even when it is unusable, while c turns NaN instead of taking the
        // 3.0 passed in.
        EXPECT_EQ(c.pixelSizeFactor, k.n);
    }
}

}  // namespace

namespace {

TEST(SensorDepthFrameMetadata, DepthSensorHeaderExport) {
    kv::SensorDepthFrameMetadata source;
    source.sensorIntrinsics = VL::Intrinsics(640, 480, 570, 570, 320, 240, 0, 0, 0, 0, 0);
    source.sensorTimestamp = 3.5;
    source.sensorExposureDuration = 0.01;
    source.registered = 1;
    source.registrationExtrinsics = kv::ExtrinsicsValues{0.025f, 0, 0, 0, 0, 0, 1};
    source.reserved208 = 77;
    source.sensorKind = 2;  // beyond the header: not exported
    std::uint8_t header[kv::kDepthSensorHeaderSize];
    // The header shares its layout with the start of the metadata struct, so a truncated copy
    // serves as one.
    std::memcpy(header, &source, sizeof header);

    kv::SensorDepthFrameMetadata m;
    kv::exportDepthSensorHeader(m, header);
    EXPECT_EQ(m.reserved208, 77);
    EXPECT_EQ(m.depthIntrinsics.width, 640);
    EXPECT_EQ(m.depthIntrinsics.fx, 570);
    EXPECT_EQ(m.timestamp, 3.5);
    EXPECT_EQ(m.exposureDuration, 0.01);
    // The header's single registration lands in entry 0; entry 1 keeps its NaN default.
    EXPECT_EQ(m.extrinsicsEntries[0].registered, 1);
    EXPECT_EQ(m.extrinsicsEntries[0].tx, 0.025f);
    EXPECT_EQ(m.sensorKind, 255);
    EXPECT_TRUE(std::isnan(m.extrinsicsEntries[1].tx));
}

}  // namespace
