#pragma once

#include <array>
#include <vector>

#include "VL/Intrinsics.h"
#include "core/math/rigid_transform.h"
#include "sensor/camera/extrinsics_values.h"
#include "sensor/camera/homography.h"
#include "sensor/camera/stereo_rectification_data.h"

namespace kv {

// K4 * T4, column-major 4x4: K's fx, fy, cx, cy in a 3x3 camera matrix (fourth row zero), T as
// [R t; 0 0 0 1]. Its upper-left block is K R, its fourth column K t.
std::array<double, 16> projectionFromIntrinsicsAndPose(const VL::Intrinsics& k, const RigidTransform& t);
// a * b: rotation a.R b.R, translation a.R b.t + a.t.
RigidTransform composeRigidTransforms(const RigidTransform& a, const RigidTransform& b);

struct StereoPairRectification {
    // Rows: the baseline direction, then the two axes across it.
    Homography rotation;
    VL::Intrinsics intrinsics;
    // Raw pixel to rectified pixel.
    Homography leftHomography;
    Homography rightHomography;
    RigidTransform leftRectifiedFromRaw;
    RigidTransform rightRectifiedFromRaw;
    // Left camera's frame to the rectified left and right cameras' frames.
    RigidTransform leftRectifiedPose;
    RigidTransform rightRectifiedPose;
};

// rightInLeft: the right camera's pose in the left camera's frame. Only width, height, fx, fy,
// cx, cy of the cameras are used; the rectified camera has the left camera's size, the mean
// focal lengths and principal point, and no distortion. A zero baseline, or one along the
// optical axis, gives NaN or infinite results.
StereoPairRectification rectifyStereoPair(const VL::Intrinsics& left, const VL::Intrinsics& right,
                                          const RigidTransform& rightInLeft);

// Rectifies cameras 0 and 1 of a rig whose extrinsics are each camera's pose in camera 0's frame
// (camera 0's own entry is not read). With fewer than two cameras the result is the identity for
// camera 0 and camera 0's intrinsics. With publish, camera 0's raw-from-rectified transform is
// offered to the camera record registry. Throws std::out_of_range when two or more cameras come
// with fewer extrinsics than cameras.
StereoRectificationData computeStereoRectification(const std::vector<VL::Intrinsics>& intrinsics,
                                                   const std::vector<ExtrinsicsValues>& extrinsics,
                                                   bool publish);

}  // namespace kv
