/*
 * Wraps Eigen's Jacobi SVD for 3x3 and 4x4 matrices and uses it to pull a drifting rotation matrix
 * back to orthonormal form. One template does the decomposition for each size and precision. The
 * orthonormalizing functions call it, measure the determinant of U * Vt, correct U, and multiply
 * again.
 */
#include "core/math/small_svd.h"

#include <algorithm>

// GCC 12 reports false maybe-uninitialized warnings inside Eigen's fixed-size SVD.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <Eigen/Dense>
#include <Eigen/SVD>

#include "core/math/small_matrix.h"

namespace kv {

namespace {

template <typename Result, typename Scalar, int N>
Result computeSvd(const Scalar* a) {
    using Matrix = Eigen::Matrix<Scalar, N, N>;
    // Eigen stores matrices column-major by default, so the caller's array is read in place
    // without reordering.
    const Eigen::JacobiSVD<Matrix> svd(Eigen::Map<const Matrix>(a),
                                       Eigen::ComputeFullU | Eigen::ComputeFullV);
    Result r;
    Eigen::Map<Eigen::Matrix<Scalar, N, 1>>(r.s.data()) = svd.singularValues();
    Eigen::Map<Matrix>(r.u.data()) = svd.matrixU();
    // Eigen yields V, while the result holds its transpose.
    Eigen::Map<Matrix>(r.vt.data()) = svd.matrixV().transpose();
    return r;
}

template <typename T>
T determinant3x3(const std::array<T, 9>& m) {
    return m[0] * (m[4] * m[8] - m[7] * m[5]) - m[3] * (m[1] * m[8] - m[7] * m[2]) +
           m[6] * (m[1] * m[5] - m[4] * m[2]);
}

}  // namespace

Svd3f computeSvd3x3f(const float* a) {
    return computeSvd<Svd3f, float, 3>(a);
}

Svd3d computeSvd3x3d(const double* a) {
    return computeSvd<Svd3d, double, 3>(a);
}

Svd4d computeSvd4x4d(const double* a) {
    return computeSvd<Svd4d, double, 4>(a);
}

// Dropping the singular values removes scale and shear. Example: diag(3, 2, -1) gives U * Vt =
// diag(1, 1, -1) with d = -1; negating U's first column turns the result into diag(-1, 1, -1),
// whose determinant is +1.
void orthonormalizeRotation3x3(float* r) {
    Svd3f svd = computeSvd3x3f(r);
    const float d = determinant3x3(multiplyMatrix3x3(svd.u.data(), svd.vt.data()));
    // The first three elements are U's first column. Since d is +1 or -1 up to rounding, the
    // division keeps or flips its sign.
    for (int row = 0; row < 3; ++row) svd.u[row] /= d;
    const std::array<float, 9> result = multiplyMatrix3x3(svd.u.data(), svd.vt.data());
    std::copy(result.begin(), result.end(), r);
}

void orthonormalizeRotation3x3d(double* r) {
    Svd3d svd = computeSvd3x3d(r);
    const double d = determinant3x3(multiplyMatrix3x3d(svd.u.data(), svd.vt.data()));
    for (int row = 0; row < 3; ++row) svd.u[row] /= d;
    const std::array<double, 9> result = multiplyMatrix3x3d(svd.u.data(), svd.vt.data());
    std::copy(result.begin(), result.end(), r);
}

}  // namespace kv
