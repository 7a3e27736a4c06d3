#pragma once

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

}  // namespace kv

struct VL::KBIntrinsics::That {
    kv::KBIntrinsicsBlock values;
};
