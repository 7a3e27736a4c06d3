#include "sensor/serialization/serialization_fields.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "serialization_test_records.h"

namespace kv {
namespace {

using testing::bytesOf;
using testing::floatBytes;
using testing::Outer;
using testing::put32;
using testing::putField;
using testing::SevenFloats;

// The extrinsics-shaped record with translation (1, 2, 3) and the identity rotation, by hand.
std::vector<uint8_t> goldenSevenFloats() {
    return {
        0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3f,  // tag 0: 1.0f
        0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40,  // tag 1: 2.0f
        0x02, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x40,  // tag 2: 3.0f
        0x03, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // tag 3: 0.0f
        0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // tag 4: 0.0f
        0x05, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // tag 5: 0.0f
        0x06, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3f,  // tag 6: 1.0f
    };
}

SevenFloats sampleSevenFloats() {
    SevenFloats r;
    const float v[7] = {1, 2, 3, 0, 0, 0, 1};
    std::memcpy(r.v, v, sizeof v);
    return r;
}

// Reads through an exactly sized heap copy, so that any read past the end trips AddressSanitizer.
template <class Record>
uint64_t readExact(Record& record, const std::vector<uint8_t>& bytes, uint64_t offset = 0) {
    std::vector<uint8_t> exact(bytes);
    exact.shrink_to_fit();
    const ByteBuffer view = byteBufferView(exact.empty() ? nullptr : exact.data(), exact.size());
    return record.deserialize(view, offset);
}

bool isUnknown(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return bits == 0xFFC00000u;
}

TEST(TaggedRecord, FixedRecordMatchesGoldenBytes) {
    MemoryBlockBuffer buffer;
    const SevenFloats record = sampleSevenFloats();
    EXPECT_EQ(record.serialize(buffer), 84u);
    EXPECT_EQ(bytesOf(buffer.block()), goldenSevenFloats());

    SevenFloats back;
    EXPECT_EQ(readExact(back, goldenSevenFloats()), 84u);
    EXPECT_EQ(0, std::memcmp(back.v, record.v, sizeof record.v));

    // Appending after earlier content leaves the earlier bytes alone.
    const uint8_t lead[3] = {9, 9, 9};
    MemoryBlockBuffer second;
    ASSERT_TRUE(writeToSerializationBuffer(second, lead, 3));
    EXPECT_EQ(record.serialize(second), 84u);
    EXPECT_EQ(second.size(), 87u);
    SevenFloats atOffset;
    EXPECT_EQ(atOffset.deserialize(second.block(), 3), 84u);
    EXPECT_EQ(0, std::memcmp(atOffset.v, record.v, sizeof record.v));
}

TEST(TaggedRecord, NestedRecordLengthIsPatched) {
    Outer outer;
    outer.id = 0x01020304;
    outer.inner = sampleSevenFloats();
    outer.payload = {0xaa, 0xbb};

    std::vector<uint8_t> expected;
    putField(expected, 1, {0x04, 0x03, 0x02, 0x01});
    putField(expected, 2, goldenSevenFloats());  // header {2, 84} at position 12
    putField(expected, 3, {0xaa, 0xbb});

    MemoryBlockBuffer buffer;
    EXPECT_EQ(outer.serialize(buffer), expected.size());
    EXPECT_EQ(bytesOf(buffer.block()), expected);

    Outer back;
    EXPECT_EQ(readExact(back, expected), expected.size());
    EXPECT_EQ(back.id, outer.id);
    EXPECT_EQ(back.innerConsumed, 84u);
    EXPECT_EQ(0, std::memcmp(back.inner.v, outer.inner.v, sizeof outer.inner.v));
    EXPECT_EQ(back.payload, outer.payload);
}

TEST(TaggedRecord, EmptyNestedRecordKeepsZeroLengthHeader) {
    struct WithEmpty final : Serializable {
        testing::EmptyRecord inner;
        uint64_t serialize(SerializationBuffer& buffer) const override {
            RecordWriter w(buffer, 0);
            w.value(1, uint8_t{1});
            w.nested(5, inner);
            w.value(6, uint8_t{0});
            return w.written();
        }
        uint64_t deserialize(const ByteBuffer&, uint64_t) override { return 0; }
    } record;
    MemoryBlockBuffer buffer;
    EXPECT_EQ(record.serialize(buffer), 9u + 8u + 9u);
    std::vector<uint8_t> expected;
    putField(expected, 1, {1});
    putField(expected, 5, {});
    putField(expected, 6, {0});
    EXPECT_EQ(bytesOf(buffer.block()), expected);
}

// The inner record reads only its own value bytes, and the outer read advances by the stored
// length whatever the inner record made of them.
TEST(TaggedRecord, NestedReaderIsBoundedByItsField) {
    std::vector<uint8_t> bytes;
    putField(bytes, 1, {1, 0, 0, 0});
    std::vector<uint8_t> inner;
    putField(inner, 0, floatBytes(5.0f));
    inner.push_back(0x77);  // a stray byte the inner reader ignores
    putField(bytes, 2, inner);
    putField(bytes, 3, {0x42});  // would look like more inner fields to an unbounded reader

    Outer back;
    EXPECT_EQ(readExact(back, bytes), bytes.size());
    EXPECT_EQ(back.innerConsumed, 12u);
    EXPECT_EQ(back.inner.v[0], 5.0f);
    EXPECT_TRUE(isUnknown(back.inner.v[1]));
    EXPECT_EQ(back.payload, std::vector<uint8_t>{0x42});
}

TEST(OrderedFieldReader, StopsQuietlyAtMissingShortOrMisplacedFields) {
    const std::vector<uint8_t> golden = goldenSevenFloats();
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint64_t consumed;
        int fieldsRead;
    };
    std::vector<Case> cases;
    cases.push_back({"first two fields only", {golden.begin(), golden.begin() + 24}, 24, 2});
    cases.push_back({"third header, value cut short", {golden.begin(), golden.begin() + 34}, 32, 2});
    cases.push_back({"third header cut short", {golden.begin(), golden.begin() + 30}, 24, 2});
    cases.push_back({"nothing", {}, 0, 0});
    {
        // Tag 5 where tag 4 is expected: the read ends there even though tag 4 follows.
        std::vector<uint8_t> b(golden.begin(), golden.begin() + 48);
        putField(b, 5, floatBytes(9));
        putField(b, 4, floatBytes(9));
        putField(b, 6, floatBytes(9));
        cases.push_back({"tag 5 before tag 4", b, 48, 4});
    }
    {
        // A length that claims far more than there is.
        std::vector<uint8_t> b(golden.begin(), golden.begin() + 12);
        put32(b, 1);
        put32(b, 0xffffffffu);
        b.insert(b.end(), {1, 2, 3, 4});
        cases.push_back({"length past the end", b, 20, 1});
    }
    {
        // A value shorter than the field's width is not read.
        std::vector<uint8_t> b(golden.begin(), golden.begin() + 12);
        putField(b, 1, {1, 2});
        putField(b, 2, floatBytes(9));
        cases.push_back({"value shorter than its width", b, 20, 1});
    }
    {
        // A longer value: its first bytes are read, the rest skipped by the stored length.
        std::vector<uint8_t> b;
        std::vector<uint8_t> wide = floatBytes(7);
        wide.insert(wide.end(), {1, 2, 3, 4});
        putField(b, 0, wide);
        b.insert(b.end(), golden.begin() + 12, golden.end());
        cases.push_back({"value longer than its width", b, 88, 7});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SevenFloats r;
        EXPECT_EQ(readExact(r, c.bytes), c.consumed);
        for (int i = 0; i < 7; ++i) {
            if (i < c.fieldsRead) {
                EXPECT_FALSE(isUnknown(r.v[i])) << i;
            } else {
                EXPECT_TRUE(isUnknown(r.v[i])) << i;
            }
        }
    }
}

TEST(OrderedFieldReader, OffsetAtOrPastTheEndReadsNothing) {
    const std::vector<uint8_t> golden = goldenSevenFloats();
    for (uint64_t offset : {uint64_t{84}, uint64_t{85}, UINT64_MAX}) {
        SevenFloats r;
        EXPECT_EQ(readExact(r, golden, offset), 0u) << offset;
        EXPECT_TRUE(isUnknown(r.v[0]));
    }
}

TEST(OrderedFieldReader, OptionalFieldsAreSkippedWhenAbsent) {
    std::vector<uint8_t> bytes;
    putField(bytes, 1, {1, 0, 0, 0});
    putField(bytes, 3, {3, 0, 0, 0});
    std::vector<uint8_t> exact = bytes;
    OrderedFieldReader r(exact.data(), exact.size(), 0);
    int32_t a = -1, b = -1, c = -1;
    EXPECT_TRUE(r.read(1, a));
    EXPECT_FALSE(r.readOptional(2, b));  // absent: tried again at the same place
    EXPECT_FALSE(r.stopped());
    EXPECT_TRUE(r.read(3, c));
    EXPECT_EQ(r.consumed(), bytes.size());
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, -1);
    EXPECT_EQ(c, 3);

