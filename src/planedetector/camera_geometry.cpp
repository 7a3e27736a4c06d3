/*
 * Links pixels of posed grey images to world points and level planes, where a height is a world y
 * coordinate and up is minus y. Pixels become world rays that are cut with a plane, camera points
 * are projected back to pixels, and a plane seen by two cameras yields a homography between their
 * images. Matrices are column-major and poses map camera to world.
 */
#include "planedetector/camera_geometry.h"

#include <cmath>

#include "core/math/lens_distortion.h"
#include "core/math/small_matrix.h"
#include "core/math/small_svd.h"
#include "sensor/camera/intrinsics_matrices.h"

namespace kv {

namespace {

// NaN counts as nonzero, so a NaN coefficient makes hasDistortion true.
bool nonZero(float value) {
    return value != 0.0f || std::isnan(value);
}

// K^-1 of a column-major camera matrix, in closed form.
Matrix3f inverseCameraMatrix(const Matrix3f& k) {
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
    if (hasDistortion(k)) unprojectPixelWithUndistortion(u, v, k, u, v);
    const float xn = (u - k.cx) / k.fx;
    const float yn = (v - k.cy) / k.fy;
    float r[9];
    for (int i = 0; i < 9; ++i) r[i] = pose.m[i];
    orthonormalizeRotation3x3(r);
    Point3f d;
    // The direction is not unit length: its camera z part is 1, so a multiple s along it lies at
    // camera depth s.
    for (int i = 0; i < 3; ++i) d[i] = r[i] * xn + r[i + 3] * yn + r[i + 6];
    return d;
}

Point3f intersectPixelRayWithHeight(const FrameData& frame, float u, float v, float height) {
    const Point3f d = pixelRayDirection(frame.image, frame.pose, u, v);
    const float* t = frame.pose.translation();
    // With the camera at y 0 and d = (0, 0.5, 1), height 1.5 gives s = 3. A negative s lies behind
    // the camera; a level ray divides by zero.
    const float s = (height - t[1]) / d[1];
    return {t[0] + s * d[0], t[1] + s * d[1], t[2] + s * d[2]};
}

// Pixel centres lie at half-integers: x = 10.75 gives i = 10 and a = 0.25, so columns 10 and 11
// weigh 0.75 and 0.25. Both neighbours are read, so x must stay from 0.5 to below width - 0.5, and
// y likewise.
float sampleGrayBilinear(const GrayCameraImage& image, float x, float y) {
    const float xs = x - 0.5f;
    const float ys = y - 0.5f;
    const int i = static_cast<int>(xs);
    const int j = static_cast<int>(ys);
    const float a = xs - static_cast<float>(i);
    const float b = ys - static_cast<float>(j);
    const std::uint8_t* top = image.row(j) + i;
    const std::uint8_t* bottom = image.row(j + 1) + i;
    return (1.0f - b) * (1.0f - a) * top[0] + (1.0f - b) * a * top[1] + b * (1.0f - a) * bottom[0] +
           b * a * bottom[1];
}

Pixel2f projectWithDistortion(const Point3f& p, const GrayCameraImage& image, bool distort) {
    const VL::Intrinsics& k = image.info.intrinsics;
    float u = k.fx * p[0] / p[2] + k.cx;
    float v = k.fy * p[1] / p[2] + k.cy;
    if (distort) {
        // Purely radial case: xn = 0.5, yn = 0, k1 = 0.1 and k2 = 0 give a factor of 1.025.
        if (k.k3 == 0.0f && k.p1 == 0.0f && k.p2 == 0.0f) {
            const float xn = p[0] / p[2];
            const float yn = p[1] / p[2];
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

// Maps pixels of A to B. Plane points X in A's camera frame satisfy normal · X + d = 0, so R X + t
// equals (R - t normal^T / d) X; d must not be 0.
Matrix3f planeInducedHomography(const Affine3x4& poseA, const Affine3x4& poseB, const GrayCameraImage& imageA,
                                const GrayCameraImage& imageB, const Point3f& normal, float d) {
    const Matrix3f rbT = transposed(poseB.rotation());
    Matrix3f r = multiplyMatrix3x3(rbT.data(), poseA.rotation());
    orthonormalizeRotation3x3(r.data());
    const float* ta = poseA.translation();
    const float* tb = poseB.translation();
    const float delta[3] = {ta[0] - tb[0], ta[1] - tb[1], ta[2] - tb[2]};
    float t[3];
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
    // Positive when the plane is below the second camera: camera y 0.2 and height 1.4 give 1.2.
    // The second frame is passed as A, so the result maps its pixels into the first.
    const float d = height - second.pose.translation()[1];
    return planeInducedHomography(second.pose, first.pose, second.image, first.image, normal, d);
}

}  // namespace kv
