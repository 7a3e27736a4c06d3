#include "sensor/serialization/serialization_fields.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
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

// A record with a field of every kind the tagged form carries: booleans and byte codes, 32- and
// 64-bit integers, floats and doubles (with the unknown NaN, negative zero and infinity), a fixed
// 44-byte record, arrays of floats and of bytes (one of them empty), nested records (one that
// writes nothing, one that nests another) and tags out of numeric order.
struct EveryKind final : Serializable {
    bool flag = true;
    bool clear = false;
    uint8_t code = 0xa5;
    int32_t count = -123456789;
    uint32_t mask = 0xfedcba98u;
    int64_t stamp = -0x123456789abcdefll;
    uint64_t big = 0x8877665544332211ull;
    float scale = 3.25f;
    float unknown = testing::kUnknown;
    float negativeZero = -0.0f;
    float infinite = std::numeric_limits<float>::infinity();
    double time = 1.0e9 + 0.125;
    double unknownTime = 0;
    float block[11] = {};
    std::vector<float> samples = {0.5f, -1.5f, 2.0e-38f, 7.0f, -0.25f};
    std::vector<uint8_t> odd = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    std::vector<uint8_t> none;
    SevenFloats pose;
    testing::EmptyRecord empty;
    Outer outer;
    int32_t absent = 99;  // read as an optional field that was never written
    uint64_t sizeHint = 0;

    EveryKind() {
        const uint64_t unknownBits = 0xfff8000000000000ull;
        std::memcpy(&unknownTime, &unknownBits, sizeof unknownTime);
        for (int i = 0; i < 11; ++i) block[i] = 0.125f * float(i * i) - 3.0f;
        for (int i = 0; i < 7; ++i) pose.v[i] = float(i) - 2.5f;
        outer.id = 0x0a0b0c0d;
        outer.inner = pose;
        outer.inner.v[3] = testing::kUnknown;
        outer.payload = {0xde, 0xad, 0xbe, 0xef, 0x01};
    }

    // With inRuns the fields between the nested records go in as runs of fields.
    bool inRuns = false;

    uint64_t serialize(SerializationBuffer& buffer) const override {
        RecordWriter w(buffer, sizeHint);
        const auto run = [&](const auto& write) {
            if (inRuns) {
                w.fields(write);
            } else {
                write(w);
            }
        };
        run([this](auto& out) {
            out.value(19, uint8_t(flag));
            out.value(20, uint8_t(clear));
            out.value(22, code);
            out.value(21, count);
            out.value(1, mask);
        });
        w.nested(23, pose);
        run([this](auto& out) {
            out.value(2, stamp);
            out.value(3, big);
            out.field(4, samples.data(), samples.size() * sizeof(float));
            out.value(5, scale);
        });
        w.nested(24, empty);
        run([this](auto& out) {
            out.value(6, unknown);
            out.value(7, negativeZero);
            out.value(8, infinite);
            out.field(9, none.data(), none.size());
            out.value(10, time);
            out.value(11, unknownTime);
            out.value(12, block);
        });
        w.nested(25, outer);
        run([this](auto& out) { out.field(0xffffffffu, odd.data(), odd.size()); });
        return w.written();
    }
    uint64_t deserialize(const ByteBuffer& bytes, uint64_t offset) override {
        OrderedFieldReader r(bytes, offset);
        uint8_t b = 0;
        if (r.read(19, b)) flag = b != 0;
        if (r.read(20, b)) clear = b != 0;
        r.read(22, code);
        r.read(21, count);
        r.readOptional(30, absent);
        r.read(1, mask);
        r.readNested(23, pose);
        r.read(2, stamp);
        r.read(3, big);
        TaggedField f;
        if (r.read(4, f)) {
            samples.resize(f.length / sizeof(float));
            std::memcpy(samples.data(), f.value, samples.size() * sizeof(float));
        }
        r.read(5, scale);
        r.readNested(24, empty);
        r.read(6, unknown);
        r.read(7, negativeZero);
        r.read(8, infinite);
        if (r.read(9, f)) none.assign(f.value, f.value + f.length);
        r.read(10, time);
        r.read(11, unknownTime);
        r.read(12, block);
        r.readNested(25, outer);
        if (r.read(0xffffffffu, f)) odd.assign(f.value, f.value + f.length);
        return r.consumed();
    }
    uint64_t serializedSize() const override { return sizeHint; }
};

