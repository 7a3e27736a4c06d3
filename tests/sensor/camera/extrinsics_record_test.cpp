/*
 * Checks that an extrinsics record is stored as seven tagged floats in the order tx, ty, tz, qx,
 * qy, qz, qw, and that a record cut after a whole field still yields the fields before the cut.
 */
#include "sensor/camera/extrinsics_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "sensor/serialization/serialization_buffer.h"

namespace {

using kv::ExtrinsicsRecord;
using kv::ExtrinsicsValues;

// Copies the bytes out because a field at an arbitrary offset need not be aligned for a 32-bit
// read.
std::uint32_t word(const kv::ByteBuffer& b, std::uint64_t at) {
    std::uint32_t w;
    std::memcpy(&w, b.data + at, 4);
    return w;
}

TEST(ExtrinsicsRecord, SevenTaggedFloatsIn84Bytes) {
    const ExtrinsicsValues v{1.5f, -2, 3, 0.1f, 0.2f, 0.3f, 0.9f};
    kv::MemoryBlockBuffer out;
    EXPECT_EQ(ExtrinsicsRecord(v).serialize(out), 84u);
    ASSERT_EQ(out.size(), 84u);
    const float expected[7] = {v.tx, v.ty, v.tz, v.qx, v.qy, v.qz, v.qw};
    // Field i starts at 12 * i with its tag, then the size 4, then the float, so qx has its tag at
    // byte 36 and its value at byte 44.
    for (std::uint32_t i = 0; i < 7; ++i) {
        EXPECT_EQ(word(out.block(), 12 * i), i);
        EXPECT_EQ(word(out.block(), 12 * i + 4), 4u);
        float f;
        std::memcpy(&f, out.block().data + 12 * i + 8, 4);
        EXPECT_EQ(f, expected[i]);
    }
    ExtrinsicsRecord back;
    EXPECT_EQ(back.deserialize(out.block(), 0), 84u);
    EXPECT_EQ(std::memcmp(&back.values(), &v, sizeof v), 0);
}

TEST(ExtrinsicsRecord, ReadingStopsQuietlyAtTheFirstMissingField) {
    kv::MemoryBlockBuffer out;
    ExtrinsicsRecord(ExtrinsicsValues{1, 2, 3, 4, 5, 6, 7}).serialize(out);
    // 36 bytes are three fields of 12. The read returns those 36 bytes, not 0, and leaves the
    // remaining values NaN.
    const kv::ByteBuffer firstThree = kv::byteBufferView(out.block().data, 36);
    ExtrinsicsRecord back;
    EXPECT_EQ(back.deserialize(firstThree, 0), 36u);
    EXPECT_EQ(back.values().tz, 3);
    EXPECT_TRUE(std::isnan(back.values().qx));
    EXPECT_TRUE(std::isnan(back.values().qw));
}

}  // namespace
