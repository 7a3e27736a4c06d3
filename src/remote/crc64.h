#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

// CRC-64/XZ (reflected polynomial 0xC96C5795D7870F42, initial value and final XOR all ones), the
// checksum that names reply-cache files. Computed by liblzma, whose carry-less-multiply kernel is
// chosen at run time.
class Crc64 {
  public:
    Crc64() { start(); }
    void start() { value_ = 0; }
    void update(const void* bytes, std::size_t count);
    std::uint64_t finish() const { return value_; }

  private:
    // liblzma chains on the finished value of the bytes so far.
    std::uint64_t value_;
};

}  // namespace kv
