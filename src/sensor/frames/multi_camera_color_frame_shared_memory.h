#pragma once

#include <cstdint>

#include "VL/ColorFrame.h"
#include "sensor/frames/multi_camera_color_frame_data.h"

namespace kv {

// The two sizes of a multi-camera frame in shared memory: the size both sides report (the count
// and the length-prefixed records), and the extent the written bytes reach, which is larger for two
// or more cameras because each camera's length field is placed as far beyond the start of the
// previous record as the form so far is long.
struct MultiCameraSharedMemorySize {
    uint64_t reported = 8;
    uint64_t extent = 8;
};

// Of the first min(maxCameras, count) cameras (none when maxCameras is negative); a null frame has
// none.
MultiCameraSharedMemorySize measureMultiCameraSharedMemory(const MultiCameraColorFrame* frame, int maxCameras,
                                                           VL::RequestedImage requested);

}  // namespace kv
