#pragma once

#include <cstdint>
#include <cstring>

#include "VL/Intrinsics.h"
#include "core/math/nan.h"
#include "sensor/camera/extrinsics_values.h"
#include "sensor/image/image.h"

namespace kv {

// The header of a packed stereo disparity plane (bits 15..8 integer disparity, 7..4 sixteenths,
// 3..0 confidence; 0xFFF0 invalid).
struct DisparityFrameHeader {
    double timestamp = unknownDouble();
    double exposureDuration = unknownDouble();
    // Value 2 (index 1) is the baseline in the depth unit, value 4 (index 3) an additive disparity
    // offset; the others are carried.
    float stereoParameters[7] = {unknownFloat(), unknownFloat(), unknownFloat(), unknownFloat(),
                                 unknownFloat(), unknownFloat(), allBitsFloat()};
    // The disparity image; its size gives the plane's size on reading.
    VL::Intrinsics intrinsicsA;
    // First and second camera of the stereo pair.
    VL::Intrinsics intrinsicsB;
    VL::Intrinsics intrinsicsC;
    float disparityOffset = unknownFloat();
    float disparityBias = unknownFloat();
    std::int32_t speckleWindowWidth = -1;
    std::int32_t speckleWindowHeight = -1;
    float reserved15 = unknownFloat();
    float reserved16 = unknownFloat();
    // Focal length overrides of cameras B and C.
    float focalB = unknownFloat();
    float focalC = unknownFloat();
    ExtrinsicsValues extrinsicsA;
    ExtrinsicsValues extrinsicsB;

    static float allBitsFloat() {
        const std::uint32_t bits = 0xFFFFFFFFu;
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
};

constexpr std::uint16_t kInvalidDisparity = 0xFFF0;

using DisparityPlane = Image<std::uint16_t, DisparityFrameHeader>;

}  // namespace kv
