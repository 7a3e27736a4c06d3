#pragma once

#include "VL/Intrinsics.h"
#include "core/math/nan.h"
#include "sensor/camera/extrinsics_values.h"

namespace kv {

struct ShiftFrameHeader {
    double timestamp = unknownDouble();
    double exposureDuration = unknownDouble();
    // The shift model: emitter-to-camera distance, reference-plane distance and pixel size there.
    float emitterDistance = unknownFloat();
    float referenceDistance = unknownFloat();
    float referencePixelSize = unknownFloat();
    ExtrinsicsValues extrinsics;
    // Gives the image size on reading.
    VL::Intrinsics intrinsics;
};

}  // namespace kv
