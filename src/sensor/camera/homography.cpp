/*
 * Inverts column-major 3x3 matrices by cofactors and finds NaN elements, which mark an unknown
 * homography.
 */
#include "sensor/camera/homography.h"

#include <algorithm>
#include <cmath>

namespace kv {

Homography invertMatrix3x3d(const double* m) {
    auto at = [m](int r, int c) { return m[r + 3 * c]; };
    // Cofactors C(r, c); the inverse is C^T / det.
    double c[9];
    for (int r = 0; r < 3; ++r) {
        for (int col = 0; col < 3; ++col) {
            // Stepping the indices cyclically builds the cofactor's sign in: for (0, 1), rows 1, 2
            // and columns 2, 0 give m12 * m20 - m10 * m22, already negated.
            const int r0 = (r + 1) % 3, r1 = (r + 2) % 3;
            const int c0 = (col + 1) % 3, c1 = (col + 2) % 3;
            c[r + 3 * col] = at(r0, c0) * at(r1, c1) - at(r0, c1) * at(r1, c0);
        }
    }
    const double det = at(0, 0) * c[0] + at(0, 1) * c[3] + at(0, 2) * c[6];
    Homography inverse;
    for (int r = 0; r < 3; ++r)
        for (int col = 0; col < 3; ++col) inverse[r + 3 * col] = c[col + 3 * r] / det;
    return inverse;
}

bool hasNan(const Homography& h) {
    return std::any_of(h.begin(), h.end(), [](double v) { return std::isnan(v); });
}

}  // namespace kv
