/*
 * Back-projects depth images to 3D points, either whole rows at a time or just the listed pixels.
 * Both paths apply the same operations in the same order.
 */
#include "sensor/depth/depth_point_image.h"

namespace kv {

namespace {

// One row of points. Cloned for AVX2, which only widens the lanes: the operations and their order,
// and so the results, are the same on every processor.
__attribute__((target_clones("avx2", "default"))) void pointRow(const float* d, const float* columns, float y,
                                                                std::int32_t width, float scale, float fx,
                                                                float fy, float* p) {
    for (std::int32_t j = 0; j < width; ++j) {
        const float z = scale * d[j];
        p[3 * j] = columns[j] * z / fx;
        p[3 * j + 1] = y * z / fy;
        p[3 * j + 2] = z;
    }
}

}  // namespace

void depthToPointImage(const float* depth, std::int32_t width, std::int32_t height, std::int64_t depthStride,
                       const VL::Intrinsics& intrinsics, PointImage& points, float scale,
                       const std::vector<DepthPixelEntry>* list) {
    if (!points.allocate(width, height, list && !list->empty())) return;
    if (width <= 0 || height <= 0 || !depth) return;
    const float fx = intrinsics.fx, fy = intrinsics.fy;
    // Folds the half-pixel shift to pixel centres into the principal point. With cx = 320.5, a is
    // 320, so column 330 at z = 2 and fx = 500 gives x = 10 * 2 / 500 = 0.04.
    const float a = intrinsics.cx - 0.5f, b = intrinsics.cy - 0.5f;
    auto rowOf = [&](std::int32_t i) {
        // The stride counts bytes, so the row is found through a byte pointer.
        return reinterpret_cast<const float*>(reinterpret_cast<const std::uint8_t*>(depth) + i * depthStride);
    };
    if (list && !list->empty()) {
        const std::int64_t total = static_cast<std::int64_t>(width) * height;
        for (const DepthPixelEntry& e : *list) {
            // Only the index is checked. It selects the depth read and the point written, while
            // column and row set the ray, so an entry's three fields must name the same pixel.
            if (e.index < 0 || e.index >= total) continue;
            const float z = scale * rowOf(e.index / width)[e.index % width];
            reinterpret_cast<KVVector3<float>*>(points.pixels.data)[e.index] = {
                (static_cast<float>(e.column) - a) * z / fx, (static_cast<float>(e.row) - b) * z / fy, z};
        }
        return;
    }
    // The column offsets are the same for every row, so they are computed once.
    std::vector<float> columns(static_cast<std::size_t>(width));
    for (std::int32_t j = 0; j < width; ++j) columns[j] = static_cast<float>(j) - a;
    for (std::int32_t i = 0; i < height; ++i) {
        const float* d = rowOf(i);
        float* p = reinterpret_cast<float*>(points.row(i));
        pointRow(d, columns.data(), static_cast<float>(i) - b, width, scale, fx, fy, p);
    }
}

}  // namespace kv
