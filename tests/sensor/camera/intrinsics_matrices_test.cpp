/*
 * Checks the matrices built from camera intrinsics: the plain 3x3 and 4x4 camera matrices, and a
 * GL projection that takes camera space to device coordinates. The projection is compared with
 * OpenCV's pixel results and then at the depth limits and image corners.
 */
#include "sensor/camera/intrinsics_matrices.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include <vector>

namespace {

using VL::Intrinsics;

// Divides by w to get device coordinates and keeps the original w as the fourth component. The
// projection sets w to the point's z, so z must not be 0.
VL::Vector4 deviceOf(const VL::Matrix4& p, float x, float y, float z) {
    VL::Vector4 c = p * VL::Vector4{x, y, z, 1};
    return VL::Vector4{c.x / c.w, c.y / c.w, c.z / c.w, c.w};
}

TEST(IntrinsicsMatrices, CameraMatricesAreColumnMajor) {
    const Intrinsics k(640, 480, 500, 400, 320, 240, 0.1f, 0, 0, 0, 0);
    const auto m3 = kv::cameraMatrixFromIntrinsics(k);
    // Column-major order puts cx and cy at indices 6 and 7, in the last column.
    const std::array<float, 9> e3 = {500, 0, 0, 0, 400, 0, 320, 240, 1};
    EXPECT_EQ(m3, e3);
    const VL::Matrix4 m4 = kv::cameraMatrix4FromIntrinsics(k);
    EXPECT_EQ(m4.atRowCol(0, 2), 320);
    EXPECT_EQ(m4.atRowCol(1, 2), 240);
    EXPECT_EQ(m4.atRowCol(3, 3), 1);
    EXPECT_EQ(m4.atRowCol(2, 3), 0);
}

TEST(IntrinsicsMatrices, GlProjectionMatchesOpenCVProjection) {
    const Intrinsics k(640, 480, 512.5f, 498.0f, 330.25f, 236.5f, 0.3f, 0, 0, 0, 0);  // distortion ignored
    const float near = 0.1f, far = 20.0f;
    const VL::Matrix4 p = kv::glProjectionMatrixFromIntrinsics(k, near, far);
    const std::vector<cv::Point3f> points = {
        {0, 0, 1}, {0.4f, -0.3f, 2}, {-1.5f, 1.0f, 5}, {0.05f, 0.02f, 0.5f}};
    const cv::Mat K = (cv::Mat_<double>(3, 3) << k.fx, 0, k.cx, 0, k.fy, k.cy, 0, 0, 1);
    std::vector<cv::Point2f> pixels;
    cv::projectPoints(points, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), K, cv::noArray(), pixels);
    for (size_t i = 0; i < points.size(); ++i) {
        const VL::Vector4 d = deviceOf(p, points[i].x, points[i].y, points[i].z);
        // Pixel 0 maps to -1 and pixel width to 1. The last point has x / z = 0.1, so its pixel is
        // 512.5 * 0.1 + 330.25 = 381.5 and its device x is 763 / 640 - 1, about 0.192. Device y
        // points up while pixel rows go down, hence the swapped signs.
        EXPECT_NEAR(d.x, 2 * pixels[i].x / k.width - 1, 1e-5) << i;
        EXPECT_NEAR(d.y, 1 - 2 * pixels[i].y / k.height, 1e-5) << i;
    }
    EXPECT_NEAR(deviceOf(p, 0.3f, 0.2f, near).z, -1, 1e-4);
    EXPECT_NEAR(deviceOf(p, 0.3f, 0.2f, far).z, 1, 1e-4);
}

TEST(IntrinsicsMatrices, GlProjectionMapsCornersAndCentre) {
    const Intrinsics k(100, 80, 100, 100, 50, 40, 0, 0, 0, 0, 0);
    const VL::Matrix4 p = kv::glProjectionMatrixFromIntrinsics(k, 0.1f, 20);
    const VL::Vector4 centre = deviceOf(p, 0, 0, 1);
    EXPECT_NEAR(centre.x, 0, 1e-6);
    EXPECT_NEAR(centre.y, 0, 1e-6);
    const VL::Vector4 topLeft = deviceOf(p, -0.5f, -0.4f, 1);  // pixel (0, 0)
    EXPECT_NEAR(topLeft.x, -1, 1e-6);
    EXPECT_NEAR(topLeft.y, 1, 1e-6);
    EXPECT_EQ(p.atRowCol(3, 2), 1);
    EXPECT_EQ(p.atRowCol(3, 3), 0);
}

}  // namespace
