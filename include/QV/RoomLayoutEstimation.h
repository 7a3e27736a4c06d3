#pragma once

#include "VL/Export.h"
#include "VL/Matrix4.h"
#include "VL/MultiCameraColorFrame.h"
#include "VL/Vector.h"

namespace QV {

// Estimates the room's layout from the headset's stereo frames and camera poses. Planes are found
// in the background; one found during a frame is applied at a later provideFrameAndPose. Use one
// object from one thread at a time. Copies share one estimation; the last one to go stops the
// background work, waiting for the computation in flight.
class VL_EXPORT RoomLayoutEstimation {
  public:
    struct That;

    RoomLayoutEstimation();
    // Adopts the record.
    explicit RoomLayoutEstimation(That* that);
    RoomLayoutEstimation(const RoomLayoutEstimation& other);
    RoomLayoutEstimation& operator=(const RoomLayoutEstimation& other);
    ~RoomLayoutEstimation();

    // One stereo frame (cameras 0 and 1) and the camera-to-world pose (column-major; the bottom row
    // is not read). Never waits for plane computation. Throws std::out_of_range for a frame without
    // the cameras it needs.
    void provideFrameAndPose(const VL::MultiCameraColorFrame& frame, const VL::Matrix4& pose);
    // (a, b, c, d) with a x + b y + c z + d = 0 in the world of the poses, or four NaN.
    VL::Vector4 getGroundPlaneEquationInWorld() const;
    // The raw left camera from the rectified left camera, computed from the first frame seen.
    VL::Matrix4 getRawLeftCameraFromRectifiedLeftCamera(const VL::MultiCameraColorFrame& frame);
    // Forgets every plane and restarts the pipeline.
    void reset();

  private:
    That* that_;
};

}  // namespace QV
