/*
 * Pins down how kv::Image keeps its size, stride, pixel buffer and info record consistent through
 * allocation, reallocation, copying and borrowed memory. The explicit instantiations make the
 * compiler generate the members for each listed pair of pixel and info type, including pairs that
 * no test below runs. The last tests cover two users of the class: setDepthImageInfo, which fills
 * a depth image's info, and YCbCrImage, which sizes a luma and a chroma plane together.
 */
#include "sensor/image/image.h"

#include <gtest/gtest.h>

#include <cstring>

#include "sensor/frames/camera_image_info.h"
#include "sensor/frames/depth_image_info.h"
#include "sensor/image/ycbcr_image.h"

// Every instance the library uses, compiled in full.
template class kv::Image<std::uint8_t, kv::CameraImageInfo>;
template class kv::Image<kv::KVVector3<std::uint8_t>, kv::CameraImageInfo>;
template class kv::Image<kv::KVVector4<std::uint8_t>, kv::CameraImageInfo>;
template class kv::Image<float, kv::DepthImageInfo>;
template class kv::Image<std::uint8_t, kv::NoImageInfo>;
template class kv::Image<kv::ChromaPair, kv::NoImageInfo>;
template class kv::Image<std::uint16_t, kv::NoImageInfo>;
template class kv::Image<float, kv::NoImageInfo>;
template class kv::Image<bool, kv::NoImageInfo>;
template class kv::Image<kv::KVVector3<float>, kv::NoImageInfo>;

