#pragma once

#include "sensor/image/image.h"

namespace norvik {

// Shifts each left pixel with depth along its row by its disparity fx * baselineMm / Z into the
// right view, with its confidence; where several land on one pixel the rightmost left pixel, the
// nearer point, stays. Right pixels that nothing reaches hold 0.
void shiftWarpDepthToRight(const kv::Image<float, kv::NoImageInfo>& leftDepth,
                           const kv::Image<float, kv::NoImageInfo>& leftConfidence,
                           kv::Image<float, kv::NoImageInfo>& rightDepth,
                           kv::Image<float, kv::NoImageInfo>& rightConfidence, float fx, float baselineMm);

}  // namespace norvik
