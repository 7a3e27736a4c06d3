#pragma once

#include <cstdint>
#include <optional>

#include "sensor/frames/color_frame_data.h"

namespace kv {

// The key under which the detector files keyframes and references: the image's capture time in
// whole milliseconds, truncated toward zero. None when the image carries no usable time (unknown,
// infinite or beyond the 64-bit range); the modes skip such frames.
std::optional<std::int64_t> frameTimeMs(const GrayCameraImage& image);

inline double millisecondsToSeconds(std::int64_t milliseconds) {
    return static_cast<double>(milliseconds) / 1000.0;
}

}  // namespace kv
