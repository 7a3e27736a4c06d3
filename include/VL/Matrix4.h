#pragma once

#include <array>
#include <cstddef>

#include "VL/Export.h"
#include "VL/Vector.h"

namespace VL {

// Every non-zero value is treated as RightHanded.
enum Handedness : int { LeftHanded = 0, RightHanded = 1 };

// 4x4 single-precision matrix, column-major: the element at row r, column c is element r + 4c.
// All elements NaN means invalid or unknown; NaN is never replaced and propagates.
// Rotations act on column vectors; Euler angles are Z-Y-X (R = Rz * Ry * Rx) in radians.
class VL_EXPORT Matrix4 {
  public:
    // All elements NaN: an unset matrix is "unknown", never a silent identity.
    Matrix4();
    // Copies 16 floats that are already in column-major order.
    explicit Matrix4(const float* values);

    static Matrix4 identity();
    static Matrix4 nan();

    // No range check: both indices must lie in 0..3.
    float& atRowCol(int row, int col) { return m_[row + 4 * col]; }
    const float& atRowCol(int row, int col) const { return m_[row + 4 * col]; }

    // The 16 elements in storage (column-major) order.
    float* data() { return m_; }
    const float* data() const { return m_; }

    Matrix4 operator*(const Matrix4& b) const;
    // Affine transform of a point (w = 1); the bottom row is ignored, no perspective division.
    Vector3<float> operator*(const Vector3<float>& v) const;
    Vector4 operator*(const Vector4& v) const;

    // General cofactor inverse without a singularity test: singular input gives inf/NaN.
    Matrix4 inversed() const;
    Matrix4 transposed() const;
    Vector3<float> translation() const;
    // Translation column zeroed; everything else, the bottom row included, kept.
    Matrix4 rotationOnly() const;
    // T(x, y, z) * this: acts in the outer frame.
    Matrix4 translated(float x, float y, float z) const;
    // diag(x, y, z, 1) * this.
    Matrix4 scaled(float x, float y, float z) const;
    // this * R(euler): acts in the pose's own frame.
    Matrix4 rotated(const Vector3<float>& eulerZYX) const;
    // this * R(q), q used as given (not normalised).
    Matrix4 rotated(const Vector4& q) const;
    Vector3<float> rotationAsZYXEuler() const;
    Vector4 rotationAsQuaternion() const;

    // Overwrite all 16 elements with the pose of a translation and a quaternion (as given).
    void fromExtrinsics(float tx, float ty, float tz, float qx, float qy, float qz, float qw);
    // Overwrite all 16 elements with the rotation of a rotation vector and zero translation.
    void fromRotationVector(const Vector3<float>& r);

    // Right-handed view matrix looking along the camera's -z axis.
    static Matrix4 lookAt(const Vector3<float>& eye, const Vector3<float>& target, const Vector3<float>& up);
    // fovY is the full vertical field of view in radians, aspect is width / height.
    static Matrix4 projection(float fovY, float aspect, float near, float far, Handedness handedness);

    // Rotation angle in [0, pi] from this pose's rotation to other's; NaN when either has NaN.
    float angleBetweenPoses(const Matrix4& other) const;
    // Rotation vector of the same relative rotation (length at most pi), in this pose's frame.
    Vector3<float> rvecBetweenPoses(const Matrix4& other) const;
    // this at t = 0, other at t = 1; t outside [0, 1] extrapolates.
    Matrix4 interpolateBetweenPoses(double t, const Matrix4& other) const;
    // Pose after dt seconds of constant linear (v, a) and angular (w, alpha) motion; the angular
    // terms are rotation-vector rates in the pose's own frame.
    Matrix4 extrapolatePose(const Vector3<float>& v, const Vector3<float>& a, const Vector3<float>& w,
                            const Vector3<float>& alpha, double dt) const;

    bool hasNan() const;
    // Relative comparison with precision 1e-5; any NaN makes it false.
    bool isApprox(const Matrix4& other) const;
    bool isZero() const;

    // "R [x y z] T [x y z]" with the Euler angles in degrees; cut to size - 1 characters and
    // terminated; a size of 0 writes nothing.
    void toString(char* buffer, size_t size) const;

  private:
    float m_[16];
};

static_assert(sizeof(Matrix4) == 64, "Matrix4 is 16 packed floats");

// Pose from Z-Y-X Euler angles in degrees and a translation, the form poses take in configuration.
VL_EXPORT Matrix4 poseMatrixFromEulerDegreesAndTranslation(float rx, float ry, float rz, float tx, float ty,
                                                           float tz);
// The inverse: (rx, ry, rz) in degrees, then (tx, ty, tz).
VL_EXPORT std::array<float, 6> eulerDegreesAndTranslationFromPose(const Matrix4& m);

}  // namespace VL
