#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace kv {

// Fills one row of a PNG image: width pixels of channels bytes each, in PNG order (R, G, B[, A]).
using PngRowSource = std::function<void(int32_t row, uint8_t* out)>;

// Encodes an 8-bit RGB (channels 3) or RGBA (channels 4) PNG. Rows are filtered with the Sub filter and
// deflated at the fastest level in horizontal strips on several threads; each strip ends on a byte
// boundary of the deflate stream, so the result is one ordinary zlib stream in one IDAT chunk. The row
// source is called from those threads, each row once. False when the image is empty or too large, or
// when compression fails.
bool encodePng(int32_t width, int32_t height, int channels, const PngRowSource& rows,
               std::vector<uint8_t>& out);

}  // namespace kv
