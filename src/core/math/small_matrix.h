#pragma once

#include <array>

// Fixed-size column-major products computed element by element, in the order of the
// ordinary matrix product, so that results are reproducible to the bit.
namespace kv {

// a, b: 9 floats each.
std::array<float, 9> multiplyMatrix3x3(const float* a, const float* b);
std::array<double, 9> multiplyMatrix3x3d(const double* a, const double* b);
// a, b: 16 doubles each.
std::array<double, 16> multiplyMatrix4x4d(const double* a, const double* b);

// a * b^T, column-major.
std::array<float, 4> outerProduct2f(const float* a, const float* b);
std::array<float, 9> outerProduct3f(const float* a, const float* b);
std::array<double, 4> outerProduct2d(const double* a, const double* b);

// v / |v| with no zero test: a zero vector gives NaN components.
std::array<float, 3> normalize3f(const float* v);

}  // namespace kv
