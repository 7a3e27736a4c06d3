/*
 * Checks the byte layout of a camera intrinsics record by writing a known block, inspecting the
 * raw words and reading them back. Each field takes 12 bytes: a tag, a payload length of 4 and the
 * value. A second test cuts the input short to show that reading is incremental.
 */
#include "sensor/camera/kb_intrinsics_record.h"

#include <gtest/gtest.h>

#include <cstring>

#include "sensor/serialization/serialization_buffer.h"

namespace {

using kv::KBIntrinsicsBlock;
using kv::KBIntrinsicsRecord;

// Copies the word out with memcpy, so the offset needs no alignment; the caller keeps at + 4
// within the buffer.
std::uint32_t word(const kv::ByteBuffer& b, std::uint64_t at) {
    std::uint32_t w;
    std::memcpy(&w, b.data + at, 4);
    return w;
}

const KBIntrinsicsBlock kCamera{281.5f, 282.25f, 320.1f, 239.9f, 0.1f, -0.02f, 0.003f, -0.0004f, 640, 480};

TEST(KBIntrinsicsRecord, TenTaggedFieldsIn120Bytes) {
    kv::MemoryBlockBuffer out;
    const KBIntrinsicsRecord record(kCamera);
    EXPECT_EQ(record.serializedSize(), 120u);
    EXPECT_EQ(record.serialize(out), 120u);
    ASSERT_EQ(out.size(), 120u);
    for (std::uint32_t i = 0; i < 10; ++i) {
        EXPECT_EQ(word(out.block(), 12 * i), i);
        EXPECT_EQ(word(out.block(), 12 * i + 4), 4u);
        // The fields follow the block's own order, so its bytes are the values' bytes.
        EXPECT_EQ(
            std::memcmp(out.block().data + 12 * i + 8, reinterpret_cast<const char*>(&kCamera) + 4 * i, 4),
            0);
    }
    KBIntrinsicsRecord back;
    EXPECT_EQ(back.deserialize(out.block(), 0), 120u);
    EXPECT_EQ(std::memcmp(&back.values(), &kCamera, sizeof kCamera), 0);
}

TEST(KBIntrinsicsRecord, ReadingStopsAtTheFirstMissingFieldKeepingTheRest) {
    kv::MemoryBlockBuffer out;
    KBIntrinsicsRecord(kCamera).serialize(out);
    const KBIntrinsicsBlock before{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    KBIntrinsicsRecord back(before);
    // Tags 0 to 4, then the first half of tag 5.
    EXPECT_EQ(back.deserialize(kv::byteBufferView(out.block().data, 66), 0), 60u);
    const KBIntrinsicsBlock& v = back.values();
    EXPECT_EQ(v.fx, kCamera.fx);
    EXPECT_EQ(v.k1, kCamera.k1);
    EXPECT_EQ(v.k2, 6);
    EXPECT_EQ(v.k4, 8);
    EXPECT_EQ(v.width, 9);
    EXPECT_EQ(v.height, 10);
}

}  // namespace
