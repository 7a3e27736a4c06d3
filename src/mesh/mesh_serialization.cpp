/*
 * Stores a mesh as one run of records and reads it back. A record is a header of tag and payload
 * length followed by the raw bytes of one array; an auxiliary block is a group header followed by
 * two such records. Writing adds up the sizes first, sizes the buffer once and then copies without
 * bounds checks, so the size functions and the write calls have to cover the same records. Reading
 * checks each step against the bytes left and uses the tag to choose the array to fill.
 */
#include <cstring>
#include <type_traits>
#include <vector>

#include "mesh/mesh_data.h"

// The records are the arrays' memory images, stored little-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "mesh records are stored little-endian");

namespace kv {

namespace {

enum MeshRecordTag : uint32_t {
    kTagVertices = 1001,
    kTagColors = 1002,
    kTagNormals = 1003,
    kTagUVTextureCoords = 1004,
    kTagPerFaceTextureCoords = 1005,
    kTagFaces = 1006,
    kTagPerFaceValues = 1007,
    kTagAuxiliaryPoints = 1008,
    kTagAuxiliaryRecords = 1013,
};

// Group tag, then the tags of its points and values records (the third block's values use 1033).
constexpr uint32_t kBlockTags[3][3] = {{1010, 1011, 1012}, {1020, 1021, 1022}, {1030, 1031, 1033}};

constexpr uint64_t kHeaderSize = 8;

// Elements are copied as memory, so padding in one of these types would change the stored layout.
static_assert(sizeof(VL::Vector3<float>) == 12 && sizeof(VL::Vector2<float>) == 8 &&
                  sizeof(PerFaceTexCoords) == 24 && sizeof(VL::Vector3<uint32_t>) == 12 &&
                  sizeof(MeshAuxiliaryRecord) == 20,
              "records hold packed elements");

template <class T>
uint64_t payloadBytes(const std::vector<T>& array) {
    return static_cast<uint64_t>(array.size()) * sizeof(T);
}

class RecordOut {
  public:
    explicit RecordOut(uint8_t* data) : at_(data) {}

    void header(uint32_t tag, uint64_t length) {
        const uint32_t fields[2] = {tag, static_cast<uint32_t>(length)};
        std::memcpy(at_, fields, kHeaderSize);
        at_ += kHeaderSize;
    }
    template <class T>
    void array(uint32_t tag, const std::vector<T>& values) {
        header(tag, payloadBytes(values));
        // data() of an empty vector may be null, which memcpy does not accept even for 0 bytes.
        if (!values.empty()) std::memcpy(at_, values.data(), payloadBytes(values));
        at_ += payloadBytes(values);
    }
    template <class T>
    void arrayIfAny(uint32_t tag, const std::vector<T>& values) {
        if (!values.empty()) array(tag, values);
    }

  private:
    uint8_t* at_;
};

// Has to agree with RecordOut::arrayIfAny: 2 vertices count 8 + 24 = 32 bytes, an empty array
// nothing, not even a header.
template <class T>
uint64_t recordBytesIfAny(const std::vector<T>& values) {
    return values.empty() ? 0 : kHeaderSize + payloadBytes(values);
}

uint64_t blockBytes(const MeshAuxiliaryBlock& block) {
    // Without points the whole block is left out, whatever its indices. With 4 points and 6
    // indices it takes 3 * 8 + 48 + 24 = 96 bytes.
    if (block.points.empty()) return 0;
    return 3 * kHeaderSize + payloadBytes(block.points) + payloadBytes(block.indices);
}

// Reads headers and payloads without ever stepping past the given bytes.
class RecordIn {
  public:
    RecordIn(const uint8_t* data, uint64_t size) : data_(data), size_(data ? size : 0) {}

    bool header(uint32_t& tag, uint64_t& length) {
        // pos_ never passes size_, so the difference cannot wrap below zero.
        if (size_ - pos_ < kHeaderSize) return false;
        uint32_t fields[2];
        // Copied out because the position need not be aligned for uint32_t.
        std::memcpy(fields, data_ + pos_, kHeaderSize);
        pos_ += kHeaderSize;
        tag = fields[0];
        length = fields[1];
        return true;
    }
    // The payload's whole elements into values; false (values untouched) when it runs past the end.
    template <class T>
    bool payload(uint64_t length, std::vector<T>& values) {
        if (size_ - pos_ < length) return false;
        // Rounds down: 26 bytes of 12-byte elements give 2 elements, and the 2 bytes left over are
        // passed with the rest. The check above keeps a length beyond the bytes present from
        // causing an allocation.
        values.resize(length / sizeof(T));
        if (!values.empty()) std::memcpy(values.data(), data_ + pos_, payloadBytes(values));
        pos_ += length;
        return true;
    }
    bool skip(uint64_t length) {
        if (size_ - pos_ < length) return false;
        pos_ += length;
        return true;
    }

