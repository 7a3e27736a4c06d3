#pragma once

#include <cstdint>
#include <vector>

#include "VL/Intrinsics.h"
#include "VL/Vector.h"
#include "sensor/camera/homography.h"
#include "sensor/camera/kb_intrinsics_block.h"
#include "sensor/image/uninitialised_allocator.h"

// Resampling a Kannala-Brandt fisheye image into a pinhole view through a precomputed table: for
// every output pixel, the top-left source pixel of its 2 x 2 neighbourhood and four bilinear
// weights in units of 1/512.
namespace kv {

struct RemapTableEntry {
    // x0 + width * y0, the source plane's row pitch taken as the table's width.
    std::int32_t source;
    std::int16_t w00;  // (x0, y0)
    std::int16_t w01;  // (x0 + 1, y0)
    std::int16_t w10;  // (x0, y0 + 1)
    std::int16_t w11;  // (x0 + 1, y0 + 1)
};
static_assert(sizeof(RemapTableEntry) == 12, "an entry is a source number and four 16-bit weights");

// width x height entries in row-major order; the output image has the fisheye image's size.
struct RemapTable {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<RemapTableEntry, UninitialisedAllocator<RemapTableEntry>> entries;

    bool empty() const { return entries.empty(); }
};

// The fisheye position of (x, y), given in the pinhole camera's pixel coordinates (pixel (c, r)
// covers [c, c + 1) x [r, r + 1)). Single precision; only fx, fy, cx, cy of the pinhole are used.
VL::Vector2<float> projectKannalaBrandt(float x, float y, const KBIntrinsicsBlock& fisheye,
                                        const VL::Intrinsics& pinhole);

// Where output pixel (column, row) samples the fisheye image, before clamping: its centre, taken
// back through inverseHomography (raw pinhole pixel from rectified pixel) when one is given,
// then projected into the fisheye image.
VL::Vector2<float> remapSourcePosition(int column, int row, const KBIntrinsicsBlock& fisheye,
                                       const VL::Intrinsics& pinhole, const Homography* inverseHomography);

// The table for a fisheye image of fisheye.width x fisheye.height and an output view through
// pinhole, rotated by homography (rectified pixel from raw pinhole pixel) when one is given.
// Sizes below 2 x 2 have no 2 x 2 neighbourhood to sample, and sizes whose pixel count does not
// fit the 32-bit source numbers cannot be addressed: both give an empty table.
RemapTable buildRemapTable(const KBIntrinsicsBlock& fisheye, const VL::Intrinsics& pinhole,
                           const Homography* homography);

// Resamples an 8-bit plane of table.width x table.height packed bytes (row pitch = width) into
// dst, whose rows start dstStride bytes apart.
void applyRemapTable(const RemapTable& table, const std::uint8_t* src, std::uint8_t* dst,
                     std::int64_t dstStride);
// The same for an interleaved two-byte plane (CbCr), the table counting pairs; Cb and Cr are
// interpolated separately. dstStride is in bytes.
void applyRemapTableToPairs(const RemapTable& table, const std::uint8_t* src, std::uint8_t* dst,
                            std::int64_t dstStride);

}  // namespace kv
