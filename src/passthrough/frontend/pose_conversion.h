#pragma once

#include "VL/Matrix4.h"
#include "core/math/rigid_transform.h"

namespace norvik {

// The upper three rows of a column-major 4x4 matrix as a 3x4 transform.
kv::Affine3x4 matrix4ToAffine3x4(const VL::Matrix4& m);
// The transform completed with the bottom row (0, 0, 0, 1).
VL::Matrix4 affine3x4ToMatrix4(const kv::Affine3x4& a);

// The application's cameras look along -z with y up; the pipeline's rectified cameras along +z
// with y down. F, the rotation by pi about x, maps between them.
VL::Matrix4 cameraFlip();

// The pose of the rectified left camera that the pipeline works with: pose F^-1 L, with L the left
// camera's raw-from-rectified transform.
VL::Matrix4 pipelinePoseFromApplication(const VL::Matrix4& pose, const VL::Matrix4& rawFromRectifiedLeft);
// The inverse conversion of a pipeline pose Q: Q L^-1 F.
VL::Matrix4 applicationPoseFromPipeline(const kv::Affine3x4& q, const VL::Matrix4& rawFromRectifiedLeft);
// A controller pose given relative to camera 0 in the application's convention, in the rectified
// left camera: L^-1 F C.
VL::Matrix4 controllerPoseInRectifiedLeft(const VL::Matrix4& controller,
                                          const VL::Matrix4& rawFromRectifiedLeft);

}  // namespace norvik