// What EveryKind wrote before the field writer and reader were made inline: every change to them
// must leave these bytes as they are.
const std::vector<uint8_t>& everyKindBytes() {
    static const std::vector<uint8_t> bytes = {
        0x13, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x14, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
        0x00, 0x16, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xa5, 0x15, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00,
        0x00, 0xeb, 0x32, 0xa4, 0xf8, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x98, 0xba, 0xdc, 0xfe,
        0x17, 0x00, 0x00, 0x00, 0x54, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x20, 0xc0, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0xc0, 0xbf, 0x02, 0x00,
        0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xbf, 0x03, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x3f, 0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0xc0, 0x3f,
        0x05, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x40, 0x06, 0x00, 0x00, 0x00, 0x04,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x60, 0x40, 0x02, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x11, 0x32,
        0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x11, 0x22, 0x33,
        0x44, 0x55, 0x66, 0x77, 0x88, 0x04, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3f,
        0x00, 0x00, 0xc0, 0xbf, 0xdd, 0xc7, 0xd9, 0x00, 0x00, 0x00, 0xe0, 0x40, 0x00, 0x00, 0x80, 0xbe, 0x05,
        0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x50, 0x40, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0xc0, 0xff, 0x07, 0x00, 0x00,
        0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x08, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x80, 0x7f, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x00, 0x08,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x65, 0xcd, 0xcd, 0x41, 0x0b, 0x00, 0x00, 0x00, 0x08, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf8, 0xff, 0x0c, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x40, 0xc0, 0x00, 0x00, 0x38, 0xc0, 0x00, 0x00, 0x20, 0xc0, 0x00, 0x00, 0xf0, 0xbf,
        0x00, 0x00, 0x80, 0xbf, 0x00, 0x00, 0x00, 0x3e, 0x00, 0x00, 0xc0, 0x3f, 0x00, 0x00, 0x48, 0x40, 0x00,
        0x00, 0xa0, 0x40, 0x00, 0x00, 0xe4, 0x40, 0x00, 0x00, 0x18, 0x41, 0x19, 0x00, 0x00, 0x00, 0x75, 0x00,
        0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x0d, 0x0c, 0x0b, 0x0a, 0x02, 0x00, 0x00,
        0x00, 0x54, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0xc0,
        0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0xc0, 0xbf, 0x02, 0x00, 0x00, 0x00, 0x04,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xbf, 0x03, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00,
        0xc0, 0xff, 0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0xc0, 0x3f, 0x05, 0x00, 0x00,
        0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x40, 0x06, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x60, 0x40, 0x03, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0xde, 0xad, 0xbe, 0xef, 0x01,
        0xff, 0xff, 0xff, 0xff, 0x0d, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
        0x0a, 0x0b, 0x0c, 0x0d,
    };
    return bytes;
}

// A record whose every value differs from EveryKind's, to read into.
EveryKind blankEveryKind() {
    EveryKind r;
    r.flag = false;
    r.clear = true;
    r.code = 0;
    r.count = r.absent = 0;
    r.mask = 0;
    r.stamp = 0;
    r.big = 0;
    r.scale = r.unknown = r.negativeZero = r.infinite = 0;
    r.time = r.unknownTime = 0;
    std::memset(r.block, 0, sizeof r.block);
    r.samples.clear();
    r.odd.clear();
    r.none = {0};
    r.pose = SevenFloats();
    r.outer = Outer();
    r.absent = 99;
    return r;
}

// The pieces a writer appends one by one (each header, each plain value; a nested value is the
// pieces of its own fields) and where each nested field's length lies, found by walking the bytes.
struct WritePlan {
    std::vector<uint64_t> pieceEnds;
    struct Nested {
        uint64_t lengthAt, valueEnd;
    };
    std::vector<Nested> nested;
};

// EveryKind nests under tags 23, 24 and 25, and Outer (under 25) under tag 2.
void planPieces(const std::vector<uint8_t>& bytes, uint64_t begin, uint64_t end,
                const std::vector<uint32_t>& nestedTags, WritePlan& plan) {
    for (uint64_t pos = begin; pos < end;) {
        FieldHeader h;
        std::memcpy(&h, bytes.data() + pos, sizeof h);
        const uint64_t valueEnd = pos + kFieldHeaderSize + h.length;
        plan.pieceEnds.push_back(pos + kFieldHeaderSize);
        if (std::find(nestedTags.begin(), nestedTags.end(), h.tag) != nestedTags.end()) {
            plan.nested.push_back({pos + 4, valueEnd});
            planPieces(bytes, pos + kFieldHeaderSize, valueEnd,
                       h.tag == 25 ? std::vector<uint32_t>{2} : std::vector<uint32_t>{}, plan);
        } else if (h.length != 0) {
            plan.pieceEnds.push_back(valueEnd);
        }
        pos = valueEnd;
    }
}

