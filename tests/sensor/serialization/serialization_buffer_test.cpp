#include "sensor/serialization/serialization_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "serialization_test_records.h"

namespace kv {
namespace {

using testing::bytesOf;

TEST(MemoryBlockBuffer, OwnBlockGrowsAsWritten) {
    MemoryBlockBuffer buffer;
    std::vector<uint8_t> bytes(10000, 0xab);
    ASSERT_TRUE(writeToSerializationBuffer(buffer, bytes.data(), 3));
    ASSERT_TRUE(writeToSerializationBuffer(buffer, bytes.data(), bytes.size()));
    EXPECT_EQ(buffer.size(), 10003u);
    EXPECT_EQ(buffer.block().size, 10003u);
    EXPECT_GE(buffer.capacity(), 10003u);
    EXPECT_EQ(buffer.data()[10002], 0xab);
}

TEST(MemoryBlockBuffer, WritesBackIntoEarlierBytes) {
    ByteBuffer block;
    MemoryBlockBuffer buffer(block);
    std::vector<uint8_t> zeros(40, 0);
    ASSERT_TRUE(writeToSerializationBuffer(buffer, zeros.data(), zeros.size()));
    const uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};

    // Entirely behind the position: 8 bytes that lie 20 bytes before the end; size unchanged.
    ASSERT_TRUE(writeToSerializationBuffer(buffer, eight, 8, 20));
    EXPECT_EQ(buffer.size(), 40u);
    std::vector<uint8_t> expected(40, 0);
    std::memcpy(expected.data() + 20, eight, 8);
    EXPECT_EQ(bytesOf(block), expected);

    // Straddling the position: grows the size by the 4 bytes past it.
    ASSERT_TRUE(writeToSerializationBuffer(buffer, eight, 8, 4));
    EXPECT_EQ(buffer.size(), 44u);
    expected.resize(44);
    std::memcpy(expected.data() + 36, eight, 8);
    EXPECT_EQ(bytesOf(block), expected);

    // Never before the first byte.
    EXPECT_FALSE(writeToSerializationBuffer(buffer, eight, 8, 45));
    EXPECT_TRUE(buffer.failed());
    EXPECT_EQ(bytesOf(block), expected);
}

TEST(MemoryBlockBuffer, BorrowedBlockStartsAtByteZero) {
    ByteBuffer block;
    ASSERT_TRUE(block.resize(16));
    std::memset(block.data, 0xee, 16);
    MemoryBlockBuffer buffer(block);
    EXPECT_EQ(buffer.size(), 0u);
    const uint8_t two[2] = {1, 2};
    ASSERT_TRUE(writeToSerializationBuffer(buffer, two, 2));
    EXPECT_EQ(block.size, 2u);
    EXPECT_EQ(block.data[0], 1);
    EXPECT_EQ(block.data[1], 2);
}

// Over the caller's memory the block cannot grow: a record that does not fit stops at the first
// field that would cross the end, and nothing past the memory is touched.
TEST(MemoryBlockBuffer, CallerMemoryRefusesWritesPastItsEnd) {
    std::vector<uint8_t> memory(100, 0xcc);
    ByteBuffer block;
    block.attachExternal(memory.data(), 40, false);
    MemoryBlockBuffer buffer(block);

    testing::SevenFloats record;
    for (int i = 0; i < 7; ++i) record.v[i] = float(i);
    const uint64_t written = record.serialize(buffer);
    EXPECT_TRUE(buffer.failed());
    EXPECT_EQ(written, 36u);  // three whole fields; the fourth header would cross the end
    EXPECT_EQ(buffer.size(), 36u);
    for (size_t i = 40; i < memory.size(); ++i) ASSERT_EQ(memory[i], 0xcc) << i;
    EXPECT_EQ(block.data, memory.data());

    // Later writes are refused too, even ones that would fit.
    const uint8_t one = 1;
    EXPECT_FALSE(writeToSerializationBuffer(buffer, &one, 1));
    EXPECT_EQ(buffer.size(), 36u);

    // A block exactly as large as the record takes it whole.
    ByteBuffer exact;
    exact.attachExternal(memory.data(), 84, false);
    MemoryBlockBuffer fits(exact);
    EXPECT_EQ(record.serialize(fits), 84u);
    EXPECT_FALSE(fits.failed());
}

TEST(MemoryBlockBuffer, SetSizeBeyondCallerMemoryIsRefused) {
    uint8_t memory[8];
    ByteBuffer block;
    block.attachExternal(memory, sizeof memory, false);
    MemoryBlockBuffer buffer(block);
    buffer.setSize(6);
    EXPECT_EQ(buffer.size(), 6u);
    buffer.setSize(9);
    EXPECT_EQ(buffer.size(), 6u);
    EXPECT_EQ(block.size, 6u);
    EXPECT_TRUE(buffer.failed());
}

}  // namespace
}  // namespace kv
