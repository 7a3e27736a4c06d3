/*
 * Carries points between pixels, camera space and world space: a pixel becomes a world ray that is
 * cut with a horizontal plane, a camera-space point becomes a pixel, and a plane becomes a
 * homography between two views. Matrices are column-major, so entries i, i + 3 and i + 6 form row
 * i. Lens distortion enters the rays and, on request, the projection, but not the homographies,
 * which use the pinhole matrices alone. The batch grey sampler hands its leftover positions to the
 * inline scalar one, so both must agree to the bit.
 */
#include "planedetector/primitives/camera_geometry.h"

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/math/lens_distortion.h"
#include "core/math/small_matrix.h"
#include "core/math/small_svd.h"
#include "sensor/camera/intrinsics_matrices.h"

namespace kv {

namespace {

bool nonZero(float value) {
    return value != 0.0f || std::isnan(value);
}

// K^-1 of a column-major camera matrix, in closed form.
Matrix3f inverseCameraMatrix(const Matrix3f& k) {
    // Reads no skew entry, so the closed form holds only for a matrix without skew. With fx = 500
    // and cx = 320 the last column starts with -0.64.
    const float fx = k[0], fy = k[4], cx = k[6], cy = k[7];
    return {1.0f / fx, 0.0f, 0.0f, 0.0f, 1.0f / fy, 0.0f, -cx / fx, -cy / fy, 1.0f};
}

// The 3x3 transpose of a column-major rotation.
Matrix3f transposed(const float* r) {
    return {r[0], r[3], r[6], r[1], r[4], r[7], r[2], r[5], r[8]};
}

}  // namespace

bool hasDistortion(const VL::Intrinsics& k) {
    return nonZero(k.k1) || nonZero(k.k2) || nonZero(k.k3) || nonZero(k.p1) || nonZero(k.p2);
}

Point3f pixelRayDirection(const GrayCameraImage& image, const Affine3x4& pose, float u, float v) {
    const VL::Intrinsics& k = image.info.intrinsics;
    // The undistorted position is still in pixels, which is why the intrinsics are removed from it
    // afterwards.
    if (hasDistortion(k)) unprojectPixelWithUndistortion(u, v, k, u, v);
    const float xn = (u - k.cx) / k.fx;
    const float yn = (v - k.cy) / k.fy;
    float r[9];
    for (int i = 0; i < 9; ++i) r[i] = pose.m[i];
    // Works on a copy, so the caller's pose keeps its rotation as stored.
    orthonormalizeRotation3x3(r);
    Point3f d;
    // Row i of the rotation times the camera-space point (xn, yn, 1); the direction therefore
    // advances one unit of camera depth per unit of ray parameter.
    for (int i = 0; i < 3; ++i) d[i] = r[i] * xn + r[i + 3] * yn + r[i + 6];
    return d;
}

Point3f intersectPixelRayWithHeight(const FrameData& frame, float u, float v, float height) {
    return intersectPixelRayWithHeight(frame.image, frame.pose, u, v, height);
}

Point3f intersectPixelRayWithHeight(const GrayCameraImage& image, const Affine3x4& pose, float u, float v,
                                    float height) {
    const Point3f d = pixelRayDirection(image, pose, u, v);
    const float* t = pose.translation();
    // Solves t.y + s * d.y = height. A camera at y = -1.5 with d.y = 0.5 meets height 0 at s = 3.
    // A horizontal ray divides by zero, and a plane behind the camera gives a negative s; neither
    // is tested here.
    const float s = (height - t[1]) / d[1];
    return {t[0] + s * d[0], t[1] + s * d[1], t[2] + s * d[2]};
}

void sampleGrayBilinear(const GrayCameraImage& image, const float* xs, const float* ys, std::size_t count,
                        float* out) {
    std::size_t k = 0;
#if defined(__SSE2__)
    // Four positions per step, each lane doing the scalar form's operations in its order.
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 one = _mm_set1_ps(1.0f);
    // Whole groups of four only: with count = 10 this handles 0 to 7 and leaves k at 8 for the
    // scalar loop.
    for (; k + 4 <= count; k += 4) {
        const __m128 x = _mm_sub_ps(_mm_loadu_ps(xs + k), half);
        const __m128 y = _mm_sub_ps(_mm_loadu_ps(ys + k), half);
        // Truncates like the scalar cast, which equals floor for the non-negative values callers
        // must pass: x = 3.75 becomes 3.25, so column 3 with a = 0.25.
        const __m128i i = _mm_cvttps_epi32(x);
        const __m128i j = _mm_cvttps_epi32(y);
        const __m128 a = _mm_sub_ps(x, _mm_cvtepi32_ps(i));
        const __m128 b = _mm_sub_ps(y, _mm_cvtepi32_ps(j));
        alignas(16) std::int32_t is[4], js[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(is), i);
        _mm_store_si128(reinterpret_cast<__m128i*>(js), j);
        alignas(16) std::int32_t p00[4], p10[4], p01[4], p11[4];
        // SSE2 has no gather instruction, so the pixels are fetched one lane at a time. Column i +
        // 1 and row j + 1 are read even at zero weight, hence the upper limits of width - 1 and
        // height - 1 on positions.
        for (int lane = 0; lane < 4; ++lane) {
            const std::uint8_t* top = image.row(js[lane]) + is[lane];
            const std::uint8_t* bottom = image.row(js[lane] + 1) + is[lane];
            p00[lane] = top[0];
            p10[lane] = top[1];
            p01[lane] = bottom[0];
            p11[lane] = bottom[1];
        }
        auto pixels = [](const std::int32_t* p) {
            return _mm_cvtepi32_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(p)));
        };
        const __m128 notA = _mm_sub_ps(one, a);
        const __m128 notB = _mm_sub_ps(one, b);
        // Weights are multiplied together before the pixel, and the terms added left to right;
        // another order could round differently from the scalar form.
        __m128 sum = _mm_mul_ps(_mm_mul_ps(notB, notA), pixels(p00));
        sum = _mm_add_ps(sum, _mm_mul_ps(_mm_mul_ps(notB, a), pixels(p10)));
        sum = _mm_add_ps(sum, _mm_mul_ps(_mm_mul_ps(b, notA), pixels(p01)));
        sum = _mm_add_ps(sum, _mm_mul_ps(_mm_mul_ps(b, a), pixels(p11)));
        _mm_storeu_ps(out + k, sum);
    }
