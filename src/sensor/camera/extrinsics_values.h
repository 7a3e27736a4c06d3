#pragma once

#include <cstddef>

#include "VL/Extrinsics.h"
#include "core/math/nan.h"

namespace kv {

// Extrinsics values: translation x, y, z, then the rotation quaternion x, y, z, w; all NaN when
// unknown. Frames, metadata and records store these 28 bytes as they are.
struct ExtrinsicsValues {
    float tx = unknownFloat();
    float ty = unknownFloat();
    float tz = unknownFloat();
    float qx = unknownFloat();
    float qy = unknownFloat();
    float qz = unknownFloat();
    float qw = unknownFloat();
};

static_assert(sizeof(ExtrinsicsValues) == 28 && offsetof(ExtrinsicsValues, qw) == 24, "seven packed floats");

}  // namespace kv

struct VL::Extrinsics::That {
    kv::ExtrinsicsValues values;
};
