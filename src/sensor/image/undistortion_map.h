#pragma once

#include <cstdint>
#include <vector>

#include "VL/Intrinsics.h"
#include "sensor/image/uninitialised_allocator.h"

// Remap tables that take the lens distortion out of a YCbCr 4:2:0 image of a pinhole camera.
namespace kv {

struct RemapEntry {
    // Byte offset in the source plane of the top-left sample of the 2 x 2 neighbourhood.
    std::int32_t offset0;
    // offset0 + row stride: the sample below it.
    std::int32_t offset1;
    // Weights of the right-hand and of the lower samples, 0 to 1.
    float fracX;
    float fracY;
};
static_assert(sizeof(RemapEntry) == 16, "16 bytes per output sample");

struct UndistortionTable {
    std::vector<RemapEntry, UninitialisedAllocator<RemapEntry>> entries;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int64_t stride = -1;
};

struct UndistortionMaps {
    // One entry per Y pixel.
    UndistortionTable luma;
    // One entry per interleaved CbCr pair.
    UndistortionTable chroma;
};

// Sampling positions from the distorted source camera into the camera without distortion (the
// target); immutable once built.
struct UndistortionMapper {
    VL::Intrinsics source;
    VL::Intrinsics target;
    std::int32_t lumaStride = -1;
    std::int32_t chromaStride = -1;
    UndistortionMaps maps;
};

// One table of source.width x source.height entries for a plane of bytesPerSample bytes per
// sample and the given row stride. Only the radial terms of the source distortion are applied.
// Positions outside the source are clamped to its border. A plane narrower or lower than 2
// samples has no 2 x 2 neighbourhood, and a stride shorter than a row (or offsets beyond 32 bits)
// cannot address one: those give an empty table.
UndistortionTable buildUndistortionTable(const VL::Intrinsics& source, const VL::Intrinsics& target,
                                         std::int64_t stride, int bytesPerSample);

// The intrinsics of the half-size chroma plane: size halved (integer division), fx, fy, cx, cy
// scaled by (width / 2) / width, distortion kept.
VL::Intrinsics halfSizeIntrinsics(const VL::Intrinsics& k);

// Fills a mapper's key and both tables.
void computeUndistortionMaps(UndistortionMapper& mapper, std::int32_t lumaStride, std::int32_t chromaStride,
                             const VL::Intrinsics& source, const VL::Intrinsics& target);

// Remaps one image. Both planes are read and written with their row strides; the padding bytes
// after each output row are left as they are. The chroma plane is remapped only when both of its
// pointers are given. A plane whose table is empty is not written.
void applyUndistortionMaps(const UndistortionMapper& mapper, const std::uint8_t* srcY,
                           const std::uint8_t* srcCbCr, std::uint8_t* dstY, std::uint8_t* dstCbCr,
                           std::int32_t lumaStride, std::int32_t chromaStride);

}  // namespace kv