  private:
    const uint8_t* data_;
    uint64_t size_;
    uint64_t pos_ = 0;
};

}  // namespace

bool MeshData::serialize(ByteBuffer& out) const {
    uint64_t total = recordBytesIfAny(vertices) + recordBytesIfAny(colors) + recordBytesIfAny(normals) +
                     recordBytesIfAny(uvTextureCoords) + recordBytesIfAny(perFaceTextureCoords) +
                     recordBytesIfAny(faces) + recordBytesIfAny(perFaceValues) +
                     recordBytesIfAny(auxiliaryPoints) + recordBytesIfAny(auxiliaryRecords);
    for (const auto& block : auxiliaryBlocks) total += blockBytes(block);
    if (!out.resize(total)) return false;

    RecordOut writer(out.data);
    writer.arrayIfAny(kTagVertices, vertices);
    writer.arrayIfAny(kTagColors, colors);
    writer.arrayIfAny(kTagNormals, normals);
    writer.arrayIfAny(kTagUVTextureCoords, uvTextureCoords);
    writer.arrayIfAny(kTagPerFaceTextureCoords, perFaceTextureCoords);
    writer.arrayIfAny(kTagFaces, faces);
    writer.arrayIfAny(kTagPerFaceValues, perFaceValues);
    writer.arrayIfAny(kTagAuxiliaryPoints, auxiliaryPoints);
    for (int i = 0; i < 3; ++i) {
        const MeshAuxiliaryBlock& block = auxiliaryBlocks[i];
        if (block.points.empty()) continue;
        // The group's length is 0, and both inner records are written, indices even when empty,
        // because the reader takes exactly two records after this header.
        writer.header(kBlockTags[i][0], 0);
        writer.array(kBlockTags[i][1], block.points);
        writer.array(kBlockTags[i][2], block.indices);
    }
    writer.arrayIfAny(kTagAuxiliaryRecords, auxiliaryRecords);
    return true;
}

bool MeshData::deserialize(const ByteBuffer& bytes) {
    // Arrays keep their capacity, so reading repeatedly into one mesh can avoid allocations. If a
    // tag occurs twice, the later payload replaces the earlier one.
    clear(false);
    RecordIn in(bytes.data, bytes.size);
    uint32_t tag = 0;
    uint64_t length = 0;
    while (in.header(tag, length)) {
        bool read = true;
        switch (tag) {
            case kTagVertices:
                read = in.payload(length, vertices);
                break;
            case kTagColors:
                read = in.payload(length, colors);
                break;
            case kTagNormals:
                read = in.payload(length, normals);
                break;
            case kTagUVTextureCoords:
                read = in.payload(length, uvTextureCoords);
                break;
            case kTagPerFaceTextureCoords:
                read = in.payload(length, perFaceTextureCoords);
                break;
            case kTagFaces:
                read = in.payload(length, faces);
                break;
            case kTagPerFaceValues:
                read = in.payload(length, perFaceValues);
                break;
            case kTagAuxiliaryPoints:
                read = in.payload(length, auxiliaryPoints);
                break;
            case kTagAuxiliaryRecords:
                read = in.payload(length, auxiliaryRecords);
                break;
            // The block number comes from tag / 10 - 101: 1010 yields 0, 1020 yields 1 and 1030
            // yields 2.
            case 1010:
            case 1020:
            case 1030: {
                // The group's own length is not used: its two inner records follow its header.
                MeshAuxiliaryBlock& block = auxiliaryBlocks[tag / 10 - 101];
                uint32_t innerTag = 0;
                // The inner tags are read but not compared, so the order, points before indices,
                // decides. If the indices are cut short, the points already read stay.
                read = in.header(innerTag, length) && in.payload(length, block.points) &&
                       in.header(innerTag, length) && in.payload(length, block.indices);
                break;
            }
            default:
                // An unknown record is stepped over, so those after it are still read.
                read = in.skip(length);
                break;
        }
        if (!read) break;
    }
    // Also reached when the bytes end inside a record; what was read before it stays.
    return true;
}

}  // namespace kv
