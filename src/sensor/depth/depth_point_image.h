#pragma once

#include <cstdint>
#include <vector>

#include "VL/Intrinsics.h"
#include "sensor/image/image.h"
#include "sensor/image/pixel_types.h"

namespace kv {

// One pixel to convert: its column, row and number in row-by-row order.
struct DepthPixelEntry {
    std::int16_t column;
    std::int16_t row;
    std::int32_t index;
};
static_assert(sizeof(DepthPixelEntry) == 8, "pixel list entries are 8 bytes");

using PointImage = Image<KVVector3<float>, NoImageInfo>;

// Back-projects a depth image through the pinhole (no distortion): point = ((j - cx + 0.5) z / fx,
// (i - cy + 0.5) z / fy, z) with z = scale x depth. With a non-empty list only its pixels are
// written (entries outside the image are skipped); the others keep their values.
void depthToPointImage(const float* depth, std::int32_t width, std::int32_t height, std::int64_t depthStride,
                       const VL::Intrinsics& intrinsics, PointImage& points, float scale,
                       const std::vector<DepthPixelEntry>* list);

template <class I>
void depthToPointImage(const Image<float, I>& depth, const VL::Intrinsics& intrinsics, PointImage& points,
                       float scale, const std::vector<DepthPixelEntry>* list = nullptr) {
    depthToPointImage(reinterpret_cast<const float*>(depth.pixels.data), depth.width, depth.height,
                      depth.stride, intrinsics, points, scale, list);
}

// Millimetres in, metres out.
template <class I>
void depthMillimetresToPointImage(const Image<float, I>& depth, const VL::Intrinsics& intrinsics,
                                  PointImage& points, const std::vector<DepthPixelEntry>* list = nullptr) {
    depthToPointImage(depth, intrinsics, points, 0.001f, list);
}

}  // namespace kv