#endif
    for (; k < count; ++k) out[k] = sampleGrayBilinear(image, xs[k], ys[k]);
}

Pixel2f projectWithDistortion(const Point3f& p, const GrayCameraImage& image, bool distort) {
    const VL::Intrinsics& k = image.info.intrinsics;
    float u = k.fx * p[0] / p[2] + k.cx;
    float v = k.fy * p[1] / p[2] + k.cy;
    if (distort) {
        // Purely radial case. With k1 = 0.1, k2 = 0, xn = 0.5 and yn = 0 the factor is 1.025, so
        // fx = 500 and cx = 320 move u from 570 to 576.25. A NaN coefficient here fails the
        // comparison and takes the general path.
        if (k.k3 == 0.0f && k.p1 == 0.0f && k.p2 == 0.0f) {
            // The projected pixel normalised back, not x / z: the two differ in the last bit.
            const float xn = (u - k.cx) / k.fx;
            const float yn = (v - k.cy) / k.fy;
            const float r2 = xn * xn + yn * yn;
            const float factor = 1.0f + k.k1 * r2 + k.k2 * r2 * r2;
            u = factor * xn * k.fx + k.cx;
            v = factor * yn * k.fy + k.cy;
        } else {
            distortPixel(u, v, k);
        }
    }
    return {u, v};
}

// Builds Kb * (R - t * n^T / d) * Ka^-1. A point of A maps to R * X + t in B, and on the plane -n
// . X / d is 1, so t can be multiplied by it and the whole becomes linear in X. A plane through
// A's camera centre has d = 0 and gives no finite result.
Matrix3f planeInducedHomography(const Affine3x4& poseA, const Affine3x4& poseB, const GrayCameraImage& imageA,
                                const GrayCameraImage& imageB, const Point3f& normal, float d) {
    const Matrix3f rbT = transposed(poseB.rotation());
    Matrix3f r = multiplyMatrix3x3(rbT.data(), poseA.rotation());
    orthonormalizeRotation3x3(r.data());
    const float* ta = poseA.translation();
    const float* tb = poseB.translation();
    const float delta[3] = {ta[0] - tb[0], ta[1] - tb[1], ta[2] - tb[2]};
    float t[3];
    // A's camera centre expressed in B's camera coordinates.
    for (int i = 0; i < 3; ++i) t[i] = rbT[i] * delta[0] + rbT[i + 3] * delta[1] + rbT[i + 6] * delta[2];
    const Matrix3f tn = outerProduct3f(t, normal.data());
    const float inverseD = 1.0f / d;
    Matrix3f e;
    for (int i = 0; i < 9; ++i) e[i] = r[i] - inverseD * tn[i];
    const Matrix3f kb = cameraMatrixFromIntrinsics(imageB.info.intrinsics);
    const Matrix3f kaInverse = inverseCameraMatrix(cameraMatrixFromIntrinsics(imageA.info.intrinsics));
    const Matrix3f ke = multiplyMatrix3x3(kb.data(), e.data());
    return multiplyMatrix3x3(ke.data(), kaInverse.data());
}

Matrix3f pairHomographyAtHeight(const FrameData& first, const FrameData& second, float height) {
    const float* r = second.pose.rotation();
    // Minus the rotation's second row: the world's up direction seen from the second camera.
    const Point3f normal = {-r[1], -r[4], -r[7]};
    // A point X of the second camera has world y = row . X + t.y; setting that to height gives
    // -row . X + (height - t.y) = 0. A camera at y = -1.5 over height 0 has d = 1.5, its distance
    // above the plane.
    const float d = height - second.pose.translation()[1];
    return planeInducedHomography(second.pose, first.pose, second.image, first.image, normal, d);
}

}  // namespace kv
