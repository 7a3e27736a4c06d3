#pragma once

#include <memory>

#include "core/math/rigid_transform.h"

namespace kv {

class MultiCameraColorFrame;

struct FrameAndPose {
    std::shared_ptr<MultiCameraColorFrame> frame;
    // Camera to world.
    Affine3x4 pose;
};

// Where the pipeline's stages get the latest frame and pose. Held by shared ownership created for
// the concrete type, hence no virtual destructor.
class RoomLayoutDataSource {
  public:
    // False, leaving out untouched, when there is no usable frame and pose.
    virtual bool getLatest(FrameAndPose& out) = 0;

  protected:
    ~RoomLayoutDataSource() = default;
};

}  // namespace kv
