#pragma once

#include <cstdint>

namespace kv {

// Packs codes most significant bit first into a caller's byte array. Unlike a plain cursor it
// never stores past its capacity: a code that would is dropped and the writer marked overflowed,
// so an undersized output is a reported failure rather than a heap overrun.
class BitWriter {
  public:
    BitWriter() = default;
    BitWriter(std::uint8_t* bytes, std::uint64_t capacity) { init(bytes, capacity); }

    void init(std::uint8_t* bytes, std::uint64_t capacity) {
        start_ = cursor_ = bytes;
        end_ = bytes + capacity;
        bitsLeft_ = 8;
        byte_ = 0;
        overflow_ = false;
    }

    // Writes the low `length` bits of value (length at most 24).
    void put(std::uint32_t value, int length) {
        while (length > bitsLeft_) {
            length -= bitsLeft_;
            byte_ |= static_cast<std::uint8_t>((value >> length) & ((1u << bitsLeft_) - 1u));
            store();
        }
        bitsLeft_ -= length;
        byte_ |= static_cast<std::uint8_t>((value & ((1u << length) - 1u)) << bitsLeft_);
        if (bitsLeft_ == 0) store();
    }

    // Stores a partly filled last byte (its low bits 0); returns the bytes used.
    std::uint64_t finish() {
        if (bitsLeft_ < 8) store();
        return bytesUsed();
    }

    std::uint64_t bytesUsed() const {
        return static_cast<std::uint64_t>(cursor_ - start_) + (bitsLeft_ < 8 ? 1 : 0);
    }
    bool overflowed() const { return overflow_; }

  private:
    void store() {
        if (cursor_ < end_) {
            *cursor_++ = byte_;
        } else {
            overflow_ = true;
        }
        byte_ = 0;
        bitsLeft_ = 8;
    }

    std::uint8_t* start_ = nullptr;
    std::uint8_t* cursor_ = nullptr;
    std::uint8_t* end_ = nullptr;
    int bitsLeft_ = 0;
    std::uint8_t byte_ = 0;
    bool overflow_ = false;
};

}  // namespace kv
