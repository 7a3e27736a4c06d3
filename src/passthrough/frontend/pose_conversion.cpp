/*
 * Converts rigid poses between column-major 4x4 matrices and packed 3x4 transforms, and between
 * the application's and the pipeline's camera conventions. The two pose conversions undo each
 * other only when both get the same rawFromRectifiedLeft, since P F^-1 L followed by L^-1 F gives
 * P back.
 */
#include "passthrough/frontend/pose_conversion.h"

#include <cmath>

namespace norvik {

kv::Affine3x4 matrix4ToAffine3x4(const VL::Matrix4& m) {
    // Skips elements 3, 7, 11 and 15, the bottom row in column-major order, so the translation at
    // 12 to 14 lands in a.m[9] to a.m[11].
    static constexpr int kElements[12] = {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14};
    kv::Affine3x4 a;
    for (int i = 0; i < 12; ++i) a.m[i] = m.data()[kElements[i]];
    return a;
}

VL::Matrix4 affine3x4ToMatrix4(const kv::Affine3x4& a) {
    const float values[16] = {a.m[0], a.m[1], a.m[2], 0.0f, a.m[3], a.m[4],  a.m[5],  0.0f,
                              a.m[6], a.m[7], a.m[8], 0.0f, a.m[9], a.m[10], a.m[11], 1.0f};
    return VL::Matrix4(values);
}

VL::Matrix4 cameraFlip() {
    return VL::Matrix4::identity().rotated(VL::Vector3<float>{static_cast<float>(M_PI), 0.0f, 0.0f});
}

VL::Matrix4 pipelinePoseFromApplication(const VL::Matrix4& pose, const VL::Matrix4& rawFromRectifiedLeft) {
    return pose * cameraFlip().inversed() * rawFromRectifiedLeft;
}

VL::Matrix4 applicationPoseFromPipeline(const kv::Affine3x4& q, const VL::Matrix4& rawFromRectifiedLeft) {
    return affine3x4ToMatrix4(q) * rawFromRectifiedLeft.inversed() * cameraFlip();
}

VL::Matrix4 controllerPoseInRectifiedLeft(const VL::Matrix4& controller,
                                          const VL::Matrix4& rawFromRectifiedLeft) {
    return rawFromRectifiedLeft.inversed() * cameraFlip() * controller;
}

}  // namespace norvik
