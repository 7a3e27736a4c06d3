/*
 * Converts rotations between quaternions, column-major matrices, angle-axis pairs, rotation
 * vectors and Euler angles. Euler angles become a matrix by way of one quaternion per axis, and
 * are read back straight from matrix elements. Near-zero angles take early returns, because the
 * general formulas divide by quantities that vanish there.
 */
#include "core/math/rotation.h"

#include <cmath>

#include "core/math/small_matrix.h"

namespace kv {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Each line of the initialiser is one column of the matrix. A quarter turn about z has z = w =
// sqrt(0.5), which makes the first column (0, 1, 0).
template <typename Q, typename T>
std::array<T, 9> matrixFromQuaternion(const Q& q) {
    const T x = q.x, y = q.y, z = q.z, w = q.w;
    const T one = 1, two = 2;
    return {one - two * (y * y + z * z), two * (x * y + w * z),       two * (x * z - w * y),
            two * (x * y - w * z),       one - two * (x * x + z * z), two * (y * z + w * x),
            two * (x * z + w * y),       two * (y * z - w * x),       one - two * (x * x + y * y)};
}

}  // namespace

Quaternionf quaternionInverse(const Quaternionf& q) {
    const float n = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    // Written as a negated test so that NaN, which fails every ordered comparison, also returns
    // here.
    if (!(n > 0.f)) return Quaternionf{0.f, 0.f, 0.f, 0.f};
    return Quaternionf{-q.x / n, -q.y / n, -q.z / n, q.w / n};
}

Matrix3d rotationMatrixFromQuaternion(const Quaterniond& q) {
    return matrixFromQuaternion<Quaterniond, double>(q);
}

Quaternionf quaternionFromRotationMatrix(const float* r) {
    auto at = [r](int row, int col) { return r[row + 3 * col]; };
    float q[4];  // x, y, z, w
    const float trace = at(0, 0) + at(1, 1) + at(2, 2);
    // For a rotation matrix the trace is 4w^2 - 1, so a positive trace means |w| > 0.5 and the
    // division by t is well conditioned.
    if (trace > 0.f) {
        float t = std::sqrt(trace + 1.f);
        q[3] = 0.5f * t;
        t = 0.5f / t;
        q[0] = (at(2, 1) - at(1, 2)) * t;
        q[1] = (at(0, 2) - at(2, 0)) * t;
        q[2] = (at(1, 0) - at(0, 1)) * t;
    } else {
        int i = 0;
        // Picks the largest diagonal element, hence the largest of x, y and z, to keep the divisor
        // away from zero. The second test compares with the winner of the first.
        if (at(1, 1) > at(0, 0)) i = 1;
        if (at(2, 2) > at(i, i)) i = 2;
        // j and k follow i cyclically, which keeps the sign of w right for each choice of i.
        const int j = (i + 1) % 3;
        const int k = (j + 1) % 3;
        // For a half turn about x the diagonal is (1, -1, -1): i is 0, the root is 2, and q[0]
        // becomes 1 with the others 0.
        float t = std::sqrt(at(i, i) - at(j, j) - at(k, k) + 1.f);
        q[i] = 0.5f * t;
        t = 0.5f / t;
        q[3] = (at(k, j) - at(j, k)) * t;
        q[j] = (at(j, i) + at(i, j)) * t;
        q[k] = (at(k, i) + at(i, k)) * t;
    }
    return Quaternionf{q[0], q[1], q[2], q[3]};
}

Quaternionf quaternionFromAngleAxis(float angle, const float* axis) {
    // A NaN angle fails the comparison too and yields the identity. Past this line a zero axis
    // gives 0/0.
    if (!(std::fabs(angle) > 1e-8)) return Quaternionf{0.f, 0.f, 0.f, 1.f};
    const float length = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    const float s = static_cast<float>(std::sin(static_cast<double>(angle) * 0.5));
    const float c = static_cast<float>(std::cos(static_cast<double>(angle) * 0.5));
    return Quaternionf{axis[0] / length * s, axis[1] / length * s, axis[2] / length * s, c};
}

