#pragma once

#include <cstdint>

#include "sensor/frames/color_frame_data.h"

namespace kv::test {

// A grey camera image of the given size and pinhole camera, its pixels a deterministic pattern.
inline GrayCameraImage grayImage(int width, int height, const VL::Intrinsics& intrinsics) {
    GrayCameraImage image;
    image.allocate(width, height);
    image.info.intrinsics = intrinsics;
    std::uint32_t state = 12345;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            state = state * 1103515245u + 12345u;
            image.row(y)[x] = static_cast<std::uint8_t>(state >> 24);
        }
    return image;
}

inline VL::Intrinsics pinhole(int width, int height, float f = 300.0f) {
    return VL::Intrinsics(width, height, f, f * 1.01f, width * 0.5f + 3.0f, height * 0.5f - 2.0f, 0, 0, 0, 0,
                          0);
}

}  // namespace kv::test
