#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/files/byte_buffer.h"
#include "sensor/serialization/serializable.h"
#include "sensor/serialization/serialization_buffer.h"

// Values are stored as their memory images; the stored form is little-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the tagged form is stored little-endian");

namespace kv {

// Every field is {tag: u32, length: u32} followed by `length` value bytes, with nothing between
// fields. A record's extent is that of whatever carries it.
struct FieldHeader {
    uint32_t tag;
    uint32_t length;
};
static_assert(sizeof(FieldHeader) == 8, "field header is 8 bytes");

constexpr uint64_t kFieldHeaderSize = sizeof(FieldHeader);

// Appends the fields of one record. After the first refused write every later call does nothing
// and returns false, so a record that does not fit stops where it ran out of room.
class RecordWriter {
  public:
    // Reserves room for the whole record when its size is known (expectedSize > 0).
    RecordWriter(SerializationBuffer& buffer, uint64_t expectedSize)
        : buffer_(buffer), block_(memoryBlockOf(buffer)), start_(buffer.size()) {
        if (expectedSize > 0) buffer_.reserve(start_ + expectedSize);
    }

    // Records are many small fields: the common case, a memory block with room for the whole field,
    // is two copies in place; everything else (growth, refusal, a failed buffer) goes through the
    // buffer's interface.
    bool field(uint32_t tag, const void* value, uint64_t length) {
        if (block_ && length <= UINT32_MAX) {
            if (uint8_t* at = block_->appendInPlace(kFieldHeaderSize + length)) {
                const FieldHeader header{tag, static_cast<uint32_t>(length)};
                std::memcpy(at, &header, kFieldHeaderSize);
                if (length) std::memcpy(at + kFieldHeaderSize, value, length);
                return true;
            }
        }
        return appendThroughBuffer(tag, value, length);
    }
    template <class T>
    bool value(uint32_t tag, const T& v) {
        static_assert(std::is_trivially_copyable<T>::value, "fields hold memory images");
        return field(tag, &v, sizeof(T));
    }
    // Writes the inner record as the value of field `tag`; its length is patched in afterwards,
    // so the record is written in one pass. An inner record that writes nothing leaves {tag, 0}.
    bool nested(uint32_t tag, const Serializable& inner);

    bool ok() const { return !buffer_.failed(); }
    // Bytes appended since the writer was made.
    uint64_t written() const { return buffer_.size() - start_; }

  private:
    bool appendThroughBuffer(uint32_t tag, const void* value, uint64_t length);

    SerializationBuffer& buffer_;
    MemoryBlockBuffer* block_;
    uint64_t start_;
};

// The value of one field inside the bytes it was read from.
struct TaggedField {
    uint32_t tag = 0;
    const uint8_t* value = nullptr;
    uint64_t length = 0;

    // Copies the first `width` value bytes; false (destination untouched) when the value is shorter.
    bool copyTo(void* destination, uint64_t width) const {
        if (length < width) return false;
        if (width) std::memcpy(destination, value, width);
        return true;
    }
    template <class T>
    bool read(T& v) const {
        static_assert(std::is_trivially_copyable<T>::value, "fields hold memory images");
        return copyTo(&v, sizeof(T));
    }
    // A non-owning view of the value, for the reader of a nested record.
    ByteBuffer view() const { return byteBufferView(value, length); }
};

// Reads the fields of a record in its fixed order. A field is taken when its header fits, its tag
// is the expected one and its value fits; the first field that is not ends the read, and every
// later read returns false. A field whose tag matched but whose value did not fit counts its
// header as consumed.
class OrderedFieldReader {
  public:
    // An offset past the end reads nothing: consumed() stays 0.
    OrderedFieldReader(const uint8_t* bytes, uint64_t size, uint64_t offset)
        : bytes_(bytes), size_(bytes ? size : 0), offset_(offset), pos_(offset), stopped_(offset > size_) {}
    OrderedFieldReader(const ByteBuffer& bytes, uint64_t offset)
        : OrderedFieldReader(bytes.data, bytes.size, offset) {}

