#pragma once

#include <array>

// Full two-sided Jacobi SVDs of small column-major matrices: A = U * diag(s) * Vt, singular
// values non-negative and largest first.
namespace kv {

struct Svd3f {
    std::array<float, 3> s;
    std::array<float, 9> u;
    std::array<float, 9> vt;
};

struct Svd3d {
    std::array<double, 3> s;
    std::array<double, 9> u;
    std::array<double, 9> vt;
};

struct Svd4d {
    std::array<double, 4> s;
    std::array<double, 16> u;
    std::array<double, 16> vt;
};

Svd3f computeSvd3x3f(const float* a);
Svd3d computeSvd3x3d(const double* a);
Svd4d computeSvd4x4d(const double* a);

// Replaces r (9 values, column-major) by U * Vt of its SVD after dividing U's first column by
// det(U * Vt): the nearest rotation for a near-rotation; for a reflection the sign change falls
// on the column of the largest singular value.
void orthonormalizeRotation3x3(float* r);
void orthonormalizeRotation3x3d(double* r);

}  // namespace kv
