#pragma once

#include <array>

#include "VL/Intrinsics.h"
#include "VL/Matrix4.h"

// Matrices derived from pinhole intrinsics; the distortion terms play no part.
namespace kv {

// Column-major 3x3: (fx, 0, 0), (0, fy, 0), (cx, cy, 1).
std::array<float, 9> cameraMatrixFromIntrinsics(const VL::Intrinsics& intrinsics);
// Column-major 4x4: the 3x3 camera matrix with a fourth row and column of the identity.
VL::Matrix4 cameraMatrix4FromIntrinsics(const VL::Intrinsics& intrinsics);
// OpenGL projection of the camera: a camera-space point (x right, y down, z forward) maps to
// normalised device x = 2u / W - 1, y = 1 - 2v / H (pixel (u, v) from the image's top-left
// corner, no half-pixel offset), and to depth -1 at near and +1 at far.
VL::Matrix4 glProjectionMatrixFromIntrinsics(const VL::Intrinsics& intrinsics, float near, float far);

}  // namespace kv
