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

// Hamilton product a * b.
Quaternionf quaternionProduct(const Quaternionf& a, const Quaternionf& b);
// Conjugate over the squared norm; the zero quaternion when the norm is 0 or NaN.
Quaternionf quaternionInverse(const Quaternionf& q);

// Without dividing by |q|^2: a non-unit quaternion gives a non-orthonormal matrix.
Matrix3f rotationMatrixFromQuaternion(const Quaternionf& q);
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