    // A present optional field that does not fit still ends the read.
    std::vector<uint8_t> shortValue;
    putField(shortValue, 2, {1});
    OrderedFieldReader s(shortValue.data(), shortValue.size(), 0);
    EXPECT_FALSE(s.readOptional(2, b));
    EXPECT_TRUE(s.stopped());
    EXPECT_EQ(s.consumed(), 8u);
}

TEST(OrderedFieldReader, ReadBytesRefusesWhatDoesNotFitTheDestination) {
    std::vector<uint8_t> bytes;
    putField(bytes, 0, std::vector<uint8_t>(32, 0x11));
    uint8_t memory[16] = {};
    ByteBuffer small;
    small.attachExternal(memory, sizeof memory, false);
    OrderedFieldReader r(bytes.data(), bytes.size(), 0);
    EXPECT_FALSE(r.readBytes(0, small));
    EXPECT_EQ(memory[0], 0);

    ByteBuffer grows;
    OrderedFieldReader ok(bytes.data(), bytes.size(), 0);
    EXPECT_TRUE(ok.readBytes(0, grows));
    EXPECT_EQ(bytesOf(grows), std::vector<uint8_t>(32, 0x11));
}

TEST(TaggedFieldCursor, SkipsUnknownTagsAndStopsAtTruncatedFields) {
    std::vector<uint8_t> bytes;
    putField(bytes, 2, floatBytes(1));
    putField(bytes, 42, {1, 2, 3});  // unknown to the reader below
    putField(bytes, 1, {7, 0, 0, 0, 0, 0, 0, 0});
    putField(bytes, 2, floatBytes(2));  // a later field overwrites the earlier one
    put32(bytes, 1);
    put32(bytes, 100);  // runs past the end
    bytes.insert(bytes.end(), {9, 9});
    const std::vector<uint8_t> exact = bytes;

    TaggedFieldCursor cursor(exact.data(), exact.size());
    TaggedField field;
    float two = 0;
    int32_t one = -1;
    std::vector<uint32_t> seen;
    while (cursor.next(field)) {
        seen.push_back(field.tag);
        if (field.tag == 1) {
            EXPECT_TRUE(field.read(one));  // longer than its destination: its first bytes
        } else if (field.tag == 2) {
            EXPECT_TRUE(field.read(two));
        }
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{2, 42, 1, 2}));
    EXPECT_TRUE(cursor.truncated());
    EXPECT_EQ(one, 7);
    EXPECT_EQ(two, 2.0f);

    // A value shorter than its destination leaves the destination alone.
    TaggedField shortField{3, exact.data(), 2};
    double d = 1.5;
    EXPECT_FALSE(shortField.read(d));
    EXPECT_EQ(d, 1.5);

    // Fewer than eight bytes left: nothing more, and not a truncation.
    TaggedFieldCursor tail(exact.data(), 7);
    EXPECT_FALSE(tail.next(field));
    EXPECT_FALSE(tail.truncated());
}

