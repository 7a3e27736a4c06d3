#pragma once

#include <cstdint>

namespace kv {

// 2 x 2 halving kernels over caller-owned planes, strides in bytes. Target sizes are given; the source must
// hold twice as many columns and rows. Results are exact and the same for the vector and scalar columns of a
// row.

// T[y][x] = (sum of the 2 x 2 source block) >> 2, truncating.
void downsampleLuma2x(const uint8_t* source, int64_t sourceStride, uint8_t* target, int64_t targetStride,
                      int32_t targetWidth, int32_t targetHeight);

// Interleaved (Cb, Cr) planes: the target has targetLumaWidth / 2 pairs a row and
// targetLumaHeight / 2 rows; each channel is the truncated mean of the four source samples.
void downsampleChroma2x(const uint8_t* source, int64_t sourceStride, uint8_t* target, int64_t targetStride,
                        int32_t targetLumaWidth, int32_t targetLumaHeight);

// Float mean of each 2 x 2 block, summed in the order top-right, top-left, bottom-left,
// bottom-right and multiplied by 0.25 (NaN in any sample gives NaN).
void downsampleFloat2x(const float* source, int64_t sourceStride, float* target, int64_t targetStride,
                       int32_t targetWidth, int32_t targetHeight);

// The top-left sample of each 2 x 2 block, without averaging.
void decimate16(const uint16_t* source, int64_t sourceStride, uint16_t* target, int64_t targetStride,
                int32_t targetWidth, int32_t targetHeight);

}  // namespace kv
