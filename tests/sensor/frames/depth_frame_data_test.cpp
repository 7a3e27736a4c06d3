/*
 * Checks the tagged record form of DepthFrameData in both directions. A field is an 8-byte header
 * of tag and length followed by its value, written either by serialize or by hand through
 * RecordBuilder, then read with deserialize or walked with tagsOf. The later tests share kCamera,
 * a 4 x 2 camera, because a record whose depth intrinsics are 0 x 0 is refused. Together they pin
 * exact offsets, the raw frame class picked from the sensor kind, a byte-identical second
 * serialization, and bad fields being dropped while the record is still accepted.
 */
#include "sensor/frames/depth_frame_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "sensor/frames/depth_sensor_frame.h"
#include "sensor/frames/disparity_sensor_frame.h"
#include "sensor/frames/shift_sensor_frame.h"
#include "sensor/serialization/serialization_fields.h"

namespace kv {
namespace {

// Steps from header to header and gathers the tags in stored order. Ending at bytes.size without
// truncation shows that the lengths add up to the whole buffer, so a stray or missing byte fails
// the caller's test even when the tags match.
std::vector<std::uint32_t> tagsOf(const ByteBuffer& bytes) {
    std::vector<std::uint32_t> tags;
    TaggedFieldCursor cursor(bytes);
    TaggedField f;
    while (cursor.next(f)) tags.push_back(f.tag);
    EXPECT_FALSE(cursor.truncated());
    EXPECT_EQ(cursor.position(), bytes.size);
    return tags;
}

// A record of the fields given, in order.
struct RecordBuilder {
    // Declared ahead of the writer because members are initialised in declaration order and the
    // writer is given this buffer.
    MemoryBlockBuffer buffer;
    RecordWriter writer{buffer, 0};
    template <class T>
    RecordBuilder& add(std::uint32_t tag, const T& v) {
        writer.value(tag, v);
        return *this;
    }
    // Takes the length separately from the type, so a test can write a field whose size does not
    // suit its tag.
    RecordBuilder& raw(std::uint32_t tag, const void* p, std::uint64_t n) {
        writer.field(tag, p, n);
        return *this;
    }
    ByteBuffer bytes() { return byteBufferView(buffer.block().data, buffer.size()); }
};

const VL::Intrinsics kCamera(4, 2, 100, 100, 2, 1, 0, 0, 0, 0, 0);

TEST(DepthFrameData, DefaultRecordIsPinned) {
    DepthFrameData data;
    ByteBuffer out;
    ASSERT_TRUE(data.serialize(out));
    EXPECT_EQ(out.size, 1294u);
    EXPECT_EQ(tagsOf(out), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 8, 15, 17, 11, 18}));
    // Positions of the fixed fields and the unset sensor kind.
    std::uint32_t header[2];
    // Tag 15 has a one-byte value, so its header at 248 is followed by the value at 256. Tags 17
    // and 11 fill bytes 257 to 288, and tag 18 starts at 289: 289 + 8 + 997 = 1294, the full size.
    std::memcpy(header, out.data + 248, 8);
    EXPECT_EQ(header[0], 15u);
    EXPECT_EQ(header[1], 1u);
    EXPECT_EQ(out.data[256], 255);
    std::memcpy(header, out.data + 289, 8);
    EXPECT_EQ(header[0], 18u);
    EXPECT_EQ(header[1], 997u);
    // The field values are the metadata's bytes.
    const auto* m = reinterpret_cast<const std::uint8_t*>(&data.metadata);
    EXPECT_EQ(std::memcmp(out.data + 8, m + 216, 44), 0);
    EXPECT_EQ(std::memcmp(out.data + 100, m + 136, 40), 0);
    EXPECT_EQ(std::memcmp(out.data + 148, m + 64, 72), 0);

    DepthFrameData back;
    back.metadata.sensorKind = 3;
    EXPECT_FALSE(back.deserialize(out)) << "0 x 0 depth intrinsics are not valid";
}

