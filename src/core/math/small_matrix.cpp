/*
 * Multiplies small column-major matrices, forms outer products and normalises 3-vectors. Two
 * templates hold the loops, and the named functions fix their element type and size. Results are
 * built in a local array and returned by value, so both inputs may point to the same matrix.
 */
#include "core/math/small_matrix.h"

#include <cmath>

namespace kv {

namespace {

template <typename T, int N>
std::array<T, N * N> multiply(const T* a, const T* b) {
    std::array<T, N * N> r;
    for (int c = 0; c < N; ++c) {
        for (int row = 0; row < N; ++row) {
            // With N = 3, row 1 of column 2 sums a[1] * b[6], a[4] * b[7] and a[7] * b[8] into
            // r[7].
            T sum = a[row] * b[N * c];
            for (int k = 1; k < N; ++k) sum += a[row + N * k] * b[k + N * c];
            r[row + N * c] = sum;
        }
    }
    return r;
}

// Swapping the arguments transposes the result: a = (1, 2) and b = (3, 4) give {3, 6, 4, 8}.
template <typename T, int N>
std::array<T, N * N> outer(const T* a, const T* b) {
    std::array<T, N * N> r;
    for (int c = 0; c < N; ++c)
        for (int row = 0; row < N; ++row) r[row + N * c] = a[row] * b[c];
    return r;
}

}  // namespace

std::array<float, 9> multiplyMatrix3x3(const float* a, const float* b) {
    return multiply<float, 3>(a, b);
}

std::array<double, 9> multiplyMatrix3x3d(const double* a, const double* b) {
    return multiply<double, 3>(a, b);
}

std::array<double, 16> multiplyMatrix4x4d(const double* a, const double* b) {
    return multiply<double, 4>(a, b);
}

std::array<float, 4> outerProduct2f(const float* a, const float* b) {
    return outer<float, 2>(a, b);
}

std::array<float, 9> outerProduct3f(const float* a, const float* b) {
    return outer<float, 3>(a, b);
}

std::array<double, 4> outerProduct2d(const double* a, const double* b) {
    return outer<double, 2>(a, b);
}

// A zero vector has length 0 and comes back as three NaNs.
std::array<float, 3> normalize3f(const float* v) {
    const float length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    return {v[0] / length, v[1] / length, v[2] / length};
}

}  // namespace kv
