#include "sensor/serialization/serialization_fields.h"

#include <cstring>

namespace kv {

bool RecordWriter::appendThroughBuffer(uint32_t tag, const void* value, uint64_t length) {
    if (buffer_.failed()) return false;
    if (length > UINT32_MAX) {
        buffer_.markFailed();
        return false;
    }
    buffer_.reserve(buffer_.size() + kFieldHeaderSize + length);
    const FieldHeader header{tag, static_cast<uint32_t>(length)};
    return writeToSerializationBuffer(buffer_, &header, kFieldHeaderSize, 0) &&
           writeToSerializationBuffer(buffer_, value, length, 0);
}

bool RecordWriter::nested(uint32_t tag, const Serializable& inner) {
    if (buffer_.failed()) return false;
    buffer_.reserve(buffer_.size() + kFieldHeaderSize + inner.serializedSize());
    FieldHeader header{tag, 0};
    if (uint8_t* at = block_ ? block_->appendInPlace(kFieldHeaderSize) : nullptr) {
        std::memcpy(at, &header, kFieldHeaderSize);
    } else if (!writeToSerializationBuffer(buffer_, &header, kFieldHeaderSize, 0)) {
        return false;
    }
    const uint64_t n = inner.serialize(buffer_);
    if (buffer_.failed()) return false;
    if (n == 0) return true;
    if (n > UINT32_MAX) {
        buffer_.markFailed();
        return false;
    }
    header.length = static_cast<uint32_t>(n);
    if (block_ && n + kFieldHeaderSize <= block_->size()) {
        std::memcpy(block_->data() + block_->size() - n - kFieldHeaderSize, &header, kFieldHeaderSize);
        return true;
    }
    return writeToSerializationBuffer(buffer_, &header, kFieldHeaderSize, n + kFieldHeaderSize);
}

bool OrderedFieldReader::takeOrStop(uint32_t tag, bool optional, uint64_t minLength, TaggedField& field) {
    if (stopped_) return false;
    // pos_ <= size_ holds throughout, so the differences below never wrap.
    if (size_ - pos_ < kFieldHeaderSize) {
        stopped_ = true;
        return false;
    }
    FieldHeader header;
    std::memcpy(&header, bytes_ + pos_, kFieldHeaderSize);
    if (header.tag != tag) {
        if (!optional) stopped_ = true;
        return false;
    }
    if (header.length > size_ - pos_ - kFieldHeaderSize || header.length < minLength) {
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

bool OrderedFieldReader::readBytes(uint32_t tag, ByteBuffer& out) {
    TaggedField field;
    if (!take(tag, false, 0, field)) return false;
    if (!out.resize(field.length, false, false, false)) {
        stopped_ = true;
        return false;
    }
    if (field.length) std::memcpy(out.data, field.value, field.length);
    return true;
}

bool OrderedFieldReader::readNested(uint32_t tag, Serializable& inner, uint64_t* consumed) {
    TaggedField field;
    if (!take(tag, false, 0, field)) return false;
    const uint64_t n = deserializeNested(field, inner);
    if (consumed) *consumed = n;
    return true;
}

bool TaggedFieldCursor::next(TaggedField& field) {
    if (truncated_ || size_ - pos_ < kFieldHeaderSize) return false;
    FieldHeader header;
    std::memcpy(&header, bytes_ + pos_, kFieldHeaderSize);
    if (header.length > size_ - pos_ - kFieldHeaderSize) {
        truncated_ = true;
        return false;
    }
    field.tag = header.tag;
    field.value = bytes_ + pos_ + kFieldHeaderSize;
    field.length = header.length;
    pos_ += kFieldHeaderSize + header.length;
    return true;
}

uint64_t deserializeNested(const TaggedField& field, Serializable& inner) {
    const ByteBuffer view = field.view();
    return inner.deserialize(view, 0);
}

}  // namespace kv
