/*
 * Turns a 3x4 pose into translation and quaternion values and back. The way in makes the rotation
 * orthonormal before taking its quaternion; the way out expands the quaternion in double and
 * rounds each element to float, with a finiteness test in front for callers of
 * pose3x4FromExtrinsics.
 */
#include "sensor/camera/extrinsics_pose.h"

#include <cmath>

#include "core/math/rotation.h"
#include "core/math/small_svd.h"

namespace kv {

ExtrinsicsValues extrinsicsFromPose3x4(const Affine3x4& pose) {
    // Infinite values are as unusable as NaN: the rotation's SVD would only spread NaN around.
    for (float v : pose.m)
        if (!std::isfinite(v)) return ExtrinsicsValues{};
    float r[9];
    for (int i = 0; i < 9; ++i) r[i] = pose.m[i];
    orthonormalizeRotation3x3(r);
    const Quaternionf q = quaternionFromRotationMatrix(r);
    return ExtrinsicsValues{pose.m[9], pose.m[10], pose.m[11], q.x, q.y, q.z, q.w};
}

// A quarter turn about z has z = w = 0.7071, which gives m[0] = 0, m[1] = 1 and m[3] = -1: the x
// axis turns onto y.
Affine3x4 poseMatrixFromExtrinsics(const ExtrinsicsValues& e) {
    Affine3x4 p;
    const double x = e.qx, y = e.qy, z = e.qz, w = e.qw;
    p.m[0] = static_cast<float>(1.0 - 2.0 * (y * y + z * z));
    p.m[1] = static_cast<float>(2.0 * (x * y + z * w));
    p.m[2] = static_cast<float>(2.0 * (x * z - y * w));
    p.m[3] = static_cast<float>(2.0 * (x * y - z * w));
    p.m[4] = static_cast<float>(1.0 - 2.0 * (x * x + z * z));
    p.m[5] = static_cast<float>(2.0 * (y * z + x * w));
    p.m[6] = static_cast<float>(2.0 * (x * z + y * w));
    p.m[7] = static_cast<float>(2.0 * (y * z - x * w));
    p.m[8] = static_cast<float>(1.0 - 2.0 * (x * x + y * y));
    p.m[9] = e.tx;
    p.m[10] = e.ty;
    p.m[11] = e.tz;
    return p;
}

Affine3x4 pose3x4FromExtrinsics(const ExtrinsicsValues& e) {
    // NaN or infinity in any term carries into the sum, and opposite infinities give NaN, so one
    // test covers all seven.
    const float sum = e.tx + e.ty + e.tz + e.qx + e.qy + e.qz + e.qw;
    if (!std::isfinite(sum)) return Affine3x4{};
    return poseMatrixFromExtrinsics(e);
}

}  // namespace kv