Quaterniond quaternionFromAngleAxis(double angle, const double* axis) {
    if (!(std::fabs(angle) > 1e-8)) return Quaterniond{0.0, 0.0, 0.0, 1.0};
    const double length = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    const double s = std::sin(angle * 0.5);
    return Quaterniond{axis[0] / length * s, axis[1] / length * s, axis[2] / length * s,
                       std::cos(angle * 0.5)};
}

Quaternionf quaternionFromRotationVector(const VL::Vector3<float>& r) {
    const double n2 = r.x * r.x + r.y * r.y + r.z * r.z;
    // 1e-16 is the square of the 1e-8 angle limit, as n2 is a squared length.
    if (!(n2 > 1e-16)) return Quaternionf{0.f, 0.f, 0.f, 1.f};
    const double theta = std::sqrt(n2);
    // Dividing by theta here normalises the axis and scales it by the half-angle sine in one
    // factor.
    const double k = std::sin(theta * 0.5) / theta;
    return Quaternionf{static_cast<float>(r.x * k), static_cast<float>(r.y * k), static_cast<float>(r.z * k),
                       static_cast<float>(std::cos(theta * 0.5))};
}

VL::Vector3<float> rotationVectorFromQuaternion(const Quaternionf& q) {
    const float n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z);
    // n is not negative, so theta lies between 0 and 2 pi; values above pi come from a negative w.
    const float theta = static_cast<float>(2.0 * std::atan2(n, q.w));
    // For tiny angles sin(theta / 2) is about theta / 2, so doubling the vector part gives the
    // rotation vector without dividing by a tiny sine.
    if (std::fabs(theta) < 1e-5) return VL::Vector3<float>{2.f * q.x, 2.f * q.y, 2.f * q.z};
    // A zero vector part with w < 0 is the identity rotation written with the opposite sign;
    // its axis would be 0/0.
    if (n == 0.f) return VL::Vector3<float>{0.f, 0.f, 0.f};
    const float s = static_cast<float>(std::sin(static_cast<double>(theta) * 0.5));
    const float k = 1.f / s;
    const float ux = q.x * k, uy = q.y * k, uz = q.z * k;
    const float length = std::sqrt(ux * ux + uy * uy + uz * uz);
    double wrapped = theta;
    // (0, 0, 0.707, -0.707) gives theta = 3 pi / 2, wrapped to -pi / 2; the negative angle then
    // reverses the axis.
    if (wrapped > kPi)
        wrapped -= 2.0 * kPi;
    else if (wrapped < -kPi)
        wrapped += 2.0 * kPi;
    const float angle = static_cast<float>(wrapped);
    return VL::Vector3<float>{ux / length * angle, uy / length * angle, uz / length * angle};
}

Matrix3d rotationFromEulerAnglesZYX(double x, double y, double z) {
    const double axisX[3] = {1.0, 0.0, 0.0};
    const double axisY[3] = {0.0, 1.0, 0.0};
    const double axisZ[3] = {0.0, 0.0, 1.0};
    const Matrix3d rz = rotationMatrixFromQuaternion(quaternionFromAngleAxis(z, axisZ));
    const Matrix3d ry = rotationMatrixFromQuaternion(quaternionFromAngleAxis(y, axisY));
    const Matrix3d rx = rotationMatrixFromQuaternion(quaternionFromAngleAxis(x, axisX));
    // The rightmost factor acts on a column vector first: x, then y, then z.
    const Matrix3d rzy = multiplyMatrix3x3d(rz.data(), ry.data());
    return multiplyMatrix3x3d(rzy.data(), rx.data());
}

// z comes first, from the first column, because both other angles are computed with its sine and
// cosine. At y = +-90 degrees r[0] and r[1] vanish and only a combination of x and z is
// determined; x then takes up whatever the chosen z leaves.
VL::Vector3<float> eulerAnglesZYXFromRotation(const float* r) {
    const float z = std::atan2(r[1], r[0]);
    const double c = std::cos(static_cast<double>(z));
    const double s = std::sin(static_cast<double>(z));
    // r[0] * c + r[1] * s is the length of (r[0], r[1]), so y stays within +-90 degrees.
    const double y = std::atan2(-static_cast<double>(r[2]), r[0] * c + r[1] * s);
    const double x = std::atan2(r[6] * s - r[7] * c, r[4] * c - r[3] * s);
    return VL::Vector3<float>{static_cast<float>(x), static_cast<float>(y), z};
}

}  // namespace kv
