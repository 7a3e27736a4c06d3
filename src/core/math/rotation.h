#pragma once

#include <array>

#include "VL/Vector.h"
#include "core/math/in_order_arithmetic.h"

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

// Hamilton product a * b. Inline, as it sits in callers' inner loops; each operation keeps the
// operand order the product has always had, so every result keeps its bits, NaNs included.
inline Quaternionf quaternionProduct(const Quaternionf& a, const Quaternionf& b) {
    using namespace inorder;
    Quaternionf r;
    r.x = sub(add(mul(a.y, b.z), add(mul(a.w, b.x), mul(a.x, b.w))), mul(a.z, b.y));
    r.y = add(mul(b.x, a.z), add(sub(mul(a.w, b.y), mul(a.x, b.z)), mul(b.w, a.y)));
    r.z = add(sub(add(mul(a.w, b.z), mul(a.x, b.y)), mul(b.x, a.y)), mul(b.w, a.z));
    r.w = sub(sub(sub(mul(a.w, b.w), mul(b.x, a.x)), mul(a.y, b.y)), mul(b.z, a.z));
    return r;
}

// Conjugate over the squared norm; the zero quaternion when the norm is 0 or NaN.
Quaternionf quaternionInverse(const Quaternionf& q);

// Without dividing by |q|^2: a non-unit quaternion gives a non-orthonormal matrix. Inline, and in
// the operand order it has always had, like the product.
inline Matrix3f rotationMatrixFromQuaternion(const Quaternionf& q) {
    using namespace inorder;
    const float x = q.x, y = q.y, z = q.z, w = q.w;
    const float xx = mul(x, x), yy = mul(y, y), zz = mul(z, z);
    const float xy = mul(x, y), xz = mul(x, z), yz = mul(y, z), xw = mul(x, w), yw = mul(y, w),
                zw = mul(z, w);
    return {
        sub(1.f, mul(2.f, add(yy, zz))), mul(2.f, add(xy, zw)),           mul(2.f, sub(xz, yw)),
        mul(2.f, sub(xy, zw)),           sub(1.f, mul(2.f, add(zz, xx))), mul(2.f, add(yz, xw)),
        mul(2.f, add(xz, yw)),           mul(2.f, sub(yz, xw)),           sub(1.f, mul(2.f, add(yy, xx)))};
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
