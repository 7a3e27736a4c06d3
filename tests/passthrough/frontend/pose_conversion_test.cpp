/*
 * Checks the pose conversions between application and pipeline against the same products computed
 * by Eigen, then the element order of the 3x4 form. Both matrix types store columns one after the
 * other, so they exchange 16 floats without a transpose.
 */
#include "passthrough/frontend/pose_conversion.h"

#include <gtest/gtest.h>

#include <random>

#include <Eigen/Geometry>

namespace norvik {
namespace {

// The normalized quaternion makes the upper block a pure rotation; each translation component lies
// within 3 of zero.
Eigen::Matrix4f randomRigid(std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    Eigen::Quaternionf q(u(rng), u(rng), u(rng), u(rng));
    q.normalize();
    Eigen::Matrix4f m = Eigen::Matrix4f::Identity();
    m.topLeftCorner<3, 3>() = q.toRotationMatrix();
    m.topRightCorner<3, 1>() = 3.0f * Eigen::Vector3f(u(rng), u(rng), u(rng));
    return m;
}

// Views the matrix's memory without copying, so the result must not outlive the argument; a
// temporary lasts to the end of the full expression.
Eigen::Map<const Eigen::Matrix4f> eigen(const VL::Matrix4& m) {
    return Eigen::Map<const Eigen::Matrix4f>(m.data());
}

TEST(PoseConversion, PipelineAndControllerPosesMatchEigensProducts) {
    std::mt19937 rng(3);
    // This flip is its own inverse, since each diagonal entry squares to 1.
    const Eigen::Matrix4f f = Eigen::Vector4f(1, -1, -1, 1).asDiagonal();
    EXPECT_TRUE(eigen(cameraFlip()).isApprox(f, 1e-6f));
    for (int trial = 0; trial < 50; ++trial) {
        const Eigen::Matrix4f pose = randomRigid(rng), l = randomRigid(rng), c = randomRigid(rng);
        const VL::Matrix4 vPose(pose.data()), vL(l.data()), vC(c.data());
        const VL::Matrix4 p = pipelinePoseFromApplication(vPose, vL);
        EXPECT_TRUE(eigen(p).isApprox(pose * f.inverse() * l, 1e-5f));
        EXPECT_TRUE(eigen(controllerPoseInRectifiedLeft(vC, vL)).isApprox(l.inverse() * f * c, 1e-5f));
        // The delivered pose turns the pipeline pose back into the application's.
        const VL::Matrix4 back = applicationPoseFromPipeline(matrix4ToAffine3x4(p), vL);
        EXPECT_LT((eigen(back) - pose).cwiseAbs().maxCoeff(), 1e-5f);
    }
}

TEST(PoseConversion, TheAffineFormTakesTheUpperThreeRowsColumnByColumn) {
    float values[16];
    for (int i = 0; i < 16; ++i) values[i] = float(i);
    const kv::Affine3x4 a = matrix4ToAffine3x4(VL::Matrix4(values));
    // Each fourth value (3, 7, 11, 15) is the bottom row and is dropped, which leaves the
    // translation in elements 9 to 11.
    const float expected[12] = {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(a.m[i], expected[i]);
    const VL::Matrix4 m = affine3x4ToMatrix4(a);
    // The way back supplies the bottom row 0 0 0 1, so the corner reads 1 and not the original 15.
    EXPECT_EQ(m.atRowCol(3, 3), 1.0f);
    EXPECT_EQ(m.atRowCol(3, 0), 0.0f);
    EXPECT_EQ(m.atRowCol(2, 3), 14.0f);
}

}  // namespace
}  // namespace norvik
