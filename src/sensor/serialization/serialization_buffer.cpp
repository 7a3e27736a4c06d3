/*
 * Grows the block and copies bytes into it without moving the position; writeToSerializationBuffer
 * then advances the position and makes the first refusal permanent.
 */
#include "sensor/serialization/serialization_buffer.h"

#include <cstring>

namespace kv {

MemoryBlockBuffer::MemoryBlockBuffer() : block_(new ByteBuffer), ownsBlock_(true) {}

void MemoryBlockBuffer::setSize(uint64_t n) {
    block_->reserve(n);
    // The capacity after reserve shows whether the block could grow.
    if (block_->capacity < n) {
        markFailed();
        return;
    }
    size_ = n;
    block_->size = n;
}

bool MemoryBlockBuffer::write(const void* bytes, uint64_t count, uint64_t backOffset) {
    // Never before the first byte, and never past what the block can hold.
    if (backOffset > size_) return false;
    const uint64_t start = size_ - backOffset;
    // Stops start + count from wrapping to a small end that would pass the capacity check.
    if (count > UINT64_MAX - start) return false;
    const uint64_t end = start + count;
    block_->reserve(end);
    if (block_->capacity < end) return false;
    if (count != 0) std::memcpy(block_->data + start, bytes, count);
    return true;
}

bool writeToSerializationBuffer(SerializationBuffer& buffer, const void* bytes, uint64_t count,
                                uint64_t backOffset) {
    if (buffer.failed()) return false;
    if (!buffer.write(bytes, count, backOffset)) {
        buffer.markFailed();
        return false;
    }
    // At size 20, 4 bytes with backOffset 8 leave the position at 20; with backOffset 1 it moves
    // to 23.
    if (count > backOffset) buffer.setSize(buffer.size() + count - backOffset);
    return !buffer.failed();
}

}  // namespace kv
