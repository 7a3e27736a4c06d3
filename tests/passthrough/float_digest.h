#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sensor/image/image.h"

namespace norvik {
namespace testing {

// FNV-1a over the bytes of the floats in order, carried on from `h`: one bit anywhere changes it,
// a NaN's payload and a zero's sign included, which is what pinning outputs to the bit needs.
inline uint64_t floatDigest(const float* values, std::size_t n, uint64_t h = 1469598103934665603ull) {
    for (std::size_t i = 0; i < n; ++i) {
        uint32_t bits;
        std::memcpy(&bits, &values[i], 4);
        for (int b = 0; b < 4; ++b) h = (h ^ ((bits >> (8 * b)) & 0xffu)) * 1099511628211ull;
    }
    return h;
}

// The digest of every pixel, row after row.
inline uint64_t floatDigest(const kv::Image<float, kv::NoImageInfo>& image) {
    uint64_t h = floatDigest(nullptr, 0);
    for (int r = 0; r < image.height; ++r)
        h = floatDigest(image.row(r), static_cast<std::size_t>(image.width), h);
    return h;
}

}  // namespace testing
}  // namespace norvik
