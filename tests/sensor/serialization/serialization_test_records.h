/*
 * Supplies a vector-backed buffer, sample records and helpers that build expected bytes by hand,
 * for tests of the tagged record format. The filled records write through RecordWriter and read
 * back through OrderedFieldReader with the same tags in the same order. The put functions lay out
 * a field without using the writer, so its output can be compared with independently made bytes.
 */
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sensor/serialization/serialization_fields.h"

namespace kv::testing {

// A NaN compares unequal even to itself, so a field still holding this must be checked with
// std::isnan or by its bytes, not with ==.
constexpr float kUnknown = -std::numeric_limits<float>::quiet_NaN();

// A buffer that is no memory block, so writers take the way through the buffer's interface.
// `bytes` holds the room written so far; `size` is the write position.
class VectorBuffer final : public SerializationBuffer {
  public:
    std::vector<uint8_t> bytes;

    std::vector<uint8_t> written() const { return {bytes.begin(), bytes.begin() + size_}; }
    uint64_t size() const override { return size_; }
    uint64_t capacity() const override { return bytes.size(); }
    void reserve(uint64_t n) override {
        if (bytes.size() < n) bytes.resize(n);
    }
    uint8_t* data() override { return bytes.data(); }
    void setSize(uint64_t n) override {
        reserve(n);
        size_ = n;
    }
    // Writes from backOffset bytes before the write position and leaves that position alone, so
    // setSize has to move it separately. With size 12 and backOffset 8 the bytes go in from 4; a
    // backOffset of 13 would wrap below zero and is refused.
    bool write(const void* source, uint64_t count, uint64_t backOffset) override {
        if (backOffset > size_) return false;
        const uint64_t start = size_ - backOffset;
        reserve(start + count);
        if (count) std::memcpy(bytes.data() + start, source, count);
        return true;
    }

  private:
    uint64_t size_ = 0;
};

// Seven float32 fields under tags 0 to 6, the shape of the extrinsics record.
struct SevenFloats final : Serializable {
    float v[7] = {kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown};

    uint64_t serialize(SerializationBuffer& buffer) const override {
        RecordWriter w(buffer, serializedSize());
        for (uint32_t i = 0; i < 7; ++i) w.value(i, v[i]);
        return w.written();
    }
    uint64_t deserialize(const ByteBuffer& bytes, uint64_t offset) override {
        OrderedFieldReader r(bytes, offset);
        for (uint32_t i = 0; i < 7; ++i) r.read(i, v[i]);
        return r.consumed();
    }
    // Seven fields of 12 bytes: tag, length and value at 4 bytes each.
    uint64_t serializedSize() const override { return 84; }
};

// A record that writes nothing at all.
struct EmptyRecord final : Serializable {
    uint64_t serialize(SerializationBuffer&) const override { return 0; }
    uint64_t deserialize(const ByteBuffer&, uint64_t) override { return 0; }
};

// An int32 under tag 1, then a nested record under tag 2, then a byte array under tag 3.
struct Outer final : Serializable {
    int32_t id = -1;
    SevenFloats inner;
    std::vector<uint8_t> payload;
    uint64_t innerConsumed = 0;

    uint64_t serialize(SerializationBuffer& buffer) const override {
        RecordWriter w(buffer, 0);
        w.value(1, id);
        w.nested(2, inner);
        w.field(3, payload.data(), payload.size());
        return w.written();
    }
    uint64_t deserialize(const ByteBuffer& bytes, uint64_t offset) override {
        OrderedFieldReader r(bytes, offset);
        r.read(1, id);
        r.readNested(2, inner, &innerConsumed);
        TaggedField f;
        // Copies the bytes out of the field; when the field is not read, the earlier payload
        // stays.
        if (r.read(3, f)) payload.assign(f.value, f.value + f.length);
        return r.consumed();
    }
};

inline void put32(std::vector<uint8_t>& out, uint32_t v) {
    // Lowest byte first on any host: 0x01020304 is appended as 04 03 02 01.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline void putField(std::vector<uint8_t>& out, uint32_t tag, const std::vector<uint8_t>& value) {
    put32(out, tag);
    put32(out, static_cast<uint32_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

inline std::vector<uint8_t> floatBytes(float f) {
    uint32_t bits;
    // Copies the bit pattern rather than converting the value, so 1.0f, which is 0x3F800000, gives
    // 00 00 80 3F.
    std::memcpy(&bits, &f, 4);
    std::vector<uint8_t> out;
    put32(out, bits);
    return out;
}

inline std::vector<uint8_t> bytesOf(const ByteBuffer& b) {
    return std::vector<uint8_t>(b.data, b.data + b.size);
}

}  // namespace kv::testing
