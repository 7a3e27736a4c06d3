/*
 * Checks the byte layout and failure behaviour of the serializers for one extrinsics entry and for
 * a list of entries. Records are built with the serializers or field by field with RecordWriter,
 * then read back whole, cut short or altered. A failed read returns 0 but still leaves the entries
 * decoded before the failure, and nothing from an earlier assign may survive it.
 */
#include "sensor/camera/extrinsics_entry_serializers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "sensor/serialization/serialization_buffer.h"
#include "sensor/serialization/serialization_fields.h"

namespace {

using Entry = kv::SensorDepthFrameMetadataExtrinsicsFullInfo;
using kv::ExtrinsicsEntryListSerializer;

// Each entry carries its index in tx, so a lost, repeated or reordered entry can be recognised
// after reading.
std::vector<Entry> nineEntries() {
    std::vector<Entry> entries(9);
    for (int i = 0; i < 9; ++i) {
        entries[i].registered =
            static_cast<std::uint8_t>(i % 2 ? 7 : 0);  // any non-zero byte means registered
        entries[i].setValues(kv::ExtrinsicsValues{float(i), 1, 2, 0, 0, 0, 1});
    }
    return entries;
}

// A deep copy of the first n bytes; n must not exceed the size of b. Tests can then cut or alter
// the copy without touching the source.
kv::ByteBuffer copyOf(const kv::ByteBuffer& b, std::uint64_t n) {
    kv::ByteBuffer out;
    out.resize(n);
    std::memcpy(out.data, b.data, n);
    return out;
}

// Writes a list record whose count field says `count`, followed by the given entry records.
kv::ByteBuffer listWithCount(std::uint64_t count, const std::vector<Entry>& entries) {
    // The count goes under tag 0 and every entry under tag 1. The count is not checked against the
    // entries, which lets a test make the two disagree.
    kv::MemoryBlockBuffer out;
    kv::RecordWriter w(out, 0);
    w.value(0, count);
    kv::SensorDepthFrameMetadataExtrinsicsFullInfoSerializer s;
    for (const Entry& e : entries) {
        s.assign(e);
        w.nested(1, s);
    }
    return copyOf(out.block(), out.size());
}

TEST(ExtrinsicsEntrySerializer, WritesRegisteredAsZeroOrOneAndRoundTrips) {
    kv::SensorDepthFrameMetadataExtrinsicsFullInfoSerializer s;
    Entry e;
    e.registered = 5;
    e.setValues(kv::ExtrinsicsValues{1, 2, 3, 4, 5, 6, 7});
    s.assign(e);
    kv::MemoryBlockBuffer out;
    // Each field has an 8-byte header: 8 + 1 for the registered byte and 8 + 84 for the nested
    // values make 101. Byte 8 is therefore the registered value itself, stored as 1 although 5 was
    // assigned.
    EXPECT_EQ(s.serialize(out), 101u);
    EXPECT_EQ(out.block().data[8], 1);

    kv::SensorDepthFrameMetadataExtrinsicsFullInfoSerializer back;
    EXPECT_EQ(back.deserialize(out.block(), 0), 101u);
    EXPECT_EQ(back.readOut().registered, 1);
    EXPECT_EQ(back.readOut().qz, 6);
}

TEST(ExtrinsicsEntrySerializer, MissingValuesFieldReadsRegisteredWithUnknownValuesAndFails) {
    kv::MemoryBlockBuffer out;
    kv::RecordWriter w(out, 0);
    w.value<std::uint8_t>(1, 1);
    kv::SensorDepthFrameMetadataExtrinsicsFullInfoSerializer s;
    Entry known;
    known.setValues(kv::ExtrinsicsValues{1, 1, 1, 1, 1, 1, 1});
    // Known values are loaded first, so the NaN checks below prove that the read cleared them.
    s.assign(known);
    EXPECT_EQ(s.deserialize(out.block(), 0), 0u);
    EXPECT_EQ(s.readOut().registered, 1);
    EXPECT_TRUE(std::isnan(s.readOut().tx));
    EXPECT_TRUE(std::isnan(s.readOut().qw));
}

TEST(ExtrinsicsEntryListSerializer, RoundTripsNineEntries) {
    ExtrinsicsEntryListSerializer list;
    list.assign(nineEntries());
    // The count takes 8 + 8 = 16 bytes, and each entry takes an 8-byte header plus its 101 bytes,
    // 109 in all.
    EXPECT_EQ(list.serializedSize(), 16u + 9 * 109);
    kv::MemoryBlockBuffer out;
    EXPECT_EQ(list.serialize(out), 16u + 9 * 109);

    ExtrinsicsEntryListSerializer back;
    EXPECT_EQ(back.deserialize(out.block(), 0), out.size());
    const auto entries = back.readOut();
    ASSERT_EQ(entries.size(), 9u);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(entries[i].registered, i % 2 ? 1 : 0);
        EXPECT_EQ(entries[i].tx, float(i));
    }
}

TEST(ExtrinsicsEntryListSerializer, BadListsAreRefusedWithoutDuplicatesOrHugeReservations) {
    const std::vector<Entry> nine = nineEntries();
    const kv::ByteBuffer whole = listWithCount(9, nine);
    struct Case {
        const char* name;
        kv::ByteBuffer bytes;
        std::size_t keptEntries;
    };
    std::vector<Case> cases;
    // Cut inside the fourth entry: the three before it are kept, each once.
    cases.push_back({"cut short", copyOf(whole, 16 + 3 * 109 + 50), 3});
    cases.push_back({"count far beyond the bytes", listWithCount(1ull << 60, {nine[0]}), 0});
    cases.push_back({"more entries than the metadata holds", listWithCount(10, std::vector<Entry>(10)), 0});
    // The fifth entry has a corrupted inner tag.
    kv::ByteBuffer corrupt = copyOf(whole, whole.size);
    // Skips the count, four whole entries and the header of the fifth, landing at 16 + 436 + 8 =
    // 460, the first byte of that entry's inner tag. Four entries remain readable.
    corrupt.data[16 + 4 * 109 + 8] = 9;
    cases.push_back({"corrupt entry", std::move(corrupt), 4});
    for (Case& c : cases) {
        ExtrinsicsEntryListSerializer list;
        // Starting from a full list shows that reading replaces the old entries instead of
        // appending to them.
        list.assign(nine);
        EXPECT_EQ(list.deserialize(c.bytes, 0), 0u) << c.name;
        const auto kept = list.readOut();
        ASSERT_EQ(kept.size(), c.keptEntries) << c.name;
        for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].tx, float(i)) << c.name;
    }
}

TEST(ExtrinsicsEntryListSerializer, MissingCountReadsAnEmptyList) {
    ExtrinsicsEntryListSerializer list;
    list.assign(nineEntries());
    const kv::ByteBuffer empty;
    EXPECT_EQ(list.deserialize(empty, 0), 0u);
    EXPECT_TRUE(list.readOut().empty());
}

}  // namespace
