#pragma once

#include <array>

#include "VL/Vector.h"

// Quaternions (x, y, z, w), rotation vectors and Z-Y-X Euler angles. Matrices are 3x3 column-major
// arrays; rotations act on column vectors. Unit quaternions are assumed, never enforced.
namespace kv {

using Quaternionf = VL::Vector4;

struct Quaterniond {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    double w = 0.0;
};

using Matrix3f = std::array<float, 9>;
using Matrix3d = std::array<double, 9>;

// Hamilton product a * b. Inline, as it sits in callers' inner loops.
inline Quaternionf quaternionProduct(const Quaternionf& a, const Quaternionf& b) {
    Quaternionf r;
    r.x = a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y;
    r.y = a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x;
    r.z = a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w;
    r.w = a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z;
    return r;
}

// Conjugate over the squared norm; the zero quaternion when the norm is 0 or NaN.
Quaternionf quaternionInverse(const Quaternionf& q);

// Without dividing by |q|^2: a non-unit quaternion gives a non-orthonormal matrix. Inline, like
// the product.
inline Matrix3f rotationMatrixFromQuaternion(const Quaternionf& q) {
    const float x = q.x, y = q.y, z = q.z, w = q.w;
    return {1.f - 2.f * (y * y + z * z), 2.f * (x * y + w * z),       2.f * (x * z - w * y),
            2.f * (x * y - w * z),       1.f - 2.f * (x * x + z * z), 2.f * (y * z + w * x),
            2.f * (x * z + w * y),       2.f * (y * z - w * x),       1.f - 2.f * (x * x + y * y)};
}

Matrix3d rotationMatrixFromQuaternion(const Quaterniond& q);
// r: 9 floats, column-major.
Quaternionf quaternionFromRotationMatrix(const float* r);

// The identity for angles of magnitude 1e-8 or less, whatever the axis; the axis is normalised.
Quaternionf quaternionFromAngleAxis(float angle, const float* axis);
Quaterniond quaternionFromAngleAxis(double angle, const double* axis);

Quaternionf quaternionFromRotationVector(const VL::Vector3<float>& r);
// The shorter of the two equivalent rotations: length at most pi.
VL::Vector3<float> rotationVectorFromQuaternion(const Quaternionf& q);

// Rz(z) * Ry(y) * Rx(x) in double precision.
Matrix3d rotationFromEulerAnglesZYX(double x, double y, double z);
// (x, y, z) with R = Rz(z) * Ry(y) * Rx(x); r: 9 floats, column-major.
VL::Vector3<float> eulerAnglesZYXFromRotation(const float* r);

}  // namespace kv
