/*
 * Holds the shift-to-depth parameters in a fixed byte layout, which the assertions check at
 * compile time. A change of type, order or padding that moves a checked field or alters the total
 * size stops the build instead of shifting values inside stored metadata.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/math/nan.h"

namespace kv {

// Model parameters of a pattern-projecting depth sensor, 72 bytes, stored as a block of the depth
// frame metadata. A default record holds the unset values (NaN, -1 and 0 as listed).
struct ShiftToDepthConfig {
    double referencePixelSize = unknownDouble();
    // Starts at the largest 32-bit integer, unlike the other integer fields, which start at -1 or
    // 0.
    std::int32_t referenceDistance = 2147483647;
    // Fills bytes 12 to 15, so that the double after it starts at 16 without hidden padding.
    float reservedFloat = unknownFloat();
    double emitterDistance = unknownDouble();
    std::int32_t maxDepthCutOff = -1;
    std::int32_t minDepthCutOff = -1;
    std::int32_t pixelSizeFactor = -1;
    std::int32_t shiftScale = 0;
    std::int32_t maxDepthValue = -1;
    std::int32_t shiftCoefficient = -1;
    std::int32_t constantShift = -1;
    std::int32_t maxShiftValue = 0;
    double depthOffset = unknownDouble();
    double disparityConstant = unknownDouble();
};

// Two doubles around two 4-byte fields take 24 bytes, eight integers bring it to 56, and the last
// two doubles to 72.
static_assert(sizeof(ShiftToDepthConfig) == 72, "the shift-to-depth block is 72 bytes");
static_assert(offsetof(ShiftToDepthConfig, referenceDistance) == 8 &&
                  offsetof(ShiftToDepthConfig, reservedFloat) == 12 &&
                  offsetof(ShiftToDepthConfig, emitterDistance) == 16 &&
                  offsetof(ShiftToDepthConfig, maxDepthCutOff) == 24 &&
                  offsetof(ShiftToDepthConfig, minDepthCutOff) == 28 &&
                  offsetof(ShiftToDepthConfig, pixelSizeFactor) == 32 &&
                  offsetof(ShiftToDepthConfig, shiftScale) == 36 &&
                  offsetof(ShiftToDepthConfig, maxDepthValue) == 40 &&
                  offsetof(ShiftToDepthConfig, shiftCoefficient) == 44 &&
                  offsetof(ShiftToDepthConfig, constantShift) == 48 &&
                  offsetof(ShiftToDepthConfig, maxShiftValue) == 52 &&
                  offsetof(ShiftToDepthConfig, depthOffset) == 56 &&
                  offsetof(ShiftToDepthConfig, disparityConstant) == 64,
              "shift-to-depth block layout");

}  // namespace kv