TEST(TaggedRecord, EveryKindOfFieldKeepsItsBytes) {
    const std::vector<uint8_t>& golden = everyKindBytes();
    EveryKind record;
    struct Case {
        const char* what;
        uint64_t hint;
        uint64_t lead;
    };
    ByteBuffer reused;
    for (const Case& c : {Case{"own block, no size known", 0, 0}, Case{"exact size known", 497, 0},
                          Case{"after other bytes", 0, 5}, Case{"too small a size known", 100, 3}}) {
        SCOPED_TRACE(c.what);
        record.sizeHint = c.hint;
        MemoryBlockBuffer buffer;
        const std::vector<uint8_t> lead(c.lead, 0x5c);
        ASSERT_TRUE(writeToSerializationBuffer(buffer, lead.data(), c.lead));
        EXPECT_EQ(record.serialize(buffer), golden.size());
        std::vector<uint8_t> expected = lead;
        expected.insert(expected.end(), golden.begin(), golden.end());
        EXPECT_EQ(bytesOf(buffer.block()), expected);

        // A borrowed block that already holds an earlier record is written over from byte 0.
        MemoryBlockBuffer again(reused);
        ASSERT_TRUE(writeToSerializationBuffer(again, lead.data(), c.lead));
        EXPECT_EQ(record.serialize(again), golden.size());
        EXPECT_EQ(bytesOf(reused), expected);
    }

    // Read back into a record that held other values, then written again: the same bytes.
    EveryKind back = blankEveryKind();
    EXPECT_EQ(readExact(back, golden), golden.size());
    EXPECT_EQ(back.absent, 99);
    back.sizeHint = 0;
    MemoryBlockBuffer rewritten;
    back.serialize(rewritten);
    EXPECT_EQ(bytesOf(rewritten.block()), golden);
}

// In the caller's memory of every size short of the record: the writer stops at the first header or
// value that would cross the end, a nested record cut short keeps its placeholder length, and nothing
// lands past the memory.
TEST(TaggedRecord, EveryKindStopsWhereTheCallerMemoryEnds) {
    const std::vector<uint8_t>& golden = everyKindBytes();
    WritePlan plan;
    planPieces(golden, 0, golden.size(), {23, 24, 25}, plan);
    EveryKind record;
    for (uint64_t room = 0; room <= golden.size(); ++room) {
        SCOPED_TRACE(room);
        uint64_t expectedSize = 0;
        for (uint64_t end : plan.pieceEnds) {
            if (end > room) break;
            expectedSize = end;
        }
        std::vector<uint8_t> expected(golden.begin(), golden.begin() + expectedSize);
        for (const WritePlan::Nested& n : plan.nested) {
            if (n.valueEnd > expectedSize && n.lengthAt + 4 <= expectedSize)
                std::memset(expected.data() + n.lengthAt, 0, 4);
        }

        for (uint64_t hint : {uint64_t{0}, uint64_t{497}}) {
            SCOPED_TRACE(hint);
            std::vector<uint8_t> memory(golden.size() + 16, 0xcc);
            ByteBuffer block;
            block.attachExternal(memory.data(), room, false);
            MemoryBlockBuffer buffer(block);
            record.sizeHint = hint;
            EXPECT_EQ(record.serialize(buffer), expectedSize);
            EXPECT_EQ(buffer.failed(), room < golden.size());
            EXPECT_EQ(std::vector<uint8_t>(memory.begin(), memory.begin() + expectedSize), expected);
            for (uint64_t i = room; i < memory.size(); ++i) ASSERT_EQ(memory[i], 0xcc) << i;
        }
    }
}

