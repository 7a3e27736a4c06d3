/*
 * Turns a grid of millimetre depths into world points in metres, cell by cell: the cell's pixel
 * gives a ray in the rectified camera, the depth scales it, and two transforms carry it through
 * the raw camera frame into the world. Cells without depth become NaN points, so the points keep
 * the grid's layout.
 */
#include "passthrough/depth_delivery.h"

#include <cmath>

#include "core/math/nan.h"

namespace norvik {

namespace {

// First three components of m (x, y, z, 1).
inline void transformPoint(const float* m, float x, float y, float z, float* out) {
    out[0] = m[0] * x + m[4] * y + m[8] * z + m[12];
    out[1] = m[1] * x + m[5] * y + m[9] * z + m[13];
    out[2] = m[2] * x + m[6] * y + m[10] * z + m[14];
}

}  // namespace

void depthToWorldPoints(const DepthDeliveryGeometry& g, const std::vector<float>& depth,
                        std::vector<float>& points, bool left) {
    const int32_t w = g.gridWidth, h = g.gridHeight;
    if (w <= 0 || h <= 0) {
        points.clear();
        return;
    }
    const uint64_t cells = uint64_t(w) * uint64_t(h);
    points.resize(cells * 3);
    // The pose belongs to the left camera, so points of the right view go through
    // leftFromRightCamera first.
    const VL::Matrix4 world = left ? g.pose : g.pose * g.leftFromRightCamera;
    const float* c = g.rawFromRectified[left ? 0 : 1].data();
    const float* s = world.data();
    // The ratio is taken before the cast: 1280 over a 320 grid gives 4, so column 10 stands for
    // pixel 40.
    const float sx = static_cast<float>(g.rectifiedIntrinsics.width / w);
    const float sy = static_cast<float>(g.rectifiedIntrinsics.height / h);
    const float fx = g.rectifiedIntrinsics.fx, fy = g.rectifiedIntrinsics.fy;
    const float cx = g.rectifiedIntrinsics.cx, cy = g.rectifiedIntrinsics.cy;
    const float nan = kv::unknownFloat();
    const uint64_t available = depth.size();
    for (int32_t r = 0; r < h; ++r) {
        const float v = (sy * static_cast<float>(r) - cy) / fy;
        for (int32_t col = 0; col < w; ++col) {
            const uint64_t i = uint64_t(r) * uint64_t(w) + uint64_t(col);
            float* out = &points[3 * i];
            const float d = i < available ? depth[i] : 0.0f;
            if (d == 0.0f || std::isnan(d)) {
                out[0] = out[1] = out[2] = nan;
                continue;
            }
            const float z = static_cast<float>(static_cast<double>(d) * 0.001);
            const float x = (sx * static_cast<float>(col) - cx) / fx * z;
            const float y = v * z;
            float p[3];
            transformPoint(c, x, y, z, p);
            // y and z change sign between the two transforms, because the pose's axes point the
            // other way from the camera's in y and z.
            transformPoint(s, p[0], -p[1], -p[2], out);
        }
    }
}

}  // namespace norvik
