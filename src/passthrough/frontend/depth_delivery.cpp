#include "passthrough/frontend/depth_delivery.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <opencv2/core.hpp>

#include "core/math/nan.h"

namespace norvik {

namespace {

// a * b of two column-major 4x4 matrices, in double precision.
void multiply(const double* a, const double* b, double* out) {
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) {
            double sum = 0.0;
            for (int k = 0; k < 4; ++k) sum += a[r + 4 * k] * b[k + 4 * c];
            out[r + 4 * c] = sum;
        }
}

void toDouble(const VL::Matrix4& m, double* out) {
    for (int i = 0; i < 16; ++i) out[i] = m.data()[i];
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
    // world = S F C (X, Y, z, 1) with (X, Y, z) = z (u, v, 1): one transform T = S F C, taken in
    // double precision, and per cell the ray T (u, v, 1) split into a column part and a row part.
    double s[16], f[16] = {1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1}, c[16], sf[16], t[16];
    toDouble(left ? g.pose : g.pose * g.leftFromRightCamera, s);
    toDouble(g.rawFromRectified[left ? 0 : 1], c);
    multiply(s, f, sf);
    multiply(sf, c, t);
    const float sx = static_cast<float>(g.rectifiedIntrinsics.width / w);
    const float sy = static_cast<float>(g.rectifiedIntrinsics.height / h);
    const float fx = g.rectifiedIntrinsics.fx, fy = g.rectifiedIntrinsics.fy;
    const float cx = g.rectifiedIntrinsics.cx, cy = g.rectifiedIntrinsics.cy;
    // Per column the column part of the ray, and per block of rows the three coordinates, one
    // array per axis so that the loops vectorise; OpenCV interleaves them into the points.
    constexpr int32_t kBlockRows = 32;
    const size_t block = size_t(w) * kBlockRows;
    std::vector<float> scratch(size_t(w) * 4 + block * 3);
    float* __restrict rayX = scratch.data();
    float* __restrict rayY = rayX + w;
    float* __restrict rayZ = rayY + w;
    float* __restrict z = rayZ + w;
    float* const planes[3] = {z + w, z + w + block, z + w + 2 * block};
    for (int32_t col = 0; col < w; ++col) {
        const double u = (sx * static_cast<float>(col) - cx) / fx;
        rayX[col] = static_cast<float>(t[0] * u + t[8]);
        rayY[col] = static_cast<float>(t[1] * u + t[9]);
        rayZ[col] = static_cast<float>(t[2] * u + t[10]);
    }
    const float nan = kv::unknownFloat();
    const float t0 = float(t[12]), t1 = float(t[13]), t2 = float(t[14]);
    // Cells past the end of the depth have no depth.
    const uint64_t known = std::min<uint64_t>(depth.size(), cells);
    for (int32_t first = 0; first < h; first += kBlockRows) {
        const int32_t rows = std::min(kBlockRows, h - first);
        for (int32_t k = 0; k < rows; ++k) {
            const int32_t r = first + k;
            const double v = (sy * static_cast<float>(r) - cy) / fy;
            const float v0 = float(t[4] * v), v1 = float(t[5] * v), v2 = float(t[6] * v);
            const uint64_t rowStart = uint64_t(r) * uint64_t(w);
            const int32_t n = known > rowStart
                                  ? static_cast<int32_t>(std::min<uint64_t>(known - rowStart, uint64_t(w)))
                                  : 0;
            const float* __restrict rowDepth = depth.data() + rowStart;
            // Metres, NaN where there is no depth (a NaN depth gives NaN by itself), so that the
            // points there come out NaN.
            for (int32_t col = 0; col < n; ++col)
                z[col] = static_cast<float>(static_cast<double>(rowDepth[col]) * 0.001);
            for (int32_t col = 0; col < n; ++col) z[col] = rowDepth[col] == 0.0f ? nan : z[col];
            for (int32_t col = n; col < w; ++col) z[col] = nan;
            float* __restrict px = planes[0] + size_t(k) * w;
            float* __restrict py = planes[1] + size_t(k) * w;
            float* __restrict pz = planes[2] + size_t(k) * w;
            for (int32_t col = 0; col < w; ++col) px[col] = z[col] * (rayX[col] + v0) + t0;
            for (int32_t col = 0; col < w; ++col) py[col] = z[col] * (rayY[col] + v1) + t1;
            for (int32_t col = 0; col < w; ++col) pz[col] = z[col] * (rayZ[col] + v2) + t2;
        }
        const int count = rows * w;
        const cv::Mat axes[3] = {cv::Mat(1, count, CV_32FC1, planes[0]),
                                 cv::Mat(1, count, CV_32FC1, planes[1]),
                                 cv::Mat(1, count, CV_32FC1, planes[2])};
        cv::Mat interleaved(1, count, CV_32FC3, points.data() + size_t(first) * w * 3);
        cv::merge(axes, 3, interleaved);
    }
}

}  // namespace norvik
