#pragma once

namespace kv {

// Determinants of column-major 3 x 3 matrices.
float determinant3x3f(const float* matrix);
double determinant3x3d(const double* matrix);

}  // namespace kv
