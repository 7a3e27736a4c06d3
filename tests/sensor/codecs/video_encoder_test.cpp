/*
 * Synthetic frames go through the encoder and come back through a libavcodec decoder, where size
 * and luma quality are compared with the source. Each frame asks encoderFor for the stream's
 * encoder, encodes, checks the length-prefixed output and rewrites it with start codes for the
 * decoder. The encoders outlive a test body's single call, so the tests use separate stream
 * numbers. The later tests cover when a stream gets a new encoder and which frames are refused.
 */
#include "sensor/codecs/video_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/video_codec.h"
#include "sensor/codecs/nal_units.h"

namespace kv {
namespace {

// A moving gradient with a bright square, so that consecutive frames differ.
std::shared_ptr<YCbCrImage> movingFrame(int w, int h, int t) {
    auto image = std::make_shared<YCbCrImage>();
    image->resize(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // At t = 0 the square covers columns 8 to 27, at t = 9 columns 35 to 54, so it stays
            // inside a 128-pixel frame. Its 235 stands clear of the gradient's 40 to 189.
            const bool square = x >= 8 + 3 * t && x < 28 + 3 * t && y >= 10 && y < 30;
            image->luma.row(y)[x] = square ? 235 : uint8_t(40 + (x + 2 * y + 4 * t) % 150);
        }
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x)
            image->chroma.row(y)[x] = {uint8_t(100 + x % 40), uint8_t(150 - y % 30)};
    return image;
}

// Expects b to hold the luma tightly packed, width * height bytes without row padding. Identical
// pictures give 99, since a zero error would divide by zero. The 35 dB asked for below allows a
// mean squared error of about 20.6.
double lumaPsnr(const YCbCrImage& a, const std::vector<uint8_t>& b) {
    double squared = 0;
    const int w = a.luma.width, h = a.luma.height;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double d = double(a.luma.row(y)[x]) - double(b[size_t(y * w + x)]);
            squared += d * d;
        }
    const double mse = squared / (w * h);
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

struct CodecCase {
    int32_t mode;
    platform::VideoCodec codec;
    std::vector<int32_t> parameterSetTypes;
};

class VideoEncoderEndToEnd : public ::testing::TestWithParam<CodecCase> {};

TEST_P(VideoEncoderEndToEnd, TenMovingFramesDecodeBackWithLibavcodec) {
    const CodecCase c = GetParam();
    const int w = 128, h = 96;
    std::string error;
    auto decoder = platform::VideoDecoderSession::open(c.codec, error);
    ASSERT_TRUE(decoder) << error;
    // 900 for H.264 and 903 for HEVC, so neither case inherits an encoder from the other or from
    // the tests on 700 to 702.
    const int32_t stream = 900 + c.mode;
    for (int t = 0; t < 10; ++t) {
        const auto image = movingFrame(w, h, t);
        auto encoder = encoderFor(stream, c.mode, w, h);
        ByteBuffer out;
        std::map<int32_t, ByteBuffer> sets;
        bool key = false;
        ASSERT_TRUE(encodeFrame(*encoder, image, c.mode, out, sets, key, error)) << error;
        if (t == 0) {
            EXPECT_TRUE(key);
        }
        std::vector<int32_t> types;
        for (const auto& s : sets) types.push_back(s.first);
        // The map iterates in ascending key order, so the expected types must be listed ascending.
        // sets is new for every frame, so the encoder has to return the parameter sets each time,
        // not just with the first frame.
        EXPECT_EQ(types, c.parameterSetTypes);
        // Four-byte big-endian lengths that cover the access unit exactly, one slice among them.
        uint64_t p = 0;
        int slices = 0;
        while (p + 4 <= out.size) {
            const uint64_t n = uint64_t(out.data[p]) << 24 | uint64_t(out.data[p + 1]) << 16 |
                               uint64_t(out.data[p + 2]) << 8 | out.data[p + 3];
            // Both assertions must precede the read of the NAL header at p + 4: an empty or
            // overlong unit would put that byte outside the unit. A length of 00 00 01 2C is 300
            // and moves p on by 304.
            ASSERT_GT(n, 0u);
            ASSERT_LE(p + 4 + n, out.size);
            if (isSliceNalUnit(out.data[p + 4], c.mode == 3)) ++slices;
            p += 4 + n;
        }
        EXPECT_EQ(p, out.size);
        EXPECT_EQ(slices, 1);
        std::vector<uint8_t> annexB;
        // Ascending types also put each parameter set after those it refers to (VPS, SPS, PPS for
        // HEVC), and all of them ahead of the slice.
        for (const auto& s : sets) {
            annexB.insert(annexB.end(), {0, 0, 0, 1});
            annexB.insert(annexB.end(), s.second.data, s.second.data + s.second.size);
        }
        ASSERT_TRUE(appendLengthPrefixedAsStartCodes(out.data, out.size, annexB));
        int32_t dw = 0, dh = 0;
        std::vector<uint8_t> y, cbcr;
        // One access unit in must give one picture out in the same call; a delayed picture would
        // be compared with the wrong source frame.
        ASSERT_TRUE(decoder->decode(annexB, dw, dh, y, cbcr, error)) << error << " frame " << t;
        ASSERT_EQ(dw, w);
        ASSERT_EQ(dh, h);
        EXPECT_GE(lumaPsnr(*image, y), 35.0) << "frame " << t;
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoEncoderEndToEnd,
                         ::testing::Values(CodecCase{0, platform::VideoCodec::H264, {7, 8}},
                                           CodecCase{3, platform::VideoCodec::Hevc, {32, 33, 34}}));

TEST(VideoEncoder, AStreamKeepsItsEncoderUntilItsFramesChangeSizeOrCodec) {
    auto a = encoderFor(700, 0, 64, 48);
    EXPECT_EQ(encoderFor(700, 0, 64, 48), a);
    ByteBuffer out;
    std::map<int32_t, ByteBuffer> sets;
    bool key = false;
    std::string error;
    ASSERT_TRUE(encodeFrame(*a, movingFrame(64, 48, 0), 0, out, sets, key, error)) << error;
    // Encoding the first frame fixes the encoder's size and codec; asking again with the same
    // values must still return it.
    EXPECT_EQ(encoderFor(700, 0, 64, 48), a);
    auto resized = encoderFor(700, 0, 128, 96);
    EXPECT_NE(resized, a);
    auto hevc = encoderFor(700, 3, 128, 96);
    EXPECT_EQ(hevc, resized);  // not set up yet: it takes whatever comes first
    ASSERT_TRUE(encodeFrame(*hevc, movingFrame(128, 96, 0), 3, out, sets, key, error)) << error;
    EXPECT_NE(encoderFor(700, 0, 128, 96), hevc);
    // A frame that does not match the encoder it is handed is refused, not squeezed into it.
    EXPECT_FALSE(encodeFrame(*hevc, movingFrame(64, 48, 0), 3, out, sets, key, error));
    // out still held the HEVC frame encoded above, so a refusal has to clear the output as well as
    // return false.
    EXPECT_EQ(out.size, 0u);
}

// Covers an odd width, an image never resized, a null image and mode 1, which is neither of the
// modes encoded above. All must come back as false rather than crash.
TEST(VideoEncoder, FramesWithoutPixelsOrOfOddSizeAreReportedAsFailures) {
    ByteBuffer out;
    std::map<int32_t, ByteBuffer> sets;
    bool key = false;
    std::string error;
    auto odd = encoderFor(701, 0, 63, 48);
    EXPECT_FALSE(encodeFrame(*odd, movingFrame(63, 48, 0), 0, out, sets, key, error));
    EXPECT_FALSE(error.empty());
    auto empty = encoderFor(702, 0, 0, 0);
    EXPECT_FALSE(encodeFrame(*empty, std::make_shared<YCbCrImage>(), 0, out, sets, key, error));
    EXPECT_FALSE(encodeFrame(*empty, nullptr, 0, out, sets, key, error));
    EXPECT_FALSE(encodeFrame(*empty, movingFrame(64, 48, 0), 1, out, sets, key, error));
    // Shows that the H.264 refusals above do not come from a missing encoder.
    EXPECT_TRUE(platform::videoEncoderAvailable(platform::VideoCodec::H264));
}

}  // namespace
}  // namespace kv
