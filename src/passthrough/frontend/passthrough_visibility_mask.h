#pragma once

#include <cstdint>
#include <memory>

#include "sensor/image/image.h"

namespace norvik {

using VisibilityMask = kv::Image<bool, kv::NoImageInfo>;
using DepthImage = kv::Image<float, kv::NoImageInfo>;

// The fixed set of pixels of a 240 x 240 left view that the headset's optics hide: one run per
// row, from a first column to column 239, in rows 0 to 60 and 159 to 239. Positions are absolute,
// so a mask of another size keeps those that fall inside it.
constexpr int32_t kVisibilityMaskGrid = 240;
constexpr int32_t kVisibilityMaskPixelCount = 4092;
// The first masked column of row y, or kVisibilityMaskGrid when the row holds none.
int32_t visibilityMaskRunStart(int32_t y);

// A width x height mask (stride = width), 1 where masked. Shows it in "vis mask" at visual
// verbosity 2 or more. A negative size gives an empty mask.
std::shared_ptr<VisibilityMask> buildPassthroughVisibilityMask(int32_t width, int32_t height);

// Writes value into every depth pixel that lies inside both images and is masked.
void applyVisibilityMask(const VisibilityMask& mask, DepthImage& depth, float value);

}  // namespace norvik
