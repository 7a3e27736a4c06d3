/*
 * Carries the slower paths of tagged-field writing, along with the walk over fields in stored
 * order. Both append functions give up at once on a failed buffer, and mark it failed themselves
 * when a length does not fit in 32 bits. A nested record is written before its length is known, so
 * its header goes out first as a placeholder and is overwritten once the inner record is done.
 */
#include "sensor/serialization/serialization_fields.h"

#include <cstring>

namespace kv {

bool RecordWriter::appendThroughBuffer(SerializationBuffer& buffer, uint32_t tag, const void* value,
                                       uint64_t length) {
    if (buffer.failed()) return false;
    if (length > UINT32_MAX) {
        buffer.markFailed();
        return false;
    }
    buffer.reserve(buffer.size() + kFieldHeaderSize + length);
    const FieldHeader header{tag, static_cast<uint32_t>(length)};
    return writeToSerializationBuffer(buffer, &header, kFieldHeaderSize, 0) &&
           writeToSerializationBuffer(buffer, value, length, 0);
}

bool RecordWriter::appendNested(SerializationBuffer& buffer, MemoryBlockBuffer* block, uint32_t tag,
                                const Serializable& inner) {
    if (buffer.failed()) return false;
    buffer.reserve(buffer.size() + kFieldHeaderSize + inner.serializedSize());
    FieldHeader header{tag, 0};
    uint8_t* at;
    if (block && block->appendAt(block->size(), kFieldHeaderSize, at)) {
        std::memcpy(at, &header, kFieldHeaderSize);
    } else if (!writeToSerializationBuffer(buffer, &header, kFieldHeaderSize, 0)) {
        return false;
    }
    const uint64_t n = inner.serialize(buffer);
    if (buffer.failed()) return false;
    // The placeholder already says {tag, 0}, which is correct for an empty inner record.
    if (n == 0) return true;
    if (n > UINT32_MAX) {
        buffer.markFailed();
        return false;
    }
    header.length = static_cast<uint32_t>(n);
    // The header sits n + 8 bytes before the end: with 100 bytes in the block and n = 20 it starts
    // at 72. The first comparison keeps that subtraction from wrapping.
    if (block && n + kFieldHeaderSize <= block->size() && block->size() <= block->capacity()) {
        std::memcpy(block->data() + block->size() - n - kFieldHeaderSize, &header, kFieldHeaderSize);
        return true;
    }
    // The last argument counts back from the end, reaching the same header; the appends pass 0.
    return writeToSerializationBuffer(buffer, &header, kFieldHeaderSize, n + kFieldHeaderSize);
}

bool TaggedFieldCursor::next(TaggedField& field) {
    // Fewer than 8 bytes left over end the walk without marking it truncated.
    if (truncated_ || size_ - pos_ < kFieldHeaderSize) return false;
    FieldHeader header;
    std::memcpy(&header, bytes_ + pos_, kFieldHeaderSize);
    // Subtracting on the right avoids an overflowing sum: with 20 bytes left, a length of 12 fits
    // and 13 does not.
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
