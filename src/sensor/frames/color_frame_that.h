#pragma once

#include <memory>

#include "VL/ColorFrame.h"
#include "sensor/frames/color_frame_data.h"

// A colour frame handle's state: shared frame data, or none for a camera that is missing.
struct VL::ColorFrame::That {
    std::shared_ptr<kv::ColorFrameData> data;
};
