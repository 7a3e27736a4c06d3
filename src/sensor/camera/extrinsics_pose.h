#pragma once

#include <cstdint>

#include "core/math/rigid_transform.h"
#include "sensor/camera/extrinsics_values.h"

// Conversions between extrinsics values and rigid 3x4 poses (column-major: rotation columns, then
// translation).
namespace kv {

// The nearest rotation of the pose as a unit quaternion, with its translation. All seven values
// are unknown (NaN) when any element is NaN or infinite.
ExtrinsicsValues extrinsicsFromPose3x4(const Affine3x4& pose);
// The pose of the quaternion as given (not normalised) and the translation, without checks.
Affine3x4 poseMatrixFromExtrinsics(const ExtrinsicsValues& extrinsics);
// As poseMatrixFromExtrinsics, but all twelve elements NaN when the values are not finite.
Affine3x4 pose3x4FromExtrinsics(const ExtrinsicsValues& extrinsics);

inline std::uint32_t combineFlags(std::uint32_t a, std::uint32_t b) {
    return a | b;
}

}  // namespace kv
