#pragma once

#include <cstdint>
#include <cstring>

namespace kv {

// "Unknown" is the quiet NaN with the sign bit set, not std::numeric_limits<>::quiet_NaN().
inline float unknownFloat() {
    const uint32_t bits = 0xFFC00000u;
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

inline double unknownDouble() {
    const uint64_t bits = 0xFFF8000000000000ull;
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace kv
