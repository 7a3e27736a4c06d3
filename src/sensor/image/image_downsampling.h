#pragma once

#include <cstdint>

#include "VL/Intrinsics.h"
#include "sensor/image/image.h"
#include "sensor/image/image_coverage.h"
#include "sensor/camera/intrinsics_scaling.h"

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

// Halves a 16-bit sensor image by keeping the top-left sample of each 2 x 2 block. The target is
// sized (and its info reset to its defaults) only when its size differs; a last odd row or column
// of the source is not used. A source whose pixels are smaller than its size says gives an empty
// target.
template <class I>
void decimateImage16(const Image<std::uint16_t, I>& source, Image<std::uint16_t, I>& target) {
    const bool usable = pixelsCoverImage(source);
    const std::int32_t w = usable ? source.width / 2 : 0, h = usable ? source.height / 2 : 0;
    if ((target.width != w || target.height != h) && !target.allocate(w, h)) return;
    if (w > 0 && h > 0) {
        decimate16(reinterpret_cast<const std::uint16_t*>(source.pixels.data), source.stride,
                   reinterpret_cast<std::uint16_t*>(target.pixels.data), target.stride, w, h);
    }
}

// As above, for sensor headers that carry the image's pinhole intrinsics in the given member: the
// target's intrinsics become the source's, rescaled with the quarter-pixel shift.
template <class I>
void decimateImage16(const Image<std::uint16_t, I>& source, Image<std::uint16_t, I>& target,
                     VL::Intrinsics I::*intrinsics) {
    decimateImage16(source, target);
    target.info.*intrinsics =
        scaleIntrinsicsForSize(source.info.*intrinsics, target.width, target.height, kQuarterPixelShift);
}

}  // namespace kv
