#pragma once

#include <cstdint>
#include <cstring>

namespace kv {

// Reads codes most significant bit first from a byte array, through a 64-bit window so that a
// code is recognised from one peek. Past the last byte it reads zeros and records the overrun:
// a decoder checks `exhausted` and stops instead of reading beyond the bytes it was given.
class BitReader {
  public:
    BitReader(const std::uint8_t* bytes, std::uint64_t size) : cursor_(bytes), end_(bytes + size) {
        if (!bytes) cursor_ = end_ = nullptr;
        refill();
    }

    // The next `length` bits (1 to 24) without consuming them.
    std::uint32_t peek(int length) const { return static_cast<std::uint32_t>(window_ >> (64 - length)); }

    void skip(int length) {
        window_ <<= length;
        available_ -= length;
        if (available_ < 0) {
            // Bits taken beyond the end were the zeros shifted in.
            overrun_ = true;
            available_ = 0;
        }
        if (available_ < 32) refill();
    }

    std::uint32_t read(int length) {
        const std::uint32_t value = peek(length);
        skip(length);
        return value;
    }

    bool exhausted() const { return overrun_; }

  private:
    void refill() {
        if (end_ - cursor_ >= 8) {
            // One big-endian load tops the window up to at least 56 bits; bits of the bytes not yet
            // counted are the ones the next load ORs in at the same place.
            std::uint64_t next;
            std::memcpy(&next, cursor_, sizeof next);
            window_ |= __builtin_bswap64(next) >> available_;
            const int bytes = (63 - available_) >> 3;
            cursor_ += bytes;
            available_ += 8 * bytes;
            return;
        }
        while (available_ <= 56 && cursor_ < end_) {
            window_ |= static_cast<std::uint64_t>(*cursor_++) << (56 - available_);
            available_ += 8;
        }
    }

    const std::uint8_t* cursor_;
    const std::uint8_t* end_;
    std::uint64_t window_ = 0;
    int available_ = 0;
    bool overrun_ = false;
};

}  // namespace kv
