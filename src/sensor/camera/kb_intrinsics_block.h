#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "VL/KBIntrinsics.h"
#include "core/math/nan.h"

namespace kv {

// The 40-byte Kannala-Brandt block that camera-image infos and rectification data carry as it is.
struct KBIntrinsicsBlock {
    float fx = unknownFloat();
    float fy = unknownFloat();
    float cx = unknownFloat();
    float cy = unknownFloat();
    float k1 = unknownFloat();
    float k2 = unknownFloat();
    float k3 = unknownFloat();
    float k4 = unknownFloat();
    std::int32_t width = 0;
    std::int32_t height = 0;
};

static_assert(sizeof(KBIntrinsicsBlock) == 40 && offsetof(KBIntrinsicsBlock, width) == 32,
              "eight floats, then width and height");

// A block describes a camera only with a size, positive focal lengths and finite parameters.
inline bool isUsableKBIntrinsics(const KBIntrinsicsBlock& kb) {
    if (kb.width <= 0 || kb.height <= 0 || !(kb.fx > 0.f) || !(kb.fy > 0.f)) return false;
    const float sum = kb.fx + kb.fy + kb.cx + kb.cy + kb.k1 + kb.k2 + kb.k3 + kb.k4;
    return std::isfinite(sum);
}

}  // namespace kv

struct VL::KBIntrinsics::That {
    kv::KBIntrinsicsBlock values;
};
