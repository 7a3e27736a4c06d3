#pragma once

#include <cstdint>
#include <typeinfo>

#include "core/files/byte_buffer.h"

namespace kv {

// Output of the tagged binary form: a write position over some memory. Writes may also land
// before the position (length fields patched after the value they describe was written).
class SerializationBuffer {
  public:
    virtual ~SerializationBuffer() = default;
    // Bytes written so far; also the write position.
    virtual uint64_t size() const = 0;
    virtual uint64_t capacity() const = 0;
    // Makes the memory able to hold at least n bytes, keeping its content.
    virtual void reserve(uint64_t n) = 0;
    virtual uint8_t* data() = 0;
    virtual void setSize(uint64_t n) = 0;
    // Copies count bytes so that they start backOffset bytes before the write position, leaving the
    // position where it is. False when the bytes cannot be placed there.
    virtual bool write(const void* bytes, uint64_t count, uint64_t backOffset) = 0;

    // Set once a write was refused; every later write through writeToSerializationBuffer is
    // refused too, so a record that did not fit stops instead of leaving a gap in the middle.
    bool failed() const { return failed_; }
    void markFailed() { failed_ = true; }

  private:
    bool failed_ = false;
};

// Writes into a ByteBuffer: either one the caller lends (which it keeps), or one of its own.
// Writing always starts at byte 0, whatever the block already holds.
class MemoryBlockBuffer final : public SerializationBuffer {
  public:
    // A new empty block, deleted with this buffer.
    MemoryBlockBuffer();
    // Writes into the caller's block. A block over the caller's own memory (neither owned nor with
    // a release callback) cannot grow: writes past its capacity are refused.
    explicit MemoryBlockBuffer(ByteBuffer& borrowed) : block_(&borrowed), ownsBlock_(false) {}
    ~MemoryBlockBuffer() override {
        if (ownsBlock_) delete block_;
    }
    MemoryBlockBuffer(const MemoryBlockBuffer&) = delete;
    MemoryBlockBuffer& operator=(const MemoryBlockBuffer&) = delete;

    uint64_t size() const override { return size_; }
    uint64_t capacity() const override { return block_->capacity; }
    void reserve(uint64_t n) override {
        if (block_->capacity < n) block_->reserve(n);
    }
    uint8_t* data() override { return block_->data; }
    void setSize(uint64_t n) override;
    bool write(const void* bytes, uint64_t count, uint64_t backOffset) override;

    // Takes count bytes at the write position, which the caller knows to be `position`, when the
    // block already has room for them: moves the position past them and sets `at` to where they
    // start. False, with nothing changed, when the position is elsewhere or the room is not there
    // (the way through write then decides whether the block grows or the write is refused).
    // Writers that keep the position themselves spare a reload of it after every field.
    bool appendAt(uint64_t position, uint64_t count, uint8_t*& at) {
        ByteBuffer& b = *block_;
        // position is then size_, which never passed the capacity of a real block: no wrap.
        if (failed() || size_ != position || position + count > b.capacity) return false;
        size_ = position + count;
        b.size = size_;
        at = b.data + position;
        return true;
    }

    ByteBuffer& block() { return *block_; }
    const ByteBuffer& block() const { return *block_; }

  private:
    uint64_t size_ = 0;
    ByteBuffer* block_;
    bool ownsBlock_;
};

// The buffer as a memory block, so that writers can skip the calls through the interface; null for
// any other kind of buffer.
inline MemoryBlockBuffer* memoryBlockOf(SerializationBuffer& buffer) {
    return typeid(buffer) == typeid(MemoryBlockBuffer) ? static_cast<MemoryBlockBuffer*>(&buffer) : nullptr;
}

// Writes count bytes backOffset bytes before the write position, and moves the position past them
// when they reach beyond it: backOffset 0 appends, backOffset >= count overwrites earlier bytes.
// False (and the buffer marked failed) when the write is refused, or when an earlier one was.
bool writeToSerializationBuffer(SerializationBuffer& buffer, const void* bytes, uint64_t count,
                                uint64_t backOffset = 0);

}  // namespace kv
