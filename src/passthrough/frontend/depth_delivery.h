#pragma once

#include <cstdint>
#include <vector>

#include "VL/Intrinsics.h"
#include "VL/Matrix4.h"

namespace norvik {

// What turning one computed depth into world points needs, taken together under the front end's
// data lock so that a request stored meanwhile cannot mix into the delivery.
struct DepthDeliveryGeometry {
    VL::Matrix4 pose;                 // the application-convention pose of the left camera
    VL::Matrix4 leftFromRightCamera;  // M
    VL::Matrix4 rawFromRectified[2];  // left, right
    VL::Intrinsics rectifiedIntrinsics;
    int32_t gridWidth = 0;  // the computed depth image's own size
    int32_t gridHeight = 0;
};

// Three floats (metres, world frame) per depth value of the gridWidth x gridHeight grid, row
// order; values 0 and NaN, and cells past the end of depth, give NaN points. Grid cell (c, r) is
// rectified pixel (sx c, sy r) with sx, sy the integer ratios of the rectified size to the grid.
void depthToWorldPoints(const DepthDeliveryGeometry& geometry, const std::vector<float>& depth,
                        std::vector<float>& points, bool left);

}  // namespace norvik
