/*
 * Exercises the public VL::DepthFrame through data placed behind it with that()->setData. Depth is
 * stored in millimetres, and metres, 16-bit values and colours are derived from the stored images
 * on request. Copies of a frame share both the data and the conversions, so a correction made
 * through one copy has to show in the others. The tests also cover the answers of a frame without
 * data, point unprojection, camera poses and registration.
 */
#include "VL/DepthFrame.h"

#include <gtest/gtest.h>

#include <cmath>

#include "sensor/frames/color_frame_that.h"
#include "sensor/frames/depth_frame_that.h"
#include "sensor/frames/depth_sensor_frame.h"

namespace kv {
namespace {

// A valid frame of a 4 x 2 depth camera whose depth and raw values are given.
VL::DepthFrame frameWithImages(const std::vector<float>& depth, const std::vector<float>& raw) {
    // Each list may hold at most the 8 values of the 4 x 2 image, since the copies below are not
    // bounded. A shorter or empty list leaves the remaining samples as allocate made them.
    auto data = std::make_shared<DepthFrameData>();
    SensorDepthFrameMetadata& m = data->metadata;
    m.depthIntrinsics = VL::Intrinsics(4, 2, 100, 120, 2, 1, 0, 0, 0, 0, 0);
    m.sensorKind = 1;
    data->depthImage.allocate(4, 2);
    std::copy(depth.begin(), depth.end(), reinterpret_cast<float*>(data->depthImage.pixels.data));
    data->rawValueImage.allocate(4, 2);
    std::copy(raw.begin(), raw.end(), reinterpret_cast<float*>(data->rawValueImage.pixels.data));
    VL::DepthFrame frame;
    frame.that()->setData(data);
    return frame;
}

TEST(DepthFrame, DefaultFrameHasNothing) {
    const VL::DepthFrame frame;
    EXPECT_FALSE(frame.isValid());
    // Without data the width is -1, although the intrinsics returned below report 0.
    EXPECT_EQ(frame.width(), -1);
    EXPECT_TRUE(std::isnan(frame.timestamp()));
    EXPECT_EQ(frame.depthInMeters(), nullptr);
    EXPECT_EQ(frame.depthInMillimeters(), nullptr);
    EXPECT_EQ(frame.convertDepthToRgba(), nullptr);
    for (int i = 0; i < 16; ++i) EXPECT_TRUE(std::isnan(frame.glProjectionMatrix().data()[i]));
    EXPECT_TRUE(std::isnan(frame.visibleCameraPoseInDepthCoordinateFrame().data()[0]));
    EXPECT_TRUE(std::isnan(frame(0, 0)));
    EXPECT_FALSE(frame.isRegisteredTo(VL::ColorFrame()));
    EXPECT_EQ(frame.intrinsics().width, 0);
}

TEST(DepthFrame, MetresAndSixteenBitMillimetres) {
    const float nan = unknownFloat();
    const VL::DepthFrame frame = frameWithImages({1234.7f, nan, 0, -5, 70000.0f, 1e30f, 65535.9f, 1}, {});
    ASSERT_TRUE(frame.isValid());
    const float* metres = frame.depthInMeters();
    EXPECT_EQ(metres[0], 1234.7f * 0.001f);
    EXPECT_TRUE(std::isnan(metres[1]));
    EXPECT_EQ(frame.depthInMeters(), metres) << "kept";
    const std::uint16_t* mm = frame.convertDepthToUShortInMillimeters();
    // Fractions are cut off, not rounded: 1234.7 gives 1234 and 65535.9 gives 65535. NaN, negative
    // values and 1e30 give 0, but 70000 keeps its low 16 bits, 70000 - 65536 = 4464, and is not
    // clamped.
    const std::uint16_t expected[8] = {1234, 0, 0, 0, 70000 & 0xFFFF, 0, 65535, 1};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(mm[i], expected[i]) << i;
    const VL::DepthFrame copy(frame);
    EXPECT_EQ(copy.depthInMeters(), metres) << "copies share the conversions";
    // The arguments are column, then row: column 4 is outside the width of 4, and (3, 1) is sample
    // 1 * 4 + 3 = 7, the last one.
    EXPECT_TRUE(std::isnan(frame(4, 0)));
    EXPECT_EQ(frame(0, 0), 1234.7f);
    EXPECT_EQ(frame(3, 1), 1.0f);
}

TEST(DepthFrame, ColourPictureOfTheRawValues) {
    const VL::DepthFrame frame =
        frameWithImages(std::vector<float>(8, 1000), {0, 2047, 3000, 1024, unknownFloat(), 1e20f, 1, 2048});
    const std::uint8_t* rgba = frame.convertDepthToRgba();
    ASSERT_NE(rgba, nullptr);
    // These pixels hold 0, 2047, 3000, NaN, 1e20 and 2048, which all give four zero bytes, alpha
    // included. Only pixels 3 and 6, with raw values 1024 and 1, get a colour; their bytes start
    // at 12 and 24.
    for (int p : {0, 1, 2, 4, 5, 7})
        for (int c = 0; c < 4; ++c) EXPECT_EQ(rgba[4 * p + c], 0) << p;
    const std::uint8_t expected[4] = {0, 127, 255, 255};
    for (int c = 0; c < 4; ++c) EXPECT_EQ(rgba[12 + c], expected[c]);
    // table[1] is 0: k = 0, u = 0.
    const std::uint8_t low[4] = {255, 255, 255, 255};
    for (int c = 0; c < 4; ++c) EXPECT_EQ(rgba[24 + c], low[c]);
}

TEST(DepthFrame, PointsPosesAndRegistration) {
    const VL::DepthFrame frame = frameWithImages({1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000}, {});
    // cx = 2, cy = 1 lie on a pixel corner: pixel (1, 2) has its centre half a pixel beyond.
    const VL::Vector3<float> p = frame.unprojectPoint(1, 2);
    // Here the arguments are row, then column, the reverse of frame(x, y). Column 2 gives x = (2.5
    // - 2) * 1000 / 100 = 5, and row 1 gives y = (1.5 - 1) * 1000 / 120, about 4.17. Row 2 is
    // outside the height of 2, hence the NaN below.
    EXPECT_FLOAT_EQ(p.x, 0.5f * 1000 / 100);
    EXPECT_FLOAT_EQ(p.y, 0.5f * 1000 / 120);
    EXPECT_EQ(p.z, 1000.0f);
    EXPECT_TRUE(std::isnan(frame.unprojectPoint(2, 0).x));

    SensorDepthFrameMetadata& m = frame.that()->data->metadata;
    // The first three values are the translation, which lands in column 3 of the pose; the other
    // four describe no rotation, so the diagonal stays 1.
    m.extrinsicsEntries[1].setValues(ExtrinsicsValues{0.1f, 0.2f, 0.3f, 0, 0, 0, 1});
    const VL::Matrix4 pose = frame.visibleCameraPoseInDepthCoordinateFrame();
    EXPECT_FLOAT_EQ(pose.atRowCol(0, 3), 0.1f);
    EXPECT_FLOAT_EQ(pose.atRowCol(2, 3), 0.3f);
    EXPECT_FLOAT_EQ(pose.atRowCol(0, 0), 1.0f);
    EXPECT_EQ(pose.atRowCol(3, 3), 1.0f);

    m.extrinsicsEntries[0].registered = 1;
    VL::ColorFrame color;
    // Marking entry 0 as registered is not enough: the colour frame must also carry a matching
    // camera-model code, and a fresh one does not until it is set to 0 below.
    EXPECT_FALSE(frame.isRegisteredTo(color)) << "camera-model code 255";
    color.that()->data->info.cameraModelCode = 0;
    EXPECT_TRUE(frame.isRegisteredTo(color));
}

TEST(DepthFrame, ExpensiveCorrectionReplacesDepthAndItsConversions) {
    auto data = std::make_shared<DepthFrameData>();
    SensorDepthFrameMetadata& m = data->metadata;
    // A non-zero distortion term and the same camera for sensor and depth, so the correction works
    // on a distorted image.
    m.sensorIntrinsics = m.depthIntrinsics =
        VL::Intrinsics(640, 480, 576.923f, 576.923f, 320, 240, -0.05f, 0, 0, 0, 0);
    m.depthParameters[0] = 6.5f;
    m.depthParameters[1] = 90.0f;
    m.depthParameters[2] = 0.078f;
    m.depthFormatCode = 1;
    m.depthUnitValue = 0.0f;
    m.sensorKind = 0;
    auto raw = std::make_unique<DepthSensorFrame>();
    raw->fillTestPattern(m);
    data->rawFrame = std::move(raw);
    VL::DepthFrame frame;
    frame.that()->setData(data);
    ASSERT_TRUE(frame.isValid());
    const VL::DepthFrame copy(frame);
    // Forces the metres to be computed before the correction. Without this call the later check
    // would see a first conversion and could not detect a stale one.
    const float before = frame.depthInMeters()[100 * 640 + 100];
    ASSERT_FALSE(std::isnan(before));
    ASSERT_TRUE(frame.applyExpensiveCorrection());
    // Read through the copy, to show that the correction also replaces the conversion the copies
    // share.
    const float* after = copy.depthInMeters();
    const float* mm = reinterpret_cast<const float*>(data->depthImage.pixels.data);
    // Row 100 column 100, the image centre, and the last pixel, 479 * 640 + 639 = 307199. NaN is
    // tested apart because it never compares equal to itself.
    for (int n : {100 * 640 + 100, 240 * 640 + 320, 479 * 640 + 639}) {
        if (std::isnan(mm[n]))
            EXPECT_TRUE(std::isnan(after[n]));
        else
            EXPECT_EQ(after[n], mm[n] * 0.001f) << n;
    }
    // Depth already registered to another camera is refused, even though the same frame was
    // accepted just before.
    data->metadata.registered = 1;
    EXPECT_FALSE(frame.applyExpensiveCorrection());
}

}  // namespace
}  // namespace kv
