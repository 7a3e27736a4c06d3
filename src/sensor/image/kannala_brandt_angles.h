#pragma once

namespace kv {

// The angles of the Kannala-Brandt projection for count points at normalised pinhole coordinates
// (xn[i], yn[i]) with radius[i]: theta[i] = std::atan(radius[i]) and, with
// phi = std::atan2(xn[i], yn[i]), sinPhi[i] = std::sin(phi) and cosPhi[i] = std::cos(phi), all in
// single precision and bit for bit what the C library's functions give, four points at a time.
// The arc tangents repeat the float operations of GNU libc's atanf and atan2f in their order; the
// sine and cosine are computed in double precision and rounded, and every point whose sine or
// cosine lies too near a rounding boundary to be sure of the library's rounding, or whose inputs
// are zero, infinite, NaN or of very different magnitudes, is handed to the library itself.
void kannalaBrandtAngles(const float* xn, const float* yn, const float* radius, int count, float* theta,
                         float* sinPhi, float* cosPhi);

}  // namespace kv