TEST(DepthFrameData, ReadsByTagAndBuildsTheRawFrameOfItsKind) {
    const std::uint8_t disparity = 1;
    RecordBuilder b;
    // Tag 42 is not a known field and has to be stepped over by its length, or tag 15 behind it
    // would be missed. Tags 3 to 6 are absent, which does not make the read fail.
    b.add(1, kCamera).add(2, std::array<float, 3>{6.5f, 90, 0.078f}).add(42, 7.0).add(15, disparity);
    DepthFrameData data;
    ASSERT_TRUE(data.deserialize(b.bytes()));
    EXPECT_EQ(data.metadata.depthParameters[1], 90.0f);
    ASSERT_NE(dynamic_cast<DisparitySensorFrame*>(data.rawFrame.get()), nullptr);
    EXPECT_EQ(data.metadata.sensorKind, 1);
    // No tag 8 and not registered: no depth offset.
    EXPECT_EQ(data.metadata.depthUnitValue, 0.0f);
    EXPECT_TRUE(data.canApplyExpensiveCorrection());

    RecordBuilder none;
    none.add(1, kCamera);
    DepthFrameData plain;
    ASSERT_TRUE(plain.deserialize(none.bytes()));
    // Without tag 15 the kind becomes 0, not the 255 of a fresh object, and no raw frame is built.
    EXPECT_EQ(plain.metadata.sensorKind, 0);
    EXPECT_EQ(plain.rawFrame, nullptr);
    plain.computeDepthImage(0);
    EXPECT_EQ(plain.depthImage.pixels.size, 0u);
    EXPECT_TRUE(plain.canApplyExpensiveCorrection());
    plain.metadata.registered = 1;
    EXPECT_FALSE(plain.canApplyExpensiveCorrection());
    plain.metadata.sensorKind = 4;
    // Cleared so that the refusal below can only come from kind 4.
    plain.metadata.registered = 0;
    EXPECT_FALSE(plain.canApplyExpensiveCorrection());
}

TEST(DepthFrameData, RoundTripsARawFrameAndImages) {
    DepthFrameData data;
    data.metadata.depthIntrinsics = data.metadata.sensorIntrinsics = kCamera;
    data.metadata.depthParameters[0] = 6.5f;
    data.metadata.depthParameters[1] = 90;
    data.metadata.depthParameters[2] = 0.078f;
    data.metadata.depthFormatCode = 1;
    data.metadata.depthUnitValue = 0.0f;
    data.metadata.sensorKind = 0;
    data.metadata.extrinsicsEntries[3].registered = 1;
    data.metadata.extrinsicsEntries[3].tx = 0.25f;
    auto raw = std::make_unique<DepthSensorFrame>();
    raw->fillTestPattern(data.metadata);
    data.rawFrame = std::move(raw);
    data.computeDepthImage(0);
    // With a raw frame attached and both flags set, the record gains tags 7, 9 and 10, placed
    // between 11 and 18; the default record has none of them.
    data.hasDepthImage = data.hasRawValueImage = true;
    ByteBuffer out;
    ASSERT_TRUE(data.serialize(out));
    EXPECT_EQ(tagsOf(out), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 8, 15, 17, 11, 7, 9, 10, 18}));

    DepthFrameData back;
    ASSERT_TRUE(back.deserialize(out));
    EXPECT_TRUE(back.hasDepthImage && back.hasRawValueImage);
    ASSERT_EQ(back.depthImage.pixels.size, 32u);
    EXPECT_EQ(std::memcmp(back.depthImage.pixels.data, data.depthImage.pixels.data, 32), 0);
    EXPECT_EQ(back.metadata.extrinsicsEntries[3].tx, 0.25f);
    auto* frame = dynamic_cast<DepthSensorFrame*>(back.rawFrame.get());
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(std::memcmp(frame->image.pixels.data,
                          static_cast<DepthSensorFrame*>(data.rawFrame.get())->image.pixels.data, 16),
              0);
    ByteBuffer again;
    back.serialize(again);
    // Asserted first because memcmp reads out.size bytes from both buffers.
    ASSERT_EQ(again.size, out.size);
    EXPECT_EQ(std::memcmp(again.data, out.data, out.size), 0);

    // Copies own a clone of the raw frame.
    DepthFrameData copy(back);
    EXPECT_NE(copy.rawFrame.get(), back.rawFrame.get());
    EXPECT_EQ(copy.depthImage.width, 4);
}

TEST(DepthFrameData, HostileFieldsAreRefusedWithoutEscapingErrors) {
    // Ten extrinsics entries, one more than the metadata holds.
    struct Entries {
        std::uint32_t tag = 0, length = 8;
        std::uint64_t count = 10;
    } tooMany;
    // An image field shorter than the camera's pixels.
    const float two[2] = {1.0f, 2.0f};
    // A length running past the end.
    const std::uint32_t truncated[3] = {8, 400, 0};
    RecordBuilder b;
    // Tag 18 announces ten entries but ends after the count, and tag 10 brings 8 bytes where 4 x 2
    // floats need 32. The camera in tag 1 is usable, so deserialize still returns true and the
    // targets of those two fields stay empty.
    b.add(1, kCamera).add(18, tooMany).raw(10, two, sizeof two).raw(99, truncated, sizeof truncated);
    DepthFrameData data;
    EXPECT_NO_THROW(EXPECT_TRUE(data.deserialize(b.bytes())));
    EXPECT_FALSE(data.hasDepthImage);
    EXPECT_EQ(data.depthImage.pixels.size, 0u);
    EXPECT_EQ(data.metadata.extrinsicsEntries[0].registered, 0);
    // A tag-16 record with no raw frame to read it.
    RecordBuilder orphan;
    orphan.add(1, kCamera).raw(16, two, sizeof two);
    EXPECT_TRUE(data.deserialize(orphan.bytes()));
}

}  // namespace
}  // namespace kv
