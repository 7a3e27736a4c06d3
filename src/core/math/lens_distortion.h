#pragma once

#include "VL/Intrinsics.h"

// Per-pixel Brown-Conrady distortion (radial k1, k2, k3, tangential p1, p2) of the pinhole model.
// These run per pixel when tables are built and per point in tracking, so they are inline, allocate
// nothing and call no library function. There is no failure path: degenerate cameras (fx = 0)
// give non-finite numbers. The arithmetic order is fixed because results are compared to the bit.
namespace kv {

// Replaces the ideal pixel (u, v) by where the distorted camera sees it.
inline void distortPixel(float& u, float& v, const VL::Intrinsics& K) {
    const float x = (u - K.cx) * static_cast<float>(1.0 / static_cast<double>(K.fx));
    const float y = (v - K.cy) * static_cast<float>(1.0 / static_cast<double>(K.fy));
    const float r2 = y * y + x * x;
    const float f = r2 * K.k2 * r2 + (r2 * K.k1 + 1.0f) + r2 * K.k3 * r2 * r2;
    u = ((2.0f * x * x + r2) * K.p2 + 2.0f * K.p1 * x * y + f * x) * K.fx + K.cx;
    v = ((2.0f * y * y + r2) * K.p1 + 2.0f * K.p2 * x * y + f * y) * K.fy + K.cy;
}

// The undistorted pixel (same fx, fy, cx, cy, no distortion) of the measured pixel (u, v), by ten
// fixed-point iterations without a convergence test. Returns the undistorted u as well.
inline float unprojectPixelWithUndistortion(float u, float v, const VL::Intrinsics& K, float& outU,
                                            float& outV) {
    const float x0 = (u - K.cx) * static_cast<float>(1.0 / static_cast<double>(K.fx));
    const float y0 = (v - K.cy) * static_cast<float>(1.0 / static_cast<double>(K.fy));
    float x = x0;
    float y = y0;
    for (int i = 0; i < 10; ++i) {
        const float r2 = x * x + y * y;
        const float m = ((K.k3 * r2 + K.k2) * r2 + K.k1) * r2 + 1.0f;
        const float nx = (x0 - (K.p2 * (2.0f * x * x + r2) + 2.0f * K.p1 * x * y)) / m;
        const float ny = (y0 - (K.p1 * (2.0f * y * y + r2) + 2.0f * K.p2 * x * y)) / m;
        x = nx;
        y = ny;
    }
    outU = K.fx * x + K.cx;
    outV = K.fy * y + K.cy;
    return outU;
}

// Undistortion under the one-term radial model, with the given number of iterations.
inline void undistortPixelRadialK1(float u, float v, float fx, float fy, float cx, float cy, float k1,
                                   float& outU, float& outV, int iterations) {
    const float x0 = (u - cx) / fx;
    const float y0 = (v - cy) / fy;
    float x = x0;
    float y = y0;
    for (int i = 0; i < iterations; ++i) {
        const float s = k1 * (y * y + x * x);
        const float f = static_cast<float>(static_cast<double>(s) + 1.0);
        x = x0 / f;
        y = y0 / f;
    }
    outU = x * fx + cx;
    outV = y * fy + cy;
}

// Undistortion under the two-term radial model, with the given number of iterations.
inline void undistortPixelRadialK1K2(float u, float v, float fx, float fy, float cx, float cy, float k1,
                                     float k2, float& outU, float& outV, int iterations) {
    const float x0 = (u - cx) / fx;
    const float y0 = (v - cy) / fy;
    float x = x0;
    float y = y0;
    for (int i = 0; i < iterations; ++i) {
        const float r2 = y * y + x * x;
        const float s = (k2 * r2 + k1) * r2;
        const float f = static_cast<float>(static_cast<double>(s) + 1.0);
        x = x0 / f;
        y = y0 / f;
    }
    outU = x * fx + cx;
    outV = y * fy + cy;
}

}  // namespace kv
