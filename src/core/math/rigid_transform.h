#pragma once

#include "core/math/rotation.h"

namespace kv {

// Single-precision rigid transform, the column-major 3x4 matrix [R | t]. All NaN (unknown) by
// default.
struct Affine3x4 {
    float m[12];

    Affine3x4();

    float* rotation() { return m; }
    const float* rotation() const { return m; }
    float* translation() { return m + 9; }
    const float* translation() const { return m + 9; }

    void setIdentity();
    // (R^T, -R^T t): R is taken to be orthonormal.
    Affine3x4 inverse() const;
    bool hasNan() const;
};

// Double-precision rigid transform p -> R p + t: 9 rotation values column-major, then the
// translation. All NaN (unset) by default.
struct RigidTransform {
    double m[12];

    RigidTransform();

    double* rotation() { return m; }
    const double* rotation() const { return m; }
    double* translation() { return m + 9; }
    const double* translation() const { return m + 9; }

    // (R^T, -R^T t): R is taken to be orthonormal.
    RigidTransform inverse() const;
    // The 12 values rounded to float in the same order.
    Affine3x4 toAffine3x4() const;
};

static_assert(sizeof(RigidTransform) == 96, "RigidTransform is 12 packed doubles");
static_assert(sizeof(Affine3x4) == 48, "Affine3x4 is 12 packed floats");

// a * b: rotation a.R * b.R, translation a.R * b.t + a.t.
Affine3x4 composePoses3x4(const Affine3x4& a, const Affine3x4& b);
// t: 3 floats; q used as given.
Affine3x4 poseFromQuaternionAndTranslation(const Quaternionf& q, const float* t);
// a at s = 0, b at s = 1: both rotations orthonormalised, slerp of their quaternions the short
// way round, translations interpolated linearly.
Affine3x4 interpolatePoses3x4(const Affine3x4& a, const Affine3x4& b, float s);
// World-to-camera transform with the camera's +z towards the target and +y away from up.
// eye, target, up: 3 floats each.
Affine3x4 lookAtAffine3x4(const float* eye, const float* target, const float* up);

}  // namespace kv
