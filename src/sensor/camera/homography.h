#pragma once

#include <array>

#include "core/math/nan.h"

// 3x3 double matrices acting on homogeneous pixels, column-major (element (r, c) at r + 3c).
namespace kv {

using Homography = std::array<double, 9>;

// Adjugate over the determinant; a singular matrix gives infinite or NaN elements. Written out
// because the remap tables and the rectification divide each cofactor by the determinant (row-0
// expansion); Eigen's inverse() multiplies by its reciprocal and expands along column 0, which
// rounds differently in most matrices.
Homography invertMatrix3x3d(const double* m);

// (h(0,0) x + h(0,1) y + h(0,2), h(1,0) x + h(1,1) y + h(1,2)) / (h(2,0) x + h(2,1) y + h(2,2)).
inline void applyHomography(const double* h, double x, double y, double& outX, double& outY) {
    const double d = h[2] * x + h[5] * y + h[8];
    outX = (h[0] * x + h[3] * y + h[6]) / d;
    outY = (h[1] * x + h[4] * y + h[7]) / d;
}

bool hasNan(const Homography& h);

// All NaN: no homography.
inline Homography unknownHomography() {
    Homography h;
    h.fill(unknownDouble());
    return h;
}

}  // namespace kv
