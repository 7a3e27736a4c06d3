/*
 * Tests how a colour frame is stored as a run of tagged fields and read back, with the image as a
 * JPEG (modes 1 and 2) or as a video frame (modes 0 and 3). Metadata fields stand before and after
 * the image payload, and a failed encode must leave nothing in the output. Video frames depend on
 * earlier ones, so records of one stream must be read in order with the same payload range object,
 * which carries the decoding state. When the image cannot be decoded, the camera is made invalid
 * and the pixels are empty, while fields already read remain.
 */
#include "sensor/frames/color_frame_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "color_frame_test_frames.h"
#include "core/config/exception.h"
#include "sensor/image/pixel_conversion.h"
#include "sensor/serialization/serialization_fields.h"

namespace kv {
namespace {

// A frame with smooth pixels (JPEG keeps them close) and every carried field set.
std::shared_ptr<ColorFrameData> smoothFrame(int w, int h, int shift = 0) {
    auto frame = testing::makeFrame(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) frame->image->luma.row(y)[x] = uint8_t(60 + 2 * x + y + shift);
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) frame->image->chroma.row(y)[x] = {uint8_t(110 + x), uint8_t(140 - y)};
    CameraImageInfo info = frame->info;
    info.sensorWidth = 1280;
    info.sensorHeight = 960;
    info.tag22Float = 2.5f;
    info.croppedReadout = 1;
    info.tag2Float = 0.25f;
    info.tag6Integer = -77;
    info.tag7Integer = 9;
    info.whiteBalanceGains[0] = 1.5f;
    info.whiteBalanceGains[1] = 1.f;
    info.whiteBalanceGains[2] = 2.f;
    info.tag11Float = 3.5f;
    info.secondIntrinsics = testing::pinholeOf(w / 2, h / 2);
    info.thirdIntrinsics = testing::pinholeOf(w / 4, h / 4);
    info.fourthIntrinsics = testing::pinholeOf(w / 8, h / 8);
    info.zeroExposure = 1;
    info.tag29Integer = -3;
    info.tag30Integer = 123;
    frame->setCameraImageInfo(info);
    return frame;
}

ByteBuffer recordOf(const ColorFrameData& frame, ImageCodecSettings* settings) {
    MemoryBlockBuffer out;
    serializeColorFrame(frame, out, settings, false);
    ByteBuffer bytes;
    bytes.copyFrom(out.block());
    // The size is taken from the count of bytes written, not from the block that holds them;
    // readers and the field walker depend on the exact end.
    bytes.size = out.size();
    return bytes;
}

// Peak signal-to-noise ratio in decibels: a mean squared error of 65.025 gives 10 * log10(65025 /
// 65.025) = 30. Identical planes would divide by zero, so they return 99. The loops use a's size,
// so b must be at least as large.
double lumaPsnr(const YCbCrImage& a, const YCbCrImage& b) {
    double squared = 0;
    for (int y = 0; y < a.luma.height; ++y)
        for (int x = 0; x < a.luma.width; ++x) {
            const double d = double(a.luma.row(y)[x]) - double(b.luma.row(y)[x]);
            squared += d * d;
        }
    const double mse = squared / (a.luma.width * a.luma.height);
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

void expectSameMetadata(const CameraImageInfo& a, const CameraImageInfo& b) {
    // The attachment and the padding are no part of the record; the rest is.
    uint8_t x[CameraImageInfo::kByteSize], y[CameraImageInfo::kByteSize];
    writeCameraImageInfoBytes(a, x);
    writeCameraImageInfoBytes(b, y);
    EXPECT_EQ(std::memcmp(x, y, sizeof x), 0);
}

TEST(ColorFrameRecord, JpegRecordsComeBackWithEveryFieldAndTheImage) {
    const auto frame = smoothFrame(32, 16);
    for (int32_t mode : {1, 2}) {
        ImageCodecSettings settings(0, 4);
        settings.mode = mode;
        const ByteBuffer bytes = recordOf(*frame, &settings);
        ColorFrameData read;
        ColorPayloadRange range;
        // The returned position is the end of the record, so the fields behind the image were read
        // as well.
        EXPECT_EQ(readColorFrameRecord(read, bytes.data, bytes.size, 0, &range, false), bytes.size);
        expectSameMetadata(read.info, frame->info);
        EXPECT_TRUE(range.flag);
        EXPECT_GT(range.payloadEnd, range.payloadStart);
        ASSERT_EQ(read.image->luma.width, 32);
        ASSERT_EQ(read.image->luma.height, 16);
        EXPECT_GT(lumaPsnr(*read.image, *frame->image), 30.0);
    }
}

TEST(ColorFrameRecord, JpegPayloadIsTheImageEncodedAtQuality95) {
    const auto frame = smoothFrame(32, 16);
    ImageCodecSettings settings;
    settings.mode = 1;
    ByteBuffer encoded;
    encodeColorImage(*frame, encoded, &settings);
    // The reference: the same RGB pixels through OpenCV's encoder at quality 95.
    std::vector<uint8_t> rgb(32 * 16 * 3);
    YCbCr420ToRgbParams p;
    p.width = 32;
    p.height = 16;
    p.packed = rgb.data();
    p.packedStride = 96;
    p.y = frame->image->luma.pixels.data;
    p.yStride = frame->image->luma.stride;
    p.cbcr = frame->image->chroma.pixels.data;
    p.cbcrStride = frame->image->chroma.stride;
    convertYCbCr420ToRgb(p);
    cv::Mat bgr;
    // OpenCV's encoder takes its channels as blue, green, red; without the swap, the bytes would
    // differ for any coloured image.
    cv::cvtColor(cv::Mat(16, 32, CV_8UC3, rgb.data()), bgr, cv::COLOR_RGB2BGR);
    std::vector<uint8_t> expected;
    cv::imencode(".jpg", bgr, expected, {cv::IMWRITE_JPEG_QUALITY, 95});
    // Byte equality is stricter than a quality limit: a change of quality, channel order or
    // conversion rounding can break it.
    EXPECT_EQ(std::vector<uint8_t>(encoded.data, encoded.data + encoded.size), expected);
}

// The (tag, length) of every field, in the order stored; nested records and payloads as -1.
std::vector<std::pair<uint32_t, int64_t>> fieldsOf(const ByteBuffer& bytes) {
    std::vector<std::pair<uint32_t, int64_t>> fields;
    uint64_t at = 0;
    // Stops when less than a header is left. The check after the loop then demands that the last
    // field ended exactly at the end of the buffer.
    while (bytes.size - at >= kFieldHeaderSize) {
        FieldHeader h;
        // Payload lengths vary, so a header can start at any address; copying it avoids an
        // unaligned read.
        std::memcpy(&h, bytes.data + at, sizeof h);
        const bool variable = h.tag == 5 || h.tag == 13 || h.tag == 14 || h.tag == 23 || h.tag == 24;
        fields.emplace_back(h.tag, variable ? -1 : int64_t(h.length));
        at += kFieldHeaderSize + h.length;
    }
    EXPECT_EQ(at, bytes.size);
    return fields;
}

TEST(ColorFrameRecord, FieldsAreStoredInTheRecordsOrderAndWidths) {
    using Fields = std::vector<std::pair<uint32_t, int64_t>>;
    // The order is part of the format and does not follow the tag numbers. Tag 1, the pinhole
    // camera, takes 44 bytes: two integers and nine floats.
    const Fields front = {{19, 4}, {20, 4}, {22, 4}, {21, 1}, {18, 4}, {17, 1},
                          {1, 44}, {2, 4},  {3, 8},  {4, 8},  {6, 8},  {7, 4}};
    const Fields back = {{8, 4},   {9, 4},   {10, 4},  {11, 4}, {12, 8}, {23, -1}, {24, -1},
                         {25, 44}, {26, 44}, {27, 44}, {28, 1}, {29, 1}, {30, 4}};
    const auto frame = smoothFrame(32, 16);
    struct Case {
        int32_t mode;
        Fields payload;
    } cases[] = {
        {1, {{5, -1}}},
        {0, {{15, 4}, {14, -1}, {14, -1}, {16, 1}, {13, -1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // The second argument is the stream number. Streams of one number share an encoder, so
        // each mode gets its own.
        ImageCodecSettings settings(0, 40 + c.mode);
        settings.mode = c.mode;
        Fields expected = front;
        expected.insert(expected.end(), c.payload.begin(), c.payload.end());
        expected.insert(expected.end(), back.begin(), back.end());
        EXPECT_EQ(fieldsOf(recordOf(*frame, &settings)), expected);
    }
}

TEST(ColorFrameRecord, OnlyThePinholeCameraAndThePresentationTimeAreRequired) {
    const auto frame = smoothFrame(16, 8);
    ImageCodecSettings settings;
    settings.mode = 1;
    ByteBuffer jpeg;
    encodeColorImage(*frame, jpeg, &settings);
    const double presented = 4.25;
    MemoryBlockBuffer minimal;
    RecordWriter writer(minimal, 0);
    writer.value(1, frame->info.intrinsics);
    writer.value(3, presented);
    // Just tags 1 and 3 and the image. The fields left out keep the values of a new record, such
    // as -1 or NaN.
    writer.field(kJpegPayloadTag, jpeg.data, jpeg.size);
    ColorFrameData read;
    ColorPayloadRange range;
    EXPECT_EQ(readColorFrameRecord(read, minimal.data(), minimal.size(), 0, &range, false), minimal.size());
    EXPECT_EQ(read.info.presentationTimestamp, presented);
    EXPECT_EQ(read.info.intrinsics, frame->info.intrinsics);
    EXPECT_EQ(read.info.zeroExposure, 0);
    EXPECT_EQ(read.info.sensorModeCode, -1);
    EXPECT_TRUE(std::isnan(read.info.extrinsics.tx));
    EXPECT_EQ(read.image->luma.width, 16);

    // Without tag 3 the read fails after tag 1.
    MemoryBlockBuffer noTime;
    RecordWriter(noTime, 0).value(1, frame->info.intrinsics);
    RecordWriter(noTime, 0).value(4, presented);
    ColorFrameData failed;
    // The read stops behind the first field: an 8-byte header and 44 bytes of camera. What was
    // read up to there is kept, but tag 4 is not reached, although it is in the buffer.
    EXPECT_EQ(readColorFrameRecord(failed, noTime.data(), noTime.size(), 0, nullptr, false), 8u + 44u);
    EXPECT_EQ(failed.info.intrinsics, frame->info.intrinsics);
    EXPECT_TRUE(std::isnan(failed.info.exposureDuration));
}

TEST(ColorFrameRecord, ModesOutsideTheCodecsAreRefused) {
    const auto frame = smoothFrame(16, 8);
    // Valid modes run from 0 to 3, so these lie just outside at both ends, plus one further off.
    for (int32_t mode : {-1, 4, 7}) {
        ImageCodecSettings settings;
        settings.mode = mode;
        MemoryBlockBuffer out;
        try {
            serializeColorFrame(*frame, out, &settings, false);
            // Reached only if nothing was thrown. It records a failure without throwing, so the
            // handler below does not swallow it.
            ADD_FAILURE() << mode;
        } catch (const exception& e) {
            EXPECT_STREQ(e.what(), "Exception");
        }
        EXPECT_EQ(out.size(), 0u);
    }
}

TEST(ColorFrameRecord, AFailedVideoEncodeWritesNoRecord) {
    // Odd sizes have no whole chroma sample for their last column: the encoder refuses them.
    const auto odd = smoothFrame(63, 48);
    for (int32_t mode : {0, 3}) {
        ImageCodecSettings settings(0, 40 + mode);
        settings.mode = mode;
        MemoryBlockBuffer out;
        EXPECT_THROW(serializeColorFrame(*odd, out, &settings, false), exception) << mode;
        // The front fields come before the payload in the record, so an empty output shows that
        // none of them had been left behind when the encoder failed.
        EXPECT_EQ(out.size(), 0u) << mode;
    }
}

TEST(ColorFrameRecord, VideoRecordsDecodeWithTheStreamsEarlierFrames) {
    struct Case {
        int32_t mode;
        size_t parameterSets;
    } cases[] = {{0, 2}, {3, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // One settings object serves the three frames, so its encoder can describe later frames by
        // their difference from earlier ones.
        ImageCodecSettings settings(0, 31 + c.mode);
        settings.mode = c.mode;
        std::vector<ByteBuffer> records;
        std::vector<std::shared_ptr<ColorFrameData>> frames;
        for (int t = 0; t < 3; ++t) {
            frames.push_back(smoothFrame(64, 48, 5 * t));
            records.push_back(recordOf(*frames.back(), &settings));
        }
        ASSERT_TRUE(settings.context);
        EXPECT_EQ(settings.context->parameterSets.size(), c.parameterSets);
        // Shared by the three reads below: it keeps the decoding state between records, so the
        // order of the loop matters.
        ColorPayloadRange persistent;
        for (int t = 0; t < 3; ++t) {
            ColorFrameData read;
            const ByteBuffer& bytes = records[size_t(t)];
            EXPECT_EQ(readColorFrameRecord(read, bytes.data, bytes.size, 0, &persistent, false), bytes.size)
                << t;
            EXPECT_TRUE(persistent.flag) << t;
            expectSameMetadata(read.info, frames[size_t(t)]->info);
            ASSERT_EQ(read.image->luma.width, 64);
            EXPECT_GT(lumaPsnr(*read.image, *frames[size_t(t)]->image), 35.0) << t;
        }
        // A frame that refers to earlier ones cannot be decoded on its own: reported, not left stale.
        ColorFrameData alone;
        // A new range knows nothing of the stream, so the third frame lacks the ones it builds on.
        ColorPayloadRange fresh;
        readColorFrameRecord(alone, records[2].data, records[2].size, 0, &fresh, false);
        EXPECT_FALSE(fresh.flag);
        EXPECT_FALSE(alone.info.isValid());
        EXPECT_EQ(alone.image->luma.pixels.size, 0u);
        // Metadata does not depend on the image and is still read; only the camera and the pixels
        // signal the failure.
        EXPECT_EQ(alone.info.presentationTimestamp, frames[2]->info.presentationTimestamp);
    }
}

TEST(ColorFrameRecord, StreamsOfOneNumberShareTheirEncoderAcrossThreads) {
    // Two cameras given the same stream numbers meet in one encoder per number, from two threads
    // at once, each while the other may be setting it up.
    const auto frame = smoothFrame(64, 48);
    constexpr int kStreams = 12;
    // Sized for both cameras before the threads start, so each one appends to its own inner vector
    // and no lock is needed.
    std::vector<std::vector<uint64_t>> sizes(2);
    auto encode = [&](size_t camera) {
        for (int stream = 0; stream < kStreams; ++stream) {
            // The settings are local to each call, so the two threads meet only through the stream
            // number.
            ImageCodecSettings settings(0, 800 + stream);
            settings.mode = 0;
            sizes[camera].push_back(recordOf(*frame, &settings).size);
        }
    };
    std::thread other(encode, 1);
    encode(0);
    other.join();
    for (const auto& camera : sizes) {
        ASSERT_EQ(camera.size(), size_t(kStreams));
        // Only the presence of data is checked. Which camera reaches an encoder first varies from
        // run to run, and the sizes can vary with it.
        for (uint64_t size : camera) EXPECT_GT(size, 0u);
    }
}

TEST(ColorFrameRecord, CutRecordsEndTheReadWithinTheBytes) {
    const auto frame = smoothFrame(64, 48);
    ImageCodecSettings jpeg;
    jpeg.mode = 1;
    ImageCodecSettings h264(0, 32);
    h264.mode = 0;
    for (ImageCodecSettings* settings : {&jpeg, &h264}) {
        const ByteBuffer bytes = recordOf(*frame, settings);
        // Goes byte by byte through the first 600, where the small fields and their headers lie,
        // then in steps of 97 to keep the run short: 599, 600, 697 and so on.
        for (uint64_t cut = 0; cut < bytes.size; cut += (cut < 600 ? 1 : 97)) {
            // Exactly the cut bytes on the heap, so that a read past them is caught.
            std::vector<uint8_t> copy(bytes.data, bytes.data + cut);
            ColorFrameData read;
            ColorPayloadRange range;
            uint64_t consumed = 0;
            ASSERT_NO_THROW(consumed = readColorFrameRecord(read, copy.data(), copy.size(), 0, &range, false))
                << cut;
            EXPECT_LE(consumed, cut);
            // A valid camera promises pixels. A cut record may lose its image, but then the camera
            // must be invalid too.
            if (read.info.isValid()) {
                EXPECT_GT(read.image->luma.pixels.size, 0u) << cut;
            }
        }
    }
}

TEST(ColorFrameRecord, AGreyJpegOfAnotherSizeThanTheCameraIsRefused) {
    auto frame = smoothFrame(32, 16);
    CameraImageInfo info = frame->info;
    // With camera model code 2 the image is stored in grey, and reading it back fills the chroma
    // with neutral 128.
    info.cameraModelCode = 2;
    frame->setCameraImageInfo(info);
    ImageCodecSettings settings;
    settings.mode = 1;
    const ByteBuffer good = recordOf(*frame, &settings);
    ColorFrameData read;
    ColorPayloadRange range;
    readColorFrameRecord(read, good.data, good.size, 0, &range, false);
    EXPECT_TRUE(range.flag);
    ASSERT_EQ(read.image->luma.width, 32);
    EXPECT_EQ(read.image->chroma.pixels.data[0], 128);

    // Only the metadata changes: it now claims 64 columns while the luma plane still has 32.
    info.intrinsics = testing::pinholeOf(64, 16);
    frame->setCameraImageInfo(info);
    const ByteBuffer mismatched = recordOf(*frame, &settings);
    ColorFrameData refused;
    // The range still has its flag set from the good record, so this also checks that a refused
    // read clears it.
    readColorFrameRecord(refused, mismatched.data, mismatched.size, 0, &range, false);
    EXPECT_FALSE(range.flag);
    EXPECT_FALSE(refused.info.isValid());
    EXPECT_EQ(refused.image->luma.pixels.size, 0u);
}

TEST(ColorFrameRecord, TheSerializableFormIsAJpegRecordReadUpToItsImage) {
    const auto frame = smoothFrame(16, 8);
    MemoryBlockBuffer out;
    const uint64_t written = frame->serialize(out);
    EXPECT_EQ(written, out.size());
    // The size is reported as 0 even though the record has bytes, so callers must take the length
    // from what serialize returns.
    EXPECT_EQ(frame->serializedSize(), 0u);
    ByteBuffer bytes = byteBufferView(out.data(), out.size());
    ColorFrameData read;
    // This read stops in front of the image and returns that position. The header found there
    // carries the JPEG tag, so a caller can go on to the payload from it.
    const uint64_t consumed = read.deserialize(bytes, 0);
    EXPECT_LT(consumed, written);
    EXPECT_EQ(read.info.tag6Integer, -77);
    EXPECT_EQ(read.info.presentationTimestamp, frame->info.presentationTimestamp);
    FieldHeader next;
    std::memcpy(&next, out.data() + consumed, sizeof next);
    EXPECT_EQ(next.tag, kJpegPayloadTag);
}

}  // namespace
}  // namespace kv
