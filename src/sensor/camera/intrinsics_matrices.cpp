#include "sensor/camera/intrinsics_matrices.h"

namespace kv {

std::array<float, 9> cameraMatrixFromIntrinsics(const VL::Intrinsics& k) {
    return {k.fx, 0.0f, 0.0f, 0.0f, k.fy, 0.0f, k.cx, k.cy, 1.0f};
}

VL::Matrix4 cameraMatrix4FromIntrinsics(const VL::Intrinsics& k) {
    const float m[16] = {k.fx, 0, 0, 0, 0, k.fy, 0, 0, k.cx, k.cy, 1, 0, 0, 0, 0, 1};
    return VL::Matrix4(m);
}

VL::Matrix4 glProjectionMatrixFromIntrinsics(const VL::Intrinsics& k, float near, float far) {
    const float h = static_cast<float>(k.height);
    // Orthographic mapping of the pixel window to normalised device coordinates.
    const float a[16] = {static_cast<float>(2.0 / k.width),
                         0,
                         0,
                         0,
                         0,
                         static_cast<float>(2.0 / k.height),
                         0,
                         0,
                         0,
                         0,
                         -2.0f / (far - near),
                         0,
                         -1,
                         -1,
                         -(far + near) / (far - near),
                         1};
    // Perspective of the camera.
    const float b[16] = {k.fx, 0, 0, 0, 0, k.fy, 0, 0, -k.cx, k.cy - h, near + far, -1, 0, 0, near * far, 0};
    // From the camera convention (y down, z forward) to OpenGL's (y up, z backward).
    const float c[16] = {1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1};
    return (VL::Matrix4(a) * VL::Matrix4(b)) * VL::Matrix4(c);
}

}  // namespace kv
