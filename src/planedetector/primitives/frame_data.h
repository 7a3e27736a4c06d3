#pragma once

#include "core/math/rigid_transform.h"
#include "sensor/frames/color_frame_data.h"

namespace kv {

// The record a detector mode keeps of a frame: its own copy of the grey image and the pose.
struct FrameData {
    GrayCameraImage image;
    // Camera to world; the translation is the camera position.
    Affine3x4 pose;
    // World to camera.
    Affine3x4 inversePose;

    FrameData(const GrayCameraImage& frameImage, const Affine3x4& cameraToWorld)
        : image(frameImage), pose(cameraToWorld), inversePose(cameraToWorld.inverse()) {}
};

}  // namespace kv
