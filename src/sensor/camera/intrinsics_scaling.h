#pragma once

#include <cstdint>

#include "VL/Intrinsics.h"
#include "sensor/camera/kb_intrinsics_block.h"

namespace kv {

// How a principal point follows a change of image size.
enum IntrinsicsScalingMode : int {
    // Scaled, then moved by a quarter pixel; applied only when the width shrinks by two or more,
    // otherwise only the size changes.
    kQuarterPixelShift = 0,
    // Scaled like the focal lengths. Any other mode value scales the same way.
    kPlainScale = 1,
};

// The intrinsics of the same camera at another image size: focal lengths scaled by the width and
// height ratios, the principal point by the mode, distortion copied. An invalid record gives the
// unknown record (size 0, parameters NaN); the same size gives the record unchanged.
VL::Intrinsics scaleIntrinsicsForSize(const VL::Intrinsics& intrinsics, std::int32_t width,
                                      std::int32_t height, int mode);

// The same for a Kannala-Brandt block; an unusable block (a size or focal length not positive, or a
// parameter sum that is not finite) gives the unknown block.
KBIntrinsicsBlock scaleKBIntrinsicsForSize(const KBIntrinsicsBlock& intrinsics, std::int32_t width,
                                           std::int32_t height, int mode);

}  // namespace kv
