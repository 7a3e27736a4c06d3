#pragma once

#include <cstdint>

namespace kv {

// "Unknown" is the quiet NaN with the sign bit set, so stored records match byte for byte
// what other processes write (bytes 00 00 C0 FF for a float).
constexpr std::uint32_t kUnknownFloatBits = 0xFFC00000u;
constexpr std::uint64_t kUnknownDoubleBits = 0xFFF8000000000000ull;

constexpr float unknownFloat() { return __builtin_bit_cast(float, kUnknownFloatBits); }
constexpr double unknownDouble() { return __builtin_bit_cast(double, kUnknownDoubleBits); }

}  // namespace kv