namespace {

using kv::CameraImageInfo;
using kv::Image;
using RgbaImage = Image<kv::KVVector4<std::uint8_t>, CameraImageInfo>;
using DepthImage = Image<float, kv::DepthImageInfo>;

TEST(Image, DefaultIsEmpty) {
    const Image<bool, kv::NoImageInfo> mask;
    EXPECT_EQ(mask.width, 0);
    EXPECT_EQ(mask.height, 0);
    EXPECT_EQ(mask.stride, 0);
    EXPECT_EQ(mask.pixels.data, nullptr);
    EXPECT_FALSE(mask.prepareAction);
}

TEST(Image, AllocatePacksRowsAndResetsTheInfo) {
    RgbaImage image;
    image.info.cameraModelCode = 3;
    ASSERT_TRUE(image.allocate(5, 3, false));
    // Strides count bytes: 5 pixels of 4 bytes make 20, and 3 such rows make 60.
    EXPECT_EQ(image.stride, 20);
    EXPECT_EQ(image.pixels.size, 60u);
    EXPECT_EQ(image.info.cameraModelCode, 255);

    Image<kv::KVVector3<float>, kv::NoImageInfo> points;
    ASSERT_TRUE(points.allocate(7, 2));
    // 7 pixels of three 4-byte floats make 84 bytes, and 2 rows make 168.
    EXPECT_EQ(points.stride, 84);
    EXPECT_EQ(points.pixels.size, 168u);
}

TEST(Image, AllocateKeepsContentsOnRequestAndRefusesNegativeSizes) {
    Image<std::uint8_t, kv::NoImageInfo> image;
    ASSERT_TRUE(image.allocate(4, 2));
    std::memset(image.pixels.data, 9, 8);
    // The width stays 4, so the stride does too, and byte 7 of the old contents is still row 1,
    // column 3 of the taller image.
    ASSERT_TRUE(image.allocate(4, 3, true));
    EXPECT_EQ(image.row(1)[3], 9);
    EXPECT_FALSE(image.allocate(-1, 3));
    EXPECT_FALSE(image.allocate(3, -1));
    // A refused size leaves the image as the last successful call set it.
    EXPECT_EQ(image.width, 4);
    EXPECT_EQ(image.height, 3);
}

TEST(Image, CameraImagesAlwaysResetButDepthImagesOfTheSameSizeKeepEverything) {
    Image<std::uint8_t, CameraImageInfo> grey;
    grey.allocate(4, 4);
    grey.info.sensorWidth = 4;
    // The size is unchanged, yet the info goes back to its default of -1.
    grey.allocate(4, 4);
    EXPECT_EQ(grey.info.sensorWidth, -1);

    DepthImage depth;
    depth.allocate(4, 4);
    depth.row(2)[1] = 1234.5f;
    depth.info.processingFlags = 8;
    depth.allocate(4, 4);
    EXPECT_EQ(depth.row(2)[1], 1234.5f);
    EXPECT_EQ(depth.info.processingFlags, 8);
    // A change of width alone is enough to reset the info.
    depth.allocate(2, 4);
    EXPECT_EQ(depth.info.processingFlags, 0);
}

TEST(Image, CopiesAreDeepAndCarryActionsAndInfo) {
    RgbaImage source;
    source.allocate(3, 2);
    std::memset(source.pixels.data, 1, source.pixels.size);
    source.info.attachment = std::make_shared<int>(5);
    int prepared = 0;
    // The action captures the counter by reference, so calling it through the copy shows that the
    // copy carries the same action.
    source.prepareAction = [&prepared] { ++prepared; };

    RgbaImage copy(source);
    copy.row(1)[2].x = 200;
    EXPECT_EQ(source.row(1)[2].x, 1);
    EXPECT_NE(copy.pixels.data, source.pixels.data);
    // Pixels are cloned but the attachment is shared: both images point to the same int.
    EXPECT_EQ(copy.info.attachment, source.info.attachment);
    copy.prepareAction();
    EXPECT_EQ(prepared, 1);

    RgbaImage assigned;
    assigned = source;
    EXPECT_EQ(assigned.stride, 12);
    EXPECT_EQ(assigned.row(0)[0].w, 1);
    // Self-assignment must not free or empty the buffer it reads from: 3 x 2 pixels of 4 bytes
    // remain 24.
    assigned = assigned;
    EXPECT_EQ(assigned.pixels.size, 24u);
}

TEST(Image, ForeignMemoryKeepsItsStrideAndIsNotGrown) {
    std::uint8_t foreign[64] = {};
    Image<std::uint8_t, kv::NoImageInfo> view;
    view.pixels.attachExternal(foreign, sizeof foreign, false);
    view.width = 10;
    view.height = 4;
    view.stride = 16;
    // Row 3 starts at byte 48 with the stride of 16, so column 9 is byte 57; a packed stride of 10
    // would hit byte 39.
    view.row(3)[9] = 7;
    EXPECT_EQ(foreign[3 * 16 + 9], 7);
    EXPECT_FALSE(view.allocate(100, 100));  // memory lent from outside cannot grow
    EXPECT_EQ(view.stride, 16);
}

TEST(DepthImageInfo, SetDepthImageInfoCopiesTheMetadataAndValues) {
    DepthImage depth;
    kv::SensorDepthFrameMetadata metadata;
    metadata.sensorKind = 4;
    metadata.extrinsicsEntries[8].registered = 1;
    const float params[3] = {7.5f, 75, 0.1f};
    auto attachment = std::make_shared<int>(1);
    kv::setDepthImageInfo(depth, metadata, params, 2, 0.5f, attachment);
    EXPECT_EQ(depth.info.metadata.sensorKind, 4);
    EXPECT_EQ(depth.info.metadata.extrinsicsEntries[8].registered, 1);
    EXPECT_EQ(depth.info.depthParameters[1], 75);
    EXPECT_EQ(depth.info.depthFormatCode, 2);
    EXPECT_EQ(depth.info.depthUnitValue, 0.5f);
    EXPECT_EQ(depth.info.attachment, attachment);
}

TEST(YCbCrImage, ResizeGivesHalfSizeChromaWithTruncatedHalves) {
    kv::YCbCrImage image;
    EXPECT_EQ(image.luma.width, 0);
    EXPECT_EQ(image.chroma.width, 0);
    ASSERT_TRUE(image.resize(641, 481));
    EXPECT_EQ(image.luma.stride, 641);
    EXPECT_EQ(image.luma.pixels.size, 641u * 481);
    // 641 / 2 and 481 / 2 truncate to 320 and 240, and a chroma pixel is a two-byte pair, so its
    // stride is 640, one less than the luma stride.
    EXPECT_EQ(image.chroma.width, 320);
    EXPECT_EQ(image.chroma.height, 240);
    EXPECT_EQ(image.chroma.stride, 640);

    // The same size again keeps both planes (and the luma info) as they are.
    image.luma.info.sensorModeCode = 4;
    const std::uint8_t* luma = image.luma.pixels.data;
    ASSERT_TRUE(image.resize(641, 481));
    EXPECT_EQ(image.luma.pixels.data, luma);
    EXPECT_EQ(image.luma.info.sensorModeCode, 4);
    EXPECT_FALSE(image.resize(-2, 4));
}

}  // namespace
