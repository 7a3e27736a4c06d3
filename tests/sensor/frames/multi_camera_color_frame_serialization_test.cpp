/*
 * Checks the tagged byte form of a multi-camera colour frame: a camera count, a reference index
 * and then one record per camera. rig builds frames with smooth pictures, settingsFor gives each
 * camera its codec mode and stream, and sequential writes the same form by hand as the reference
 * for the parallel writer. The reading tests cover appended cameras, bad headers, foreign fields
 * between records and input cut short. Codec settings and decoder states are held by the caller,
 * and where frames follow each other in a stream the same ones are passed again.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "color_frame_test_frames.h"
#include "sensor/frames/color_frame_record.h"
#include "sensor/frames/multi_camera_color_frame_data.h"
#include "sensor/serialization/serialization_fields.h"

namespace kv {
namespace {

// A gentle gradient survives lossy coding with small errors, which the tolerance in the round trip
// relies on. The largest value used, in the third 64 x 48 camera, is 50 + 126 + 47 + 18 = 241, so
// the samples don't wrap at 256 and make a hard edge.
std::shared_ptr<ColorFrameData> smoothCamera(int w, int h, int shift) {
    auto frame = testing::makeFrame(w, h, uint8_t(shift));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) frame->image->luma.row(y)[x] = uint8_t(50 + 2 * x + y + shift);
    return frame;
}

// The reference index is 1 as soon as there are two cameras, so that a reader which merely leaves
// it at 0 is noticed.
MultiCameraColorFrame rig(int cameras, int w = 64, int h = 48) {
    MultiCameraColorFrame frame;
    for (int i = 0; i < cameras; ++i) frame.addCamera(smoothCamera(w, h, 9 * i));
    frame.referenceCameraIndex = cameras > 1 ? 1 : 0;
    return frame;
}

// Cameras get consecutive stream numbers, since two cameras on one stream would mix their pictures
// in one encoder.
std::vector<ImageCodecSettings> settingsFor(int cameras, int32_t mode, int32_t firstStream) {
    std::vector<ImageCodecSettings> s;
    for (int i = 0; i < cameras; ++i) {
        s.emplace_back(0, firstStream + i);
        s.back().mode = mode;
    }
    return s;
}

std::vector<uint8_t> bytesOf(MemoryBlockBuffer& b) {
    return std::vector<uint8_t>(b.data(), b.data() + b.size());
}

// The bytes with every stream-number value zeroed, so that two runs on different streams compare.
std::vector<uint8_t> withoutStreamNumbers(std::vector<uint8_t> bytes) {
    // Walks the flat run of fields, each an 8-byte header followed by h.length bytes. A 4-byte
    // value therefore moves p by 12. The length is checked against the end before anything is
    // cleared, and the walk stops when no whole header is left.
    uint64_t p = 0;
    while (p + 8 <= bytes.size()) {
        FieldHeader h;
        std::memcpy(&h, bytes.data() + p, sizeof h);
        if (h.tag == kStreamNumberTag && p + 8 + h.length <= bytes.size())
            std::memset(bytes.data() + p + 8, 0, h.length);
        p += 8 + h.length;
    }
    return bytes;
}

// The tagged form written one camera after another on this thread.
std::vector<uint8_t> sequential(const MultiCameraColorFrame& frame,
                                std::vector<ImageCodecSettings>& settings) {
    // Count and reference index must come first under tags 1 and 2, as the parallel writer puts
    // them, or the byte comparison fails at the start.
    MemoryBlockBuffer out;
    RecordWriter header(out, 0);
    header.value(1, frame.cameraCount);
    header.value(2, frame.referenceCameraIndex);
    for (size_t i = 0; i < frame.cameras.size(); ++i)
        serializeColorFrame(*frame.cameras[i], out, &settings[i], false);
    return bytesOf(out);
}

TEST(MultiCameraSerialization, ParallelEncodingEqualsSequentialEncodingByteForByte) {
    const MultiCameraColorFrame frame = rig(2);
    for (int32_t mode : {1, 0, 3}) {
        // The two writers use separate stream ranges, for mode 1 streams 310 and 311 against 410
        // and 411. Sharing them would let one writer's frames advance the encoder state of the
        // other.
        std::vector<ImageCodecSettings> parallel = settingsFor(2, mode, 300 + 10 * mode);
        std::vector<ImageCodecSettings> alone = settingsFor(2, mode, 400 + 10 * mode);
        // The second round sends the same frame into streams that have already coded one, so state
        // carried between frames is compared as well.
        for (int t = 0; t < 2; ++t) {
            MemoryBlockBuffer out;
            const uint64_t written = frame.serialize(out, parallel);
            EXPECT_EQ(written, out.size());
            // Encoders of different streams, fed the same frames, give the same access units.
            EXPECT_EQ(withoutStreamNumbers(bytesOf(out)), withoutStreamNumbers(sequential(frame, alone)))
                << "mode " << mode << " frame " << t;
        }
    }
    // One camera is written on the calling thread, the same way.
    const MultiCameraColorFrame one = rig(1);
    // Both sides use stream 0 here, so the bytes must match without clearing the stream numbers.
    std::vector<ImageCodecSettings> a = settingsFor(1, 1, 0), b = settingsFor(1, 1, 0);
    MemoryBlockBuffer out;
    one.serialize(out, a);
    EXPECT_EQ(bytesOf(out), sequential(one, b));
}

TEST(MultiCameraSerialization, RecordsComeBackWithTheirCamerasInOrder) {
    const MultiCameraColorFrame frame = rig(3);
    std::vector<ImageCodecSettings> h264 = settingsFor(3, 0, 500);
    // Kept outside the loop because the second H.264 frame of a stream may need what its decoder
    // kept from the first.
    std::vector<ColorPayloadRange> decoders;
    for (int t = 0; t < 2; ++t) {
        MemoryBlockBuffer out;
        frame.serialize(out, h264);
        const ByteBuffer bytes = byteBufferView(out.data(), out.size());
        MultiCameraColorFrame read;
        // Reading appends: with one camera already present, three records give a count of 4 and
        // record i lands at index i + 1. The decoder states count just the records read, so they
        // stay at 3.
        read.addCamera(std::make_shared<ColorFrameData>());
        EXPECT_EQ(read.deserialize(bytes, 0, decoders), out.size());
        ASSERT_EQ(decoders.size(), 3u);
        ASSERT_EQ(read.cameraCount, 4);
        EXPECT_EQ(read.referenceCameraIndex, 1);
        for (int i = 0; i < 3; ++i) {
            const ColorFrameData& camera = *read.cameras[size_t(i) + 1];
            EXPECT_TRUE(decoders[size_t(i)].flag) << t << " " << i;
            EXPECT_TRUE(camera.info.isValid());
            EXPECT_EQ(camera.info.presentationTimestamp,
                      frame.cameras[size_t(i)]->info.presentationTimestamp);
            ASSERT_EQ(camera.image->luma.width, 64);
            // H.264 is lossy, so the sample may differ by up to 6 levels.
            EXPECT_NEAR(camera.image->luma.row(20)[30], frame.cameras[size_t(i)]->image->luma.row(20)[30], 6);
        }
    }
    // The plain interface writes JPEG and reads back to the end position.
    MemoryBlockBuffer out;
    const uint64_t written = frame.serialize(out);
    EXPECT_EQ(written, out.size());
    MultiCameraColorFrame read;
    const ByteBuffer bytes = byteBufferView(out.data(), out.size());
    // The call goes through the base class to reach the form without decoder states.
    EXPECT_EQ(static_cast<Serializable&>(read).deserialize(bytes, 0), out.size());
    EXPECT_EQ(read.cameraCount, 3);
    EXPECT_TRUE(read.cameras[2]->info.isValid());
    // The size is an estimate, not the bytes written: a quarter of the 4608 raw luma and chroma
    // bytes is 1152 per camera, which with 12 more makes 3468 for three.
    EXPECT_EQ(frame.serializedSize(), 3 * ((64 * 48 + 64 * 24) / 4) + 12u);
}

TEST(MultiCameraSerialization, HeaderEdgeCases) {
    MemoryBlockBuffer noCount;
    // A reference index alone is no header: without the count under tag 1 the read throws.
    RecordWriter(noCount, 0).value(2, int32_t(0));
    std::vector<ColorPayloadRange> states;
    MultiCameraColorFrame read;
    EXPECT_THROW(read.deserialize(byteBufferView(noCount.data(), noCount.size()), 0, states),
                 std::length_error);

    MemoryBlockBuffer zero;
    RecordWriter(zero, 0).value(1, int32_t(0));
    RecordWriter(zero, 0).value(2, int32_t(0));
    // Zero cameras is a legal frame of two fields, 2 * (8 + 4) = 24 bytes.
    EXPECT_EQ(read.deserialize(byteBufferView(zero.data(), zero.size()), 0, states), 24u);
    EXPECT_EQ(read.cameraCount, 0);

    // Even the modest count of 5 is refused, as no bytes follow the header to hold five records.
    // That fresh stays empty shows the count is checked before decoder states are created for it.
    for (int32_t count : {-1, 1 << 30, 5}) {
        MemoryBlockBuffer huge;
        RecordWriter(huge, 0).value(1, count);
        RecordWriter(huge, 0).value(2, int32_t(0));
        std::vector<ColorPayloadRange> fresh;
        EXPECT_THROW(read.deserialize(byteBufferView(huge.data(), huge.size()), 0, fresh), std::length_error)
            << count;
        EXPECT_TRUE(fresh.empty());
    }

    MultiCameraColorFrame empty;
    MemoryBlockBuffer out;
    std::vector<ImageCodecSettings> none;
    EXPECT_THROW(empty.serialize(out, none), std::out_of_range);
    const MultiCameraColorFrame two = rig(2);
    std::vector<ImageCodecSettings> one = settingsFor(1, 1, 0);
    // One settings entry is needed per camera; two cameras with one entry throw.
    EXPECT_THROW(two.serialize(out, one), std::out_of_range);
}

TEST(MultiCameraSerialization, FieldsBetweenRecordsAreSkippedUpToTheNextCamera) {
    const MultiCameraColorFrame frame = rig(2, 16, 8);
    std::vector<ImageCodecSettings> jpeg = settingsFor(2, 1, 0);
    MemoryBlockBuffer out;
    RecordWriter header(out, 0);
    header.value(1, int32_t(2));
    header.value(2, int32_t(0));
    serializeColorFrame(*frame.cameras[0], out, &jpeg[0], false);
    // Two fields that belong to no camera, of different lengths, stand between the records. The
    // reader has to step over them by their lengths and still find the second camera.
    RecordWriter extra(out, 0);
    extra.value(77, int64_t(5));
    extra.value(31, int32_t(9));
    serializeColorFrame(*frame.cameras[1], out, &jpeg[1], false);
    MultiCameraColorFrame read;
    std::vector<ColorPayloadRange> states;
    EXPECT_EQ(read.deserialize(byteBufferView(out.data(), out.size()), 0, states), out.size());
    ASSERT_EQ(read.cameraCount, 2);
    EXPECT_EQ(read.cameras[1]->info.presentationTimestamp, frame.cameras[1]->info.presentationTimestamp);
    EXPECT_EQ(read.cameras[1]->image->luma.width, 16);
}

TEST(MultiCameraSerialization, CutFramesAreReadWithinTheirBytes) {
    const MultiCameraColorFrame frame = rig(2, 32, 16);
    std::vector<ImageCodecSettings> h264 = settingsFor(2, 0, 600);
    // The stream is encoded once, and the cuts are all taken from this one output with fresh
    // decoder states.
    MemoryBlockBuffer out;
    frame.serialize(out, h264);
    for (uint64_t cut = 0; cut < out.size(); cut += 37) {
        // An exact copy puts the end of the allocation at the cut, so that a read past it can be
        // caught by a memory checker.
        std::vector<uint8_t> copy(out.data(), out.data() + cut);
        MultiCameraColorFrame read;
        std::vector<ColorPayloadRange> states;
        try {
            // A cut inside a record is not an error in itself: the read may return normally, but
            // its end position must stay within the bytes given.
            EXPECT_LE(read.deserialize(byteBufferView(copy.data(), copy.size()), 0, states), cut);
            for (const auto& camera : read.cameras) {
                if (camera->info.isValid()) {
                    // A camera whose metadata arrived whole must have pixel storage too, even if
                    // its picture was cut off.
                    EXPECT_GT(camera->image->luma.pixels.size, 0u);
                }
            }
        } catch (const std::length_error&) {
            // Until the bytes could hold a field header per camera.
            EXPECT_LT(cut, 24u + 2 * 8u);
        }
    }
}

}  // namespace
}  // namespace kv
