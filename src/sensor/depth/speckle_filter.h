#pragma once

#include <cstdint>

#include "core/files/byte_buffer.h"

namespace kv {

// Removes speckles from packed 16-bit disparity samples in place: 4-connected regions of samples
// whose neighbours differ by at most maxDiff, of at most maxSize pixels, become kInvalidDisparity.
// scratch is grown as needed and may be reused between calls. stride is in samples.
void filterSpecklesDisparity16(std::uint16_t* samples, std::int32_t width, std::int32_t height,
                               std::int64_t stride, std::int64_t maxSize, std::int32_t maxDiff,
                               ByteBuffer& scratch);

// The same rule on the inner pixels only (the border rows and columns are left as they are and
// never join a region), with the neighbour links computed first on 16-bit differences taken as
// signed (wrapping) and invalid samples not excluded from them.
void filterSpecklesDisparity16Fast(std::uint16_t* samples, std::int32_t width, std::int32_t height,
                                   std::int64_t stride, std::int64_t maxSize, std::int32_t maxDiff,
                                   ByteBuffer& scratch);

}  // namespace kv
