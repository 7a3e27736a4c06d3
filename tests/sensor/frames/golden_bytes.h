#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace kv::testing {

// Builds an expected byte image value by value at the offsets a layout table gives.
struct GoldenBytes {
    std::vector<std::uint8_t> bytes;

    explicit GoldenBytes(std::size_t size) : bytes(size, 0) {}

    template <class T>
    GoldenBytes& put(std::size_t offset, T value) {
        std::memcpy(bytes.data() + offset, &value, sizeof value);
        return *this;
    }
    GoldenBytes& nanFloats(std::size_t offset, int count) {
        for (int i = 0; i < count; ++i) put<std::uint32_t>(offset + 4 * i, 0xFFC00000u);
        return *this;
    }
    GoldenBytes& nanDouble(std::size_t offset) { return put<std::uint64_t>(offset, 0xFFF8000000000000ull); }
    // An unknown intrinsics record: size 0 x 0, nine NaN parameters.
    GoldenBytes& unknownIntrinsics(std::size_t offset) { return nanFloats(offset + 8, 9); }
};

}  // namespace kv::testing
