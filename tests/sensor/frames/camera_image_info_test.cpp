/*
 * Pins the 376-byte form of the camera metadata: which bytes a default record gives, where single
 * fields lie, and that writing and reading back loses nothing. The tests turn a record into bytes
 * with one helper and compare those, so fields holding NaN can be compared too. The attachment is
 * the exception: it lives in memory only, is written as zeros and is left alone by a read.
 */
#include "sensor/frames/camera_image_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "golden_bytes.h"

namespace {

using kv::CameraImageInfo;

std::vector<std::uint8_t> bytesOf(const CameraImageInfo& info) {
    // Filled with 0xAB first, so that a byte the writer skips does not pass for a written zero.
    std::vector<std::uint8_t> out(CameraImageInfo::kByteSize, 0xAB);
    kv::writeCameraImageInfoBytes(info, out.data());
    return out;
}

TEST(CameraImageInfo, DefaultBytes) {
    kv::testing::GoldenBytes g(376);
    // Four camera models of 44 bytes each, two integers and nine floats, fill offsets 0 to 175.
    g.unknownIntrinsics(0).unknownIntrinsics(44).unknownIntrinsics(88).unknownIntrinsics(132);
    g.nanFloats(176, 1).nanDouble(184).nanDouble(192).nanDouble(200).nanFloats(208, 4).nanDouble(224);
    g.put<std::uint8_t>(232, 255).put<std::int32_t>(236, -1).put<std::int32_t>(240, -1).put<std::int32_t>(244,
                                                                                                          -1);
    g.nanFloats(248, 1).put<std::uint8_t>(253, 255);
    g.put<std::int32_t>(256, -1).put<std::int32_t>(260, -1).put<std::int32_t>(264, -1).put<std::int64_t>(272,
                                                                                                         -1);
    g.nanFloats(304, 7).nanFloats(332, 8);

    const std::vector<std::uint8_t> bytes = bytesOf(CameraImageInfo());
    for (std::size_t i = 0; i < 376; ++i) ASSERT_EQ(bytes[i], g.bytes[i]) << "offset " << i;
    // This is the little-endian form of 0xFFC00000, a quiet NaN with its sign bit set. The
    // comparison is bytewise because NaN equals nothing and its sign would go unnoticed. Offsets 8
    // to 40 are the nine floats behind width and height.
    const std::uint8_t nan[4] = {0x00, 0x00, 0xC0, 0xFF};
    for (std::size_t at = 8; at <= 40; at += 4) EXPECT_EQ(std::memcmp(bytes.data() + at, nan, 4), 0) << at;
}

CameraImageInfo everyFieldSet() {
    CameraImageInfo i;
    i.intrinsics = VL::Intrinsics(640, 480, 500, 501, 320, 240, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f);
    i.secondIntrinsics = VL::Intrinsics::Identity(2, 3);
    i.thirdIntrinsics = VL::Intrinsics::Identity(4, 5);
    i.fourthIntrinsics = VL::Intrinsics::Zero();
    i.tag2Float = 2.5f;
    i.presentationTimestamp = 1000.125;
    i.arrivalTimestamp = 1000.25;
    i.exposureDuration = 0.004;
    i.whiteBalanceGains[0] = 1.5f;
    i.whiteBalanceGains[1] = 1.0f;
    i.whiteBalanceGains[2] = 2.0f;
    i.tag11Float = 11.0f;
    i.endOfPreprocessingTimestamp = 1000.5;
    i.cameraModelCode = 6;
    i.sensorModeCode = 3;
    i.sensorWidth = 1280;
    i.sensorHeight = 800;
    i.tag22Float = 22.0f;
    i.croppedReadout = 1;
    i.zeroExposure = 0;
    i.reserved256 = 256;
    i.tag29Integer = 29;
    i.tag30Integer = 30;
    // Needs more than 32 bits, so a field cut to four bytes would not come back.
    i.tag6Integer = -6000000000ll;
    i.tag7Integer = 7;
    i.extrinsics = kv::ExtrinsicsValues{1, 2, 3, 0, 0, 0, 1};
    i.kbIntrinsics = kv::KBIntrinsicsBlock{280, 281, 320, 240, 0.01f, 0.02f, 0.03f, 0.04f, 640, 480};
    return i;
}

TEST(CameraImageInfo, EveryFieldRoundTripsAtItsOffset) {
    const CameraImageInfo info = everyFieldSet();
    const std::vector<std::uint8_t> bytes = bytesOf(info);
    double presentation;
    std::memcpy(&presentation, bytes.data() + 184, 8);
    EXPECT_EQ(presentation, 1000.125);
    EXPECT_EQ(bytes[232], 6);
    std::int64_t tag6;
    std::memcpy(&tag6, bytes.data() + 272, 8);
    EXPECT_EQ(tag6, -6000000000ll);
    std::int32_t kbWidth;
    // The fisheye block starts at 332 and its eight floats take 32 bytes, which puts its width at
    // 364.
    std::memcpy(&kbWidth, bytes.data() + 364, 4);
    EXPECT_EQ(kbWidth, 640);

    CameraImageInfo back;
    ASSERT_TRUE(kv::readCameraImageInfoBytes(back, bytes.data(), bytes.size()));
    // Writing the copy out again covers the whole record, not just the fields picked out above.
    EXPECT_EQ(bytesOf(back), bytes);
    EXPECT_TRUE(back.isValid());
    EXPECT_FALSE(CameraImageInfo().isValid());
}

TEST(CameraImageInfo, AttachmentNeverLeavesTheProcess) {
    CameraImageInfo info = everyFieldSet();
    info.attachment = std::make_shared<int>(42);
    const std::vector<std::uint8_t> bytes = bytesOf(info);
    for (std::size_t i = CameraImageInfo::kAttachmentOffset; i < CameraImageInfo::kAttachmentOffset + 16; ++i)
        EXPECT_EQ(bytes[i], 0) << i;

    // Bytes from outside that hold something there are not taken as a pointer.
    std::vector<std::uint8_t> hostile = bytes;
    std::memset(hostile.data() + CameraImageInfo::kAttachmentOffset, 0x41, 16);
    CameraImageInfo reader;
    // The reader starts with an attachment of its own, so the test can tell "left alone" from
    // "cleared".
    const auto mine = std::make_shared<int>(7);
    reader.attachment = mine;
    ASSERT_TRUE(kv::readCameraImageInfoBytes(reader, hostile.data(), hostile.size()));
    EXPECT_EQ(reader.attachment, mine);
    EXPECT_EQ(reader.sensorWidth, 1280);
}

TEST(CameraImageInfo, ShortInputIsRefusedUnchanged) {
    const std::vector<std::uint8_t> bytes = bytesOf(everyFieldSet());
    CameraImageInfo reader;
    // One byte short of the record, and then a null pointer with a sufficient length: both must be
    // refused before the reader changes.
    EXPECT_FALSE(kv::readCameraImageInfoBytes(reader, bytes.data(), 375));
    EXPECT_FALSE(kv::readCameraImageInfoBytes(reader, nullptr, 376));
    EXPECT_EQ(bytesOf(reader), bytesOf(CameraImageInfo()));
}

TEST(CameraImageInfo, CopiesShareAndMovesTakeTheAttachment) {
    CameraImageInfo a = everyFieldSet();
    a.attachment = std::make_shared<int>(1);
    CameraImageInfo b = a;
    EXPECT_EQ(b.attachment, a.attachment);
    // The copy adds an owner, giving 2. The move below hands b's share to c, so the count is still
    // 2 at the end.
    EXPECT_EQ(a.attachment.use_count(), 2);
    CameraImageInfo c = std::move(b);
    EXPECT_EQ(b.attachment, nullptr);
    EXPECT_EQ(c.sensorHeight, 800);
    EXPECT_EQ(a.attachment.use_count(), 2);
}

}  // namespace
