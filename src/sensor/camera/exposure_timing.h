#pragma once

#include <cstdint>

#include "core/math/nan.h"
#include "sensor/frames/camera_image_info.h"
#include "sensor/frames/sensor_depth_frame_metadata.h"

namespace kv {

// When a frame was exposed, from its raw timestamps (seconds).
struct ExposureTimes {
    // 0 when the camera-model code or sensor kind is unknown, else 1 or 2.
    std::int32_t kind = 0;
    // The time the frame reports.
    double timestamp = unknownDouble();
    double exposureStart = unknownDouble();
    double exposureDuration = unknownDouble();
    // Rolling-shutter readout time; known only for camera-model code 0 with a known sensor mode.
    double readoutDuration = unknownDouble();

    // exposureStart + exposureDuration: NaN when either is.
    double endOfExposure() const { return exposureStart + exposureDuration; }
};

ExposureTimes computeColorFrameExposureTimes(const CameraImageInfo& info);
ExposureTimes computeDepthFrameTimes(const SensorDepthFrameMetadata& metadata);

// Cameras whose chroma plane is not taken through the luma's lens model, so undistortion copies
// it unchanged: camera-model codes 2, 7 and 8.
bool usesSeparateChromaPlane(const CameraImageInfo& info);

}  // namespace kv