    // Fixed-width value: the first `width` bytes of the value; the read advances by the stored
    // length. A value shorter than `width` does not fit.
    bool read(uint32_t tag, void* destination, uint64_t width) {
        TaggedField field;
        if (!take(tag, false, width, field)) return false;
        if (width) std::memcpy(destination, field.value, width);
        return true;
    }
    template <class T>
    bool read(uint32_t tag, T& v) {
        static_assert(std::is_trivially_copyable<T>::value, "fields hold memory images");
        return read(tag, &v, sizeof(T));
    }
    // Arrays and nested records: the whole value in place.
    bool read(uint32_t tag, TaggedField& field) { return take(tag, false, 0, field); }
    // The whole value copied into out (resized to its length).
    bool readBytes(uint32_t tag, ByteBuffer& out);
    // The inner record reads a view of the value; the read advances by the stored length whatever
    // the inner record consumed. Returns what the inner record consumed, through `consumed`.
    bool readNested(uint32_t tag, Serializable& inner, uint64_t* consumed = nullptr);

    // An optional field: when the next field carries another tag, this one keeps its value and the
    // next expected field is tried at the same place. A matching field that does not fit still ends
    // the read.
    bool readOptional(uint32_t tag, void* destination, uint64_t width) {
        TaggedField field;
        if (!take(tag, true, width, field)) return false;
        if (width) std::memcpy(destination, field.value, width);
        return true;
    }
    template <class T>
    bool readOptional(uint32_t tag, T& v) {
        static_assert(std::is_trivially_copyable<T>::value, "fields hold memory images");
        return readOptional(tag, &v, sizeof(T));
    }
    bool readOptional(uint32_t tag, TaggedField& field) { return take(tag, true, 0, field); }

    bool stopped() const { return stopped_; }
    // Bytes consumed since the offset the reader started at.
    uint64_t consumed() const { return pos_ - offset_; }

  private:
    // The expected field in place and whole is taken here; every other case (a stop, an absent
    // optional field) is left to takeOrStop.
    bool take(uint32_t tag, bool optional, uint64_t minLength, TaggedField& field) {
        if (!stopped_ && size_ - pos_ >= kFieldHeaderSize) {
            FieldHeader header;
            std::memcpy(&header, bytes_ + pos_, kFieldHeaderSize);
            if (header.tag == tag && header.length >= minLength &&
                header.length <= size_ - pos_ - kFieldHeaderSize) {
                field.tag = tag;
                field.value = bytes_ + pos_ + kFieldHeaderSize;
                field.length = header.length;
                pos_ += kFieldHeaderSize + header.length;
                return true;
            }
        }
        return takeOrStop(tag, optional, minLength, field);
    }
    bool takeOrStop(uint32_t tag, bool optional, uint64_t minLength, TaggedField& field);

    const uint8_t* bytes_;
    uint64_t size_;
    uint64_t offset_;
    uint64_t pos_;
    bool stopped_;
};

// Walks the fields of a record read by tag, in whatever order they come. A field whose length runs
// past the end of the bytes ends the walk (marked `truncated`) without being delivered.
class TaggedFieldCursor {
  public:
    TaggedFieldCursor(const uint8_t* bytes, uint64_t size) : bytes_(bytes), size_(bytes ? size : 0) {}
    explicit TaggedFieldCursor(const ByteBuffer& bytes) : TaggedFieldCursor(bytes.data, bytes.size) {}

    bool next(TaggedField& field);
    bool truncated() const { return truncated_; }
    uint64_t position() const { return pos_; }

  private:
    const uint8_t* bytes_;
    uint64_t size_;
    uint64_t pos_ = 0;
    bool truncated_ = false;
};

// Has the inner record read the value of a field; returns what it consumed.
uint64_t deserializeNested(const TaggedField& field, Serializable& inner);

}  // namespace kv
