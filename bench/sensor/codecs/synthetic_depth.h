#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace kv::bench {

// Depth (millimetres) of a synthetic room: a slanted floor and back wall with two boxes in front,
// and holes of no depth along the boxes' edges, as a pattern projector leaves them. 0 is no depth.
inline std::vector<float> syntheticRoomDepth(int w, int h) {
    std::vector<float> depth(static_cast<std::size_t>(w) * h);
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j) {
            float z = 3000.0f + 2.0f * static_cast<float>(j - w / 2);
            if (i > h * 2 / 3) z = 900.0f + 12000.0f / static_cast<float>(i - h * 2 / 3 + 5);
            const bool boxA = j > w / 5 && j < w * 2 / 5 && i > h / 4 && i < h * 3 / 5;
            const bool boxB = j > w * 3 / 5 && j < w * 4 / 5 && i > h / 3 && i < h * 4 / 5;
            if (boxA) z = 1500.0f + 0.5f * static_cast<float>(i);
            if (boxB) z = 1100.0f + 0.8f * static_cast<float>(j - w * 3 / 5);
            const bool edge = (boxA || boxB) && ((j % (w / 5)) < 3 || (i % 37) == 0);
            depth[static_cast<std::size_t>(i) * w + j] = edge ? 0.0f : z;
        }
    return depth;
}

// The shifts of that depth under the reference model, s = 1134.83 - 300000 / z; 2047 for no depth.
inline std::vector<std::uint16_t> syntheticShifts(int w, int h) {
    const std::vector<float> depth = syntheticRoomDepth(w, h);
    std::vector<std::uint16_t> s(depth.size());
    for (std::size_t n = 0; n < depth.size(); ++n)
        s[n] = depth[n] > 0 ? static_cast<std::uint16_t>(std::lround(1134.83 - 300000.0 / depth[n])) : 2047;
    return s;
}

// Packed disparity of that depth for a 60 mm baseline and 400-pixel focal length, in sixteenths,
// confidence 15 on surfaces and 9 near the holes; 0xFFF0 for no depth.
inline std::vector<std::uint16_t> syntheticPackedDisparity(int w, int h) {
    const std::vector<float> depth = syntheticRoomDepth(w, h);
    std::vector<std::uint16_t> s(depth.size());
    for (std::size_t n = 0; n < depth.size(); ++n) {
        if (depth[n] <= 0) {
            s[n] = 0xFFF0;
            continue;
        }
        const long sixteenths = std::lround(60.0 * 400.0 / depth[n] * 16.0);
        const bool nearHole = (n > 2 && depth[n - 2] <= 0) || (n + 2 < depth.size() && depth[n + 2] <= 0);
        s[n] = static_cast<std::uint16_t>((sixteenths << 4) | (nearHole ? 9 : 15));
    }
    return s;
}

}  // namespace kv::bench
