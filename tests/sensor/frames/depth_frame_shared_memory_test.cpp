/*
 * Checks how a VL::DepthFrame is written to and read from a flat block of shared memory. The block
 * holds an 8-byte header, 608 bytes of metadata, a 20-byte image header and then the depth floats,
 * so pixels start at 636. frameOf builds a frame with predictable depth and written turns it into
 * bytes; the tests then compare, cut or alter those bytes before reading them into another frame.
 * Reading goes block by block, and the returned count tells how far it got.
 */
#include "sensor/frames/depth_frame_shared_memory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "VL/DepthFrame.h"
#include "golden_bytes.h"
#include "sensor/frames/depth_frame_that.h"

namespace kv {
namespace {

// Depth counts up from first in row order, so sample n is first + n: with first = 100, sample 1234
// is 1334. No raw frame is attached, so the depth can only come from this image.
VL::DepthFrame frameOf(int w, int h, float first) {
    auto data = std::make_shared<DepthFrameData>();
    data->metadata.depthIntrinsics = VL::Intrinsics(w, h, 100, 100, w / 2.0f, h / 2.0f, 0, 0, 0, 0, 0);
    data->metadata.sensorKind = 1;
    data->depthImage.allocate(w, h);
    auto* d = reinterpret_cast<float*>(data->depthImage.pixels.data);
    for (int n = 0; n < w * h; ++n) d[n] = first + n;
    VL::DepthFrame frame;
    frame.that()->setData(data);
    return frame;
}

std::vector<std::uint8_t> written(const VL::DepthFrame& frame) {
    // A null destination of size 0 asks for the needed size; the second call must then fill
    // exactly that many bytes.
    std::vector<std::uint8_t> bytes(frame.serializeToSharedMemory(nullptr, 0, VL::OwnImage));
    EXPECT_EQ(frame.serializeToSharedMemory(bytes.data(), bytes.size(), VL::OwnImage), bytes.size());
    return bytes;
}

TEST(DepthFrameSharedMemory, LayoutIsTheGoldenBytes) {
    const VL::DepthFrame frame = frameOf(2, 1, 500.0f);
    testing::GoldenBytes g(636 + 8);
    g.put<std::uint32_t>(0, 2).put<std::uint32_t>(4, 608);
    // Copied from the frame under test, so this block matches whatever the metadata layout is. The
    // checks on meta and on byte 304 below are what pin the offsets inside it.
    std::memcpy(g.bytes.data() + 8, &frame.that()->data->metadata, 608);
    g.put<std::uint32_t>(616, 1).put<std::uint32_t>(620, 4).put<std::int32_t>(624, 8);
    g.put<std::uint32_t>(628, 0).put<std::uint32_t>(632, 8).put<float>(636, 500.0f).put<float>(640, 501.0f);
    // The metadata's own bytes at their offsets: the depth camera and the sensor kind.
    testing::GoldenBytes meta(608);
    meta.put<std::int32_t>(216, 2).put<std::int32_t>(220, 1).put<float>(224, 100.0f);
    EXPECT_EQ(std::memcmp(g.bytes.data() + 8 + 216, meta.bytes.data() + 216, 12), 0);
    EXPECT_EQ(g.bytes[8 + 304], 1);
    EXPECT_EQ(written(frame), g.bytes);
}

TEST(DepthFrameSharedMemory, ReadsBackWithoutComputingAndRelaysByteForByte) {
    const VL::DepthFrame frame = frameOf(320, 240, 100.0f);
    const auto bytes = written(frame);
    ASSERT_EQ(bytes.size(), 307836u);
    VL::DepthFrame back = frameOf(2, 2, 9.0f);
    // Makes the old 2 x 2 frame hold converted metres before the read. Sample 5, checked below,
    // lies beyond its four values, so the read has to discard that conversion.
    const float* oldMetres = back.depthInMeters();
    ASSERT_NE(oldMetres, nullptr);
    EXPECT_EQ(back.deserializeFromSharedMemory(bytes.data(), bytes.size(), VL::Copy), bytes.size());
    ASSERT_EQ(back.width(), 320);
    EXPECT_EQ(back.depthInMillimeters()[1234], 1334.0f);
    EXPECT_EQ(back.depthInMeters()[5], 105.0f * 0.001f);
    EXPECT_EQ(back.that()->data->rawFrame, nullptr);
    EXPECT_EQ(written(back), bytes);
}

TEST(DepthFrameSharedMemory, TruncatedInputKeepsDefaultsAndNoDepth) {
    const VL::DepthFrame frame = frameOf(4, 2, 1.0f);
    const auto bytes = written(frame);
    // Each block counts only when it is complete. A cut at 100 consumes just the 8-byte header,
    // because the metadata needs bytes up to 616. A cut at 640 stops at 636: one whole float is
    // present, yet no pixel is taken. The full 4 x 2 frame is 636 + 32 = 668 bytes.
    const struct {
        std::size_t cut;
        std::uint64_t consumed;
        bool metadata;
        int depthValues;
    } cases[] = {{0, 0, false, 0},
                 {7, 0, false, 0},
                 {100, 8, false, 0},
                 {616, 616, true, 0},
                 {628, 628, true, 0},
                 {640, 636, true, 0},
                 {bytes.size(), bytes.size(), true, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cut);
        std::vector<std::uint8_t> head(bytes.begin(), bytes.begin() + c.cut);
        VL::DepthFrame back;
        EXPECT_EQ(back.deserializeFromSharedMemory(head.data(), head.size(), VL::Copy), c.consumed);
        const DepthFrameData& data = *back.that()->data;
        EXPECT_EQ(data.metadata.depthIntrinsics.width, c.metadata ? 4 : 0);
        if (!c.metadata) continue;
        ASSERT_EQ(data.depthImage.pixels.size, 32u);
        const float* d = reinterpret_cast<const float*>(data.depthImage.pixels.data);
        // Once the metadata is read the image has its full size, and samples that did not arrive
        // are NaN, not zero.
        for (int n = 0; n < 8; ++n) EXPECT_EQ(std::isnan(d[n]), n >= c.depthValues) << n;
    }
}

TEST(DepthFrameSharedMemory, RefusesSizesTheBytesCannotCarryAndShortDestinations) {
    VL::DepthFrame frame = frameOf(4, 2, 1.0f);
    auto bytes = written(frame);
    // A peer's metadata announcing a huge camera.
    std::int32_t huge = 1 << 30;
    // Overwrites width and height inside the metadata. 2^30 x 2^30 is 2^60 pixels, which would
    // wrap to 0 in 32-bit arithmetic, while the block still carries only 32 bytes of depth.
    std::memcpy(bytes.data() + 8 + 216, &huge, 4);
    std::memcpy(bytes.data() + 8 + 220, &huge, 4);
    VL::DepthFrame back;
    back.deserializeFromSharedMemory(bytes.data(), bytes.size(), VL::Copy);
    EXPECT_EQ(back.that()->data->depthImage.pixels.size, 0u);
    // A destination one byte short is not written at all.
    std::vector<std::uint8_t> small(written(frame).size() - 1, 0xEE);
    // The 0xEE fill makes a partial write visible: the size has to be checked before the first
    // byte is stored, and 0 reports the refusal.
    EXPECT_EQ(frame.serializeToSharedMemory(small.data(), small.size(), VL::OwnImage), 0u);
    for (std::uint8_t b : small) ASSERT_EQ(b, 0xEE);
    // A frame without data writes a default frame.
    VL::DepthFrame empty;
    // 8 + 608 + 20 bytes of headers and metadata, with no pixels behind them.
    EXPECT_EQ(empty.serializeToSharedMemory(nullptr, 0, VL::OwnImage), 636u);
}

}  // namespace
}  // namespace kv
