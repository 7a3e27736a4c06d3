#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/math/rigid_transform.h"
#include "sensor/frames/color_frame_data.h"

namespace kv {

// The cameras of one multi-camera frame, camera i at position i, and the rig transform: the first
// camera's rectified-from-raw transform once the frame has been rectified.
class MultiCameraColorFrame {
  public:
    int32_t cameraCount = 0;
    // The camera whose image sizes the serialiser's size estimate uses.
    int32_t referenceCameraIndex = 0;
    std::vector<std::shared_ptr<ColorFrameData>> cameras;
    Affine3x4 rigTransform;

    MultiCameraColorFrame();

    void addCamera(std::shared_ptr<ColorFrameData> data);
    // Throws std::out_of_range for a position outside the list.
    const std::shared_ptr<ColorFrameData>& camera(int32_t i) const;
    const std::shared_ptr<ColorFrameData>& referenceCamera() const { return camera(referenceCameraIndex); }
    // Null for a position outside the list.
    ColorFrameData* cameraOrNull(int32_t i) const;
    // Replaces the target's cameras with copies of this frame's pixels and metadata; its reference
    // camera and rig transform stay.
    void deepCopyTo(MultiCameraColorFrame& target) const;
};

}  // namespace kv
