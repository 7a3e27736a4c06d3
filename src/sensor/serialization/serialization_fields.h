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

// Adds up the bytes of a run of fields without writing them.
struct FieldSizer {
    uint64_t bytes = 0;
    bool fits = true;

    void field(uint32_t, const void*, uint64_t length) {
        bytes += kFieldHeaderSize + length;
        fits = fits && length <= UINT32_MAX;
    }
    template <class T>
    void value(uint32_t tag, const T& v) {
        field(tag, &v, sizeof(T));
    }
};

// Writes a run of fields into room already taken for all of them.
struct FieldPacker {
    uint8_t* at;

    void field(uint32_t tag, const void* value, uint64_t length) {
        const FieldHeader header{tag, static_cast<uint32_t>(length)};
        std::memcpy(at, &header, kFieldHeaderSize);
        if (length) std::memcpy(at + kFieldHeaderSize, value, length);
        at += kFieldHeaderSize + length;
    }
    template <class T>
    void value(uint32_t tag, const T& v) {
        static_assert(std::is_trivially_copyable<T>::value, "fields hold memory images");
        field(tag, &v, sizeof(T));
    }
};

// Appends the fields of one record. After the first refused write every later call does nothing
// and returns false, so a record that does not fit stops where it ran out of room.
class RecordWriter {
  public:
    // Reserves room for the whole record when its size is known (expectedSize > 0).
    RecordWriter(SerializationBuffer& buffer, uint64_t expectedSize)
        : buffer_(buffer), block_(memoryBlockOf(buffer)), start_(buffer.size()), position_(start_) {
        if (expectedSize == 0) return;
        if (block_) {
            block_->reserve(start_ + expectedSize);
        } else {
            buffer_.reserve(start_ + expectedSize);
        }
    }

    // A run of fields that nothing else writes between: write(out) calls out.field and out.value
    // as it would on the writer, and is called more than once (so it keeps no count of its own
    // across calls). When the memory block has room for the whole run, its size is checked and
    // stored once and the fields are copied in place; otherwise every field goes through field(),
    // which grows the block or stops the record where the room ran out, so the bytes are the same
    // either way. False when a field was refused.
    template <class Write>
    bool fields(const Write& write) {
        FieldSizer sizer;
        write(sizer);
        uint8_t* at;
        if (__builtin_expect(block_ && sizer.fits && block_->appendAt(position_, sizer.bytes, at), 1)) {
            FieldPacker packer{at};
            write(packer);
            position_ += sizer.bytes;
            return true;
        }
        write(*this);
        return ok();
    }

    // Records are many small fields: the common case, a memory block with room for the whole field,
    // is two copies in place; everything else (growth, refusal, a failed buffer, bytes someone else
    // wrote in between) goes through the buffer's interface.
    bool field(uint32_t tag, const void* value, uint64_t length) {
        uint8_t* at;
        if (__builtin_expect(block_ && length <= UINT32_MAX, 1)) {
            if (__builtin_expect(block_->appendAt(position_, kFieldHeaderSize + length, at), 1)) {
                const FieldHeader header{tag, static_cast<uint32_t>(length)};
                std::memcpy(at, &header, kFieldHeaderSize);
                if (length) std::memcpy(at + kFieldHeaderSize, value, length);
                position_ += kFieldHeaderSize + length;
                return true;
            }
        }
        const bool appended = appendThroughBuffer(buffer_, tag, value, length);
        position_ = buffer_.size();
        return appended;
    }
    template <class T>
    bool value(uint32_t tag, const T& v) {
        static_assert(std::is_trivially_copyable<T>::value, "fields hold memory images");
        return field(tag, &v, sizeof(T));
    }
    // Writes the inner record as the value of field `tag`; its length is patched in afterwards,
    // so the record is written in one pass. An inner record that writes nothing leaves {tag, 0}.
    bool nested(uint32_t tag, const Serializable& inner) {
        const bool appended = appendNested(buffer_, block_, tag, inner);
        position_ = buffer_.size();
        return appended;
    }

    bool ok() const { return !buffer_.failed(); }
    // Bytes appended since the writer was made.
    uint64_t written() const { return (block_ ? block_->size() : buffer_.size()) - start_; }

  private:
    // The writer itself is never handed to a call, so that its position can live in a register.
    static bool appendThroughBuffer(SerializationBuffer& buffer, uint32_t tag, const void* value,
                                    uint64_t length);
    static bool appendNested(SerializationBuffer& buffer, MemoryBlockBuffer* block, uint32_t tag,
                             const Serializable& inner);

    SerializationBuffer& buffer_;
    MemoryBlockBuffer* block_;
    uint64_t start_;
    // Where this writer left the buffer's write position.
    uint64_t position_;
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

// Has the inner record read the value of a field; returns what it consumed.
uint64_t deserializeNested(const TaggedField& field, Serializable& inner);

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
    bool readBytes(uint32_t tag, ByteBuffer& out) {
        TaggedField field;
        if (!take(tag, false, 0, field)) return false;
        if (!out.resize(field.length, false, false, false)) {
            stopped_ = true;
            return false;
        }
        if (field.length) std::memcpy(out.data, field.value, field.length);
        return true;
    }
    // The inner record reads a view of the value; the read advances by the stored length whatever
    // the inner record consumed. Returns what the inner record consumed, through `consumed`.
    bool readNested(uint32_t tag, Serializable& inner, uint64_t* consumed = nullptr) {
        TaggedField field;
        if (!take(tag, false, 0, field)) return false;
        const uint64_t n = deserializeNested(field, inner);
        if (consumed) *consumed = n;
        return true;
    }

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
    // Inline as a whole, and never handed the reader itself, so that the read position stays in a
    // register across the fields of a record.
    bool take(uint32_t tag, bool optional, uint64_t minLength, TaggedField& field) {
        if (stopped_) return false;
        // pos_ <= size_ holds throughout, so the differences below never wrap.
        if (__builtin_expect(size_ - pos_ < kFieldHeaderSize, 0)) {
            stopped_ = true;
            return false;
        }
        FieldHeader header;
        std::memcpy(&header, bytes_ + pos_, kFieldHeaderSize);
        if (__builtin_expect(header.tag != tag, 0)) {
            if (!optional) stopped_ = true;
            return false;
        }
        if (__builtin_expect(header.length > size_ - pos_ - kFieldHeaderSize || header.length < minLength,
                             0)) {
            pos_ += kFieldHeaderSize;
            stopped_ = true;
            return false;
        }
        field.tag = header.tag;
        field.value = bytes_ + pos_ + kFieldHeaderSize;
        field.length = header.length;
        pos_ += kFieldHeaderSize + header.length;
        return true;
    }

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

}  // namespace kv
