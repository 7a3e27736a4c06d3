#pragma once

#include <cstdint>

#include "core/files/byte_buffer.h"
#include "sensor/serialization/serialization_buffer.h"

namespace kv {

// A record that appends itself to an output buffer as tagged fields and reads itself back in its
// fixed field order, stopping quietly at the first missing, out-of-order or cut-short field.
class Serializable {
  public:
    virtual ~Serializable() = default;
    // Appends the record's fields; returns the number of bytes appended.
    virtual uint64_t serialize(SerializationBuffer& buffer) const = 0;
    // Reads the record from bytes[offset ...]; returns the number of bytes consumed. Fields not
    // found keep the values the record had.
    virtual uint64_t deserialize(const ByteBuffer& bytes, uint64_t offset) = 0;
    // What serialize will append, when known (writers only use it to reserve room); else 0.
    virtual uint64_t serializedSize() const { return 0; }
};

// A record that owns the whole content of a byte buffer and is read back by tag.
class SerializableData {
  public:
    virtual ~SerializableData() = default;
    // Replaces the content of out with the record's fields.
    virtual bool serialize(ByteBuffer& out) const = 0;
    // Reads the record from the whole content of bytes.
    virtual bool deserialize(const ByteBuffer& bytes) = 0;
};

}  // namespace kv