// Written as runs of fields, the record is the same bytes as field by field: in a block of its own
// that grows or has room, after other bytes, through a buffer that is no memory block, and in the
// caller's memory of every size, where it stops at the same field and leaves the rest untouched.
TEST(TaggedRecord, RunsOfFieldsWriteWhatFieldByFieldWrites) {
    const std::vector<uint8_t>& golden = everyKindBytes();
    EveryKind record;
    record.inRuns = true;
    for (uint64_t hint : {uint64_t{0}, uint64_t{497}, uint64_t{100}}) {
        SCOPED_TRACE(hint);
        record.sizeHint = hint;
        MemoryBlockBuffer own;
        EXPECT_EQ(record.serialize(own), golden.size());
        EXPECT_EQ(bytesOf(own.block()), golden);

        MemoryBlockBuffer after;
        const uint8_t lead[3] = {0x5c, 0x5c, 0x5c};
        ASSERT_TRUE(writeToSerializationBuffer(after, lead, sizeof lead));
        EXPECT_EQ(record.serialize(after), golden.size());
        EXPECT_EQ(std::vector<uint8_t>(after.block().data + sizeof lead, after.block().data + after.size()),
                  golden);

        testing::VectorBuffer other;
        EXPECT_EQ(record.serialize(other), golden.size());
        EXPECT_EQ(other.written(), golden);
    }
    EveryKind fieldByField;
    for (uint64_t room = 0; room <= golden.size(); ++room) {
        SCOPED_TRACE(room);
        for (uint64_t hint : {uint64_t{0}, uint64_t{497}}) {
            std::vector<uint8_t> memory[2];
            uint64_t written[2];
            bool failed[2];
            for (int inRuns = 0; inRuns < 2; ++inRuns) {
                memory[inRuns].assign(golden.size() + 16, 0xcc);
                ByteBuffer block;
                block.attachExternal(memory[inRuns].data(), room, false);
                MemoryBlockBuffer buffer(block);
                EveryKind& writer = inRuns ? record : fieldByField;
                writer.sizeHint = hint;
                written[inRuns] = writer.serialize(buffer);
                failed[inRuns] = buffer.failed();
            }
            EXPECT_EQ(written[1], written[0]);
            EXPECT_EQ(failed[1], failed[0]);
            EXPECT_EQ(memory[1], memory[0]);
        }
    }
}

// A value longer than a length can say is refused in a run too, with nothing of the run written.
TEST(RecordWriter, RunWithAnOverlongValueStopsAtIt) {
    MemoryBlockBuffer buffer;
    RecordWriter w(buffer, 64);
    const uint8_t byte = 0x42;
    EXPECT_FALSE(w.fields([&byte](auto& out) {
        out.value(1, byte);
        out.field(2, &byte, uint64_t{1} << 32);
        out.value(3, byte);
    }));
    EXPECT_FALSE(w.ok());
    std::vector<uint8_t> expected;
    putField(expected, 1, {0x42});
    EXPECT_EQ(bytesOf(buffer.block()), expected);
}

// Cut anywhere, the record reads whole fields as far as they go, plus the header of a field whose
// value was cut short.
TEST(TaggedRecord, EveryKindReadsAsFarAsItsBytesGo) {
    const std::vector<uint8_t>& golden = everyKindBytes();
    std::vector<uint64_t> boundaries = {0};
    for (uint64_t pos = 0; pos < golden.size();) {
        FieldHeader h;
        std::memcpy(&h, golden.data() + pos, sizeof h);
        pos += kFieldHeaderSize + h.length;
        boundaries.push_back(pos);
    }
    for (uint64_t cut = 0; cut <= golden.size(); ++cut) {
        uint64_t last = 0;
        for (uint64_t b : boundaries) {
            if (b <= cut) last = b;
        }
        const uint64_t expected = last < golden.size() && cut - last >= kFieldHeaderSize ? last + 8 : last;
        EveryKind back = blankEveryKind();
        EXPECT_EQ(readExact(back, std::vector<uint8_t>(golden.begin(), golden.begin() + cut)), expected)
            << cut;
    }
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

// Other writers may add to the buffer between two fields of a record (a payload written by its own
// writer, raw bytes, a reserve that moves the block): the record carries on after them.
TEST(RecordWriter, CarriesOnAfterOtherWritesBetweenItsFields) {
    MemoryBlockBuffer buffer;
    RecordWriter outer(buffer, 16);
    ASSERT_TRUE(outer.value(1, int32_t{0x11}));
    ASSERT_TRUE(RecordWriter(buffer, 0).value(2, uint8_t{0x22}));
    const uint8_t raw[3] = {0xa1, 0xa2, 0xa3};
    ASSERT_TRUE(writeToSerializationBuffer(buffer, raw, sizeof raw));
    ASSERT_TRUE(outer.value(3, uint8_t{0x33}));
    buffer.reserve(1 << 20);
    ASSERT_TRUE(outer.value(4, uint8_t{0x44}));
    buffer.setSize(buffer.size() - 9);  // the last field taken back
    ASSERT_TRUE(outer.value(5, uint8_t{0x55}));

    std::vector<uint8_t> expected;
    putField(expected, 1, {0x11, 0, 0, 0});
    putField(expected, 2, {0x22});
    expected.insert(expected.end(), raw, raw + sizeof raw);
    putField(expected, 3, {0x33});
    putField(expected, 5, {0x55});
    EXPECT_EQ(bytesOf(buffer.block()), expected);
    EXPECT_EQ(outer.written(), expected.size());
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
