#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv::testing {

// Bytes of a bit string written most significant bit first ("0111 000" and so on; spaces are
// ignored), the last byte padded with zeros.
inline std::vector<std::uint8_t> bitsToBytes(const std::string& bits) {
    std::vector<std::uint8_t> bytes;
    int used = 0;
    for (char c : bits) {
        if (c == ' ') continue;
        if (used % 8 == 0) bytes.push_back(0);
        if (c == '1') bytes.back() |= static_cast<std::uint8_t>(0x80 >> (used % 8));
        ++used;
    }
    return bytes;
}

}  // namespace kv::testing
