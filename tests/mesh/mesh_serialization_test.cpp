/*
 * Checks the byte format that MeshData::serialize writes and deserialize reads: a run of records,
 * each an 8-byte header of tag and payload length followed by the payload. The helpers work on raw
 * bytes, headersOf listing the headers of a written stream and appendRecord building streams by
 * hand, so the format is tested apart from the round trip. fullMesh supplies the contents for the
 * round trip and for the truncation test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mesh/mesh_data.h"

namespace kv {
namespace {

// Two 32-bit fields leave no padding, so the struct can be copied to and from the 8 header bytes
// as it is.
struct RecordHeader {
    uint32_t tag;
    uint32_t length;
};

std::vector<RecordHeader> headersOf(const ByteBuffer& bytes) {
    std::vector<RecordHeader> headers;
    uint64_t pos = 0;
    while (pos + 8 <= bytes.size) {
        RecordHeader h;
        std::memcpy(&h, bytes.data + pos, 8);
        headers.push_back(h);
        // Group headers carry no payload: their inner records follow at once.
        pos += 8 + h.length;
    }
    // Stray bytes after the last record, or a payload length reaching past the end, make this
    // check fail.
    EXPECT_EQ(pos, bytes.size);
    return headers;
}

void appendRecord(std::vector<uint8_t>& out, uint32_t tag, const void* payload, uint32_t length) {
    const RecordHeader h{tag, length};
    const auto* hb = reinterpret_cast<const uint8_t*>(&h);
    out.insert(out.end(), hb, hb + 8);
    const auto* pb = static_cast<const uint8_t*>(payload);
    // A null payload is allowed with length 0, which is how a bare header is made.
    if (length) out.insert(out.end(), pb, pb + length);
}

MeshData fullMesh() {
    MeshData m;
    m.vertices = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    m.colors = {{0.1f, 0.2f, 0.3f}, {0.4f, 0.5f, 0.6f}, {0.7f, 0.8f, 0.9f}};
    m.normals = {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}};
    m.uvTextureCoords = {{0.25f, 0.5f}, {0.5f, 0.75f}, {1, 0}};
    m.perFaceTextureCoords = {{{0.f, 0.5f, 1.f}, {0.1f, 0.2f, 0.3f}}};
    m.faces = {{0, 1, 2}};
    m.perFaceValues = {42};
    m.auxiliaryPoints = {{-1, -2, -3}};
    // The middle block stays empty and the last has points without indices, so both a skipped
    // block and an empty index list pass through the format.
    m.auxiliaryBlocks[0] = {{{1, 1, 1}}, {7, 8}};
    m.auxiliaryBlocks[2] = {{{2, 2, 2}, {3, 3, 3}}, {}};
    MeshAuxiliaryRecord record;
    for (int i = 0; i < 20; ++i) record.bytes[i] = uint8_t(i * 3);
    m.auxiliaryRecords = {record};
    return m;
}

TEST(MeshSerialization, RoundTripGivesBackEveryCarriedArray) {
    const MeshData m = fullMesh();
    ByteBuffer bytes;
    ASSERT_TRUE(m.serialize(bytes));
    std::vector<uint32_t> tags;
    for (const auto& h : headersOf(bytes)) tags.push_back(h.tag);
    // The empty middle block leaves no records, while the last block has three headers although
    // its indices are empty. Tag 1013 comes at the end, after the higher tags of the blocks.
    EXPECT_EQ(tags, (std::vector<uint32_t>{1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1010, 1011, 1012,
                                           1030, 1031, 1033, 1013}));

    MeshData back;
    // Values set beforehand show that reading replaces the mesh and does not add to it.
    back.lines = {{0, 1}};
    back.timestamp = 3.0;
    ASSERT_TRUE(back.deserialize(bytes));
    // Compares bytes, so floats must match exactly; the empty case is settled first to keep null
    // data pointers away from memcmp.
    auto same = [](const auto& a, const auto& b) {
        return a.size() == b.size() &&
               (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
    };
    EXPECT_TRUE(same(back.vertices, m.vertices));
    EXPECT_TRUE(same(back.colors, m.colors));
    EXPECT_TRUE(same(back.normals, m.normals));
    EXPECT_TRUE(same(back.uvTextureCoords, m.uvTextureCoords));
    EXPECT_TRUE(same(back.perFaceTextureCoords, m.perFaceTextureCoords));
    EXPECT_TRUE(same(back.faces, m.faces));
    EXPECT_TRUE(same(back.perFaceValues, m.perFaceValues));
    EXPECT_TRUE(same(back.auxiliaryPoints, m.auxiliaryPoints));
    EXPECT_TRUE(same(back.auxiliaryRecords, m.auxiliaryRecords));
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(same(back.auxiliaryBlocks[i].points, m.auxiliaryBlocks[i].points)) << i;
        EXPECT_TRUE(same(back.auxiliaryBlocks[i].indices, m.auxiliaryBlocks[i].indices)) << i;
    }
    // What the records do not carry comes back cleared.
    EXPECT_TRUE(back.lines.empty());
    EXPECT_EQ(back.timestamp, -1.0);
}

TEST(MeshSerialization, SizesAndWhatIsNotCarried) {
    MeshData empty;
    ByteBuffer bytes;
    ASSERT_TRUE(empty.serialize(bytes));
    EXPECT_EQ(bytes.size, 0u);

    MeshData small;
    small.vertices = {{0, 0, 0}, {1, 1, 1}};
    small.colors = {{1, 0, 0}, {0, 1, 0}};
    small.faces = {{0, 1, 1}};
    ASSERT_TRUE(small.serialize(bytes));
    // Two vertices and two colours take 8 + 24 bytes each and one face 8 + 12, so 32 + 32 + 20 =
    // 84.
    EXPECT_EQ(bytes.size, 84u);

    MeshData notCarried;
    notCarried.lines = {{0, 1}};
    notCarried.floatColors = {{1, 1, 1}};
    notCarried.projectiveTextureCoordSets.resize(1);
    notCarried.extraAttributes[0] = {{1, 2, 3}};
    notCarried.texture = std::make_shared<MeshTexture>();
    notCarried.timestamp = 2.0;
    notCarried.activeFaceCount = 3;
    // A block with values but no points is not written either.
    notCarried.auxiliaryBlocks[1].indices = {5};
    ASSERT_TRUE(notCarried.serialize(bytes));
    EXPECT_EQ(bytes.size, 0u);

    MeshData block;
    block.auxiliaryBlocks[0].points = {{1, 2, 3}};
    ASSERT_TRUE(block.serialize(bytes));
    // The group header takes 8, the points record 8 + 12 and an empty index record 8, together 36.
    EXPECT_EQ(bytes.size, 36u);

    MeshData back;
    back.vertices = {{9, 9, 9}};
    ASSERT_TRUE(back.deserialize(byteBufferView(nullptr, 0)));
    EXPECT_TRUE(back.vertices.empty());
    EXPECT_EQ(back.activeFaceCount, -1);
}

TEST(MeshSerialization, ReaderStepsOverUnknownTagsAndKeepsTheLastOfATag) {
    std::vector<uint8_t> stream;
    const float twelve[3] = {1, 2, 3};
    appendRecord(stream, 1011, twelve, 12);  // only meaningful inside a group
    const float first[4] = {0.1f, 0.2f, 0.3f, 0.4f};
    appendRecord(stream, 1004, first, 16);
    appendRecord(stream, 1009, twelve, 12);
    const float second[2] = {0.5f, 0.6f};
    appendRecord(stream, 1004, second, 8);
    // Lengths that are no whole number of elements keep the whole ones.
    appendRecord(stream, 1001, twelve, 11);
    stream.push_back(0xAB);  // fewer than 8 trailing bytes are ignored

    MeshData m;
    // The two 1004 records hold two pairs and then one; the later replaces the earlier, leaving
    // one pair with x 0.5. The 11 bytes under 1001 are short of one 12-byte vertex, so 11 / 12 = 0
    // vertices are kept.
    ASSERT_TRUE(m.deserialize(byteBufferView(stream.data(), stream.size())));
    ASSERT_EQ(m.uvTextureCoords.size(), 1u);
    EXPECT_EQ(m.uvTextureCoords[0].x, 0.5f);
    EXPECT_TRUE(m.vertices.empty());
    EXPECT_TRUE(m.auxiliaryBlocks[0].points.empty());
}

TEST(MeshSerialization, TruncatedAndCorruptStreamsAreReadWithinTheirBytes) {
    ByteBuffer good;
    ASSERT_TRUE(fullMesh().serialize(good));
    std::vector<uint8_t> bytes(good.data, good.data + good.size);
    // Every cut: the reader stays inside the bytes (checked by the sanitizers) and keeps only
    // records that ended before the cut.
    for (size_t cut = 0; cut <= bytes.size(); ++cut) {
        // A copy of exactly cut bytes lets a sanitizer notice a read even one byte too far.
        std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + cut);
        MeshData m;
        EXPECT_TRUE(m.deserialize(byteBufferView(prefix.data(), prefix.size())));
        // The vertex record comes first and fills 8 + 36 = 44 bytes, so cuts up to 43 give no
        // vertices and later ones give three. The auxiliary records end the stream and may appear
        // only when nothing is cut.
        EXPECT_TRUE(m.vertices.empty() || m.vertices.size() == 3u);
        EXPECT_TRUE(m.auxiliaryRecords.empty() || cut == bytes.size());
    }
    // A huge length and a group header at the very end.
    for (uint32_t tag : {1001u, 1010u, 1020u}) {
        std::vector<uint8_t> corrupt;
        appendRecord(corrupt, tag, nullptr, 0);
        // Bytes 4 to 7 are the length field, which becomes 4294967295 with no payload behind it.
        if (tag == 1001u) std::memset(corrupt.data() + 4, 0xFF, 4);
        MeshData m;
        EXPECT_TRUE(m.deserialize(byteBufferView(corrupt.data(), corrupt.size())));
        EXPECT_TRUE(m.vertices.empty());
    }
}

}  // namespace
}  // namespace kv
