#pragma once

#include <cstdint>

#include "VL/Export.h"

namespace QV {

// Implemented by the application; the library only calls it and never owns, copies or destroys it.
class VL_EXPORT IDepthAugmentedPassthroughCallbacks {
  public:
    // On the thread that built the frame, each time the stereo rectification data were computed.
    virtual void onStereoRectificationDataReady() = 0;

    // On the depth worker thread. Three floats (x, y, z, metres, application world) per depth-grid
    // cell in row order, NaN where there is no depth; a count is a number of floats. Null with a
    // count of 0 when there is nothing for that side. status 0: depth computed; 1: no result;
    // 2: too little depth was measured and a constant fallback depth is delivered. The arrays are
    // valid only during the call.
    virtual void onDepthPointsReady(const float* leftPoints, const float* rightPoints,
                                    const std::uint64_t& leftFloatCount, const std::uint64_t& rightFloatCount,
                                    const int& status) = 0;

    // After the callbacks, so that their slots come first.
    virtual ~IDepthAugmentedPassthroughCallbacks();
};

}  // namespace QV