TEST(RecordWriter, ReservesTheWholeRecordUpFront) {
    ByteBuffer block;
    MemoryBlockBuffer buffer(block);
    const SevenFloats record = sampleSevenFloats();
    RecordWriter w(buffer, record.serializedSize());
    EXPECT_GE(block.capacity, 84u);
    uint8_t* memory = block.data;
    record.serialize(buffer);
    EXPECT_EQ(block.data, memory);  // no reallocation while the fields went in
}

// A nested record that runs out of room leaves its placeholder length alone and stops the outer
// record too; nothing lands past the caller's memory.
TEST(RecordWriter, NestedRecordThatDoesNotFitStopsTheOuterRecord) {
    std::vector<uint8_t> memory(80, 0xcc);
    ByteBuffer block;
    block.attachExternal(memory.data(), 50, false);
    MemoryBlockBuffer buffer(block);
    Outer outer;
    outer.id = 7;
    outer.inner = sampleSevenFloats();
    EXPECT_EQ(outer.serialize(buffer), 44u);  // id, inner header, two inner fields
    EXPECT_TRUE(buffer.failed());
    const std::vector<uint8_t> placeholder = {2, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(memory.begin() + 12, memory.begin() + 20), placeholder);
    for (size_t i = 50; i < memory.size(); ++i) ASSERT_EQ(memory[i], 0xcc) << i;
}

// A length field holds 32 bits; a longer value is refused before anything is read from it.
TEST(RecordWriter, RefusesValuesLongerThanALengthCanSay) {
    MemoryBlockBuffer buffer;
    RecordWriter w(buffer, 0);
    const uint8_t byte = 0;
    EXPECT_FALSE(w.field(1, &byte, uint64_t{1} << 32));
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(w.written(), 0u);
    EXPECT_FALSE(w.value(2, byte));
}

}  // namespace
}  // namespace kv
