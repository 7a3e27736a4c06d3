#pragma once

#include <memory>

#include "VL/MultiCameraColorFrame.h"
#include "sensor/frames/multi_camera_color_frame_data.h"

// A multi-camera frame handle's state: the shared internal frame, or none.
struct VL::MultiCameraColorFrame::That {
    std::shared_ptr<kv::MultiCameraColorFrame> frame;
};
