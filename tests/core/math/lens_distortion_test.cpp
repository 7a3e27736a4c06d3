/*
 * Compares the lens distortion functions with OpenCV over a grid of pixels, then checks the round
 * trip and the edge cases. One camera with radial and tangential terms is the base of every test,
 * and two helpers turn it into OpenCV's matrix and coefficient vector. Inputs, results and
 * references are all in pixels, so the tolerances are pixel errors. Undistortion is iterative, so
 * its references run for a fixed ten steps.
 */
#include "core/math/lens_distortion.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include <cmath>
#include <vector>

namespace {

using VL::Intrinsics;

// A camera with moderate distortion of every kind: (k1, k2, k3, p1, p2).
Intrinsics distortedCamera() {
    return Intrinsics(640, 480, 420, 410, 318.5f, 243.25f, -0.28f, 0.09f, -0.01f, 0.0012f, -0.0008f);
}

cv::Mat cameraMatrix(const Intrinsics& k) {
    return (cv::Mat_<double>(3, 3) << k.fx, 0, k.cx, 0, k.fy, k.cy, 0, 0, 1);
}
// OpenCV wants k1, k2, p1, p2, k3, so k3 comes after the tangential terms. A wrong order would
// still compile and only shift the results.
cv::Mat distortionCoefficients(const Intrinsics& k) {
    return (cv::Mat_<double>(1, 5) << k.k1, k.k2, k.p1, k.p2, k.k3);
}

// Both ends are included: for a width of 640 and a step of 16, u takes 41 values from 0 to 640. A
// margin of 64 narrows this to 64 to 576.
std::vector<cv::Point2f> pixelGrid(const Intrinsics& k, int step, int margin = 0) {
    std::vector<cv::Point2f> points;
    for (int v = margin; v <= k.height - margin; v += step)
        for (int u = margin; u <= k.width - margin; u += step)
            points.emplace_back(static_cast<float>(u), static_cast<float>(v));
    return points;
}

TEST(LensDistortion, DistortPixelMatchesOpenCVProjection) {
    const Intrinsics k = distortedCamera();
    const std::vector<cv::Point2f> ideal = pixelGrid(k, 16);
    std::vector<cv::Point3f> rays;
    // The ray through the ideal pixel at depth 1. With zero rotation and translation,
    // projectPoints applies only the distortion and the camera matrix, which is what distortPixel
    // must match.
    for (const auto& p : ideal) rays.emplace_back((p.x - k.cx) / k.fx, (p.y - k.cy) / k.fy, 1.0f);
    std::vector<cv::Point2f> reference;
    cv::projectPoints(rays, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), cameraMatrix(k),
                      distortionCoefficients(k), reference);
    for (size_t i = 0; i < ideal.size(); ++i) {
        // distortPixel overwrites its arguments, so it gets copies and the grid point stays
        // available for the message.
        float u = ideal[i].x, v = ideal[i].y;
        kv::distortPixel(u, v, k);
        ASSERT_NEAR(u, reference[i].x, 2e-3) << ideal[i];
        ASSERT_NEAR(v, reference[i].y, 2e-3) << ideal[i];
    }
}

TEST(LensDistortion, UnprojectMatchesOpenCVUndistortPointsWithTenIterations) {
    const Intrinsics k = distortedCamera();
    const std::vector<cv::Point2f> measured = pixelGrid(k, 16);
    std::vector<cv::Point2f> reference;
    // Passing the camera matrix a second time turns the normalized results back into pixels. With
    // COUNT alone there is no stop on a small error, so the number of steps stays comparable.
    cv::undistortPoints(measured, reference, cameraMatrix(k), distortionCoefficients(k), cv::noArray(),
                        cameraMatrix(k), cv::TermCriteria(cv::TermCriteria::COUNT, 10, 0));
    for (size_t i = 0; i < measured.size(); ++i) {
        float u, v;
        const float ret = kv::unprojectPixelWithUndistortion(measured[i].x, measured[i].y, k, u, v);
        // The return value repeats the undistorted u; v comes back only through its reference
        // argument.
        EXPECT_EQ(ret, u);
        ASSERT_NEAR(u, reference[i].x, 2e-2) << measured[i];
        ASSERT_NEAR(v, reference[i].y, 2e-2) << measured[i];
    }
}

TEST(LensDistortion, RadialModelsMatchOpenCVWithOnlyRadialTerms) {
    const Intrinsics k = distortedCamera();
    const cv::Mat K = cameraMatrix(k);
    // Without k2 the iteration diverges near the corners, where OpenCV gives up and returns the
    // input; compare where both converge.
    const std::vector<cv::Point2f> measured = pixelGrid(k, 16, 64);
    std::vector<cv::Point2f> refK1, refK1K2;
    const auto ten = cv::TermCriteria(cv::TermCriteria::COUNT, 10, 0);
    // Four coefficients mean k1, k2, p1, p2, so the zeros switch off the tangential terms, and the
    // absent k3 counts as zero.
    const cv::Mat d1 = (cv::Mat_<double>(1, 4) << k.k1, 0, 0, 0);
    const cv::Mat d2 = (cv::Mat_<double>(1, 4) << k.k1, k.k2, 0, 0);
    cv::undistortPoints(measured, refK1, K, d1, cv::noArray(), K, ten);
    cv::undistortPoints(measured, refK1K2, K, d2, cv::noArray(), K, ten);
    for (size_t i = 0; i < measured.size(); ++i) {
        float u, v;
        kv::undistortPixelRadialK1(measured[i].x, measured[i].y, k.fx, k.fy, k.cx, k.cy, k.k1, u, v, 10);
        ASSERT_NEAR(u, refK1[i].x, 2e-2);
        ASSERT_NEAR(v, refK1[i].y, 2e-2);
        kv::undistortPixelRadialK1K2(measured[i].x, measured[i].y, k.fx, k.fy, k.cx, k.cy, k.k1, k.k2, u, v,
                                     10);
        ASSERT_NEAR(u, refK1K2[i].x, 2e-2);
        ASSERT_NEAR(v, refK1K2[i].y, 2e-2);
    }
}

TEST(LensDistortion, UnprojectUndoesDistortion) {
    const Intrinsics k = distortedCamera();
    // The grid holds the ideal pixels here, so the right answer is known without OpenCV. The
    // tolerance leaves room for what a limited number of steps cannot recover.
    for (const auto& p : pixelGrid(k, 40)) {
        float u = p.x, v = p.y;
        kv::distortPixel(u, v, k);
        float iu, iv;
        kv::unprojectPixelWithUndistortion(u, v, k, iu, iv);
        EXPECT_NEAR(iu, p.x, 0.05) << p;
        EXPECT_NEAR(iv, p.y, 0.05) << p;
    }
}

TEST(LensDistortion, FixedPointsAndDegenerateCameras) {
    const Intrinsics k = distortedCamera();
    float u = k.cx, v = k.cy, ou, ov;
    // At the principal point the normalized offset is zero and all distortion terms vanish, so the
    // pixel must come back exactly.
    kv::distortPixel(u, v, k);
    EXPECT_EQ(u, k.cx);
    EXPECT_EQ(v, k.cy);
    kv::unprojectPixelWithUndistortion(k.cx, k.cy, k, ou, ov);
    EXPECT_EQ(ou, k.cx);
    EXPECT_EQ(ov, k.cy);
    kv::undistortPixelRadialK1(k.cx, k.cy, k.fx, k.fy, k.cx, k.cy, k.k1, ou, ov, 5);
    EXPECT_EQ(ou, k.cx);
    kv::undistortPixelRadialK1K2(k.cx, k.cy, k.fx, k.fy, k.cx, k.cy, k.k1, k.k2, ou, ov, 5);
    EXPECT_EQ(ov, k.cy);

    Intrinsics ideal = k;
    // Without distortion only the rounding of normalizing and scaling back remains.
    ideal.setZeroDistortion();
    u = 12.5f, v = 400.25f;
    kv::distortPixel(u, v, ideal);
    EXPECT_NEAR(u, 12.5f, 1e-4);
    EXPECT_NEAR(v, 400.25f, 1e-4);
    kv::unprojectPixelWithUndistortion(12.5f, 400.25f, ideal, ou, ov);
    EXPECT_NEAR(ou, 12.5f, 1e-4);
    EXPECT_NEAR(ov, 400.25f, 1e-4);

    // With k1 = 0 the number of steps cannot matter, but the outputs must be written even for zero
    // or negative counts.
    for (int iterations : {-1, 0, 3}) {
        kv::undistortPixelRadialK1(12.5f, 400.25f, k.fx, k.fy, k.cx, k.cy, 0.0f, ou, ov, iterations);
        EXPECT_NEAR(ou, 12.5f, 1e-4) << iterations;
        EXPECT_NEAR(ov, 400.25f, 1e-4) << iterations;
    }
    // Zero steps return the starting guess, the measured pixel itself, although k1 and k2 are not
    // zero.
    kv::undistortPixelRadialK1K2(12.5f, 400.25f, k.fx, k.fy, k.cx, k.cy, k.k1, k.k2, ou, ov, 0);
    EXPECT_NEAR(ou, 12.5f, 1e-4);

    Intrinsics flat = k;
    // Normalizing divides by fx: (10 - 318.5) / 0 is minus infinity. The functions report no
    // error, so a caller has to check for non-finite results.
    flat.fx = 0;
    u = 10, v = 10;
    kv::distortPixel(u, v, flat);
    EXPECT_FALSE(std::isfinite(u));
    kv::unprojectPixelWithUndistortion(10, 10, flat, ou, ov);
    EXPECT_FALSE(std::isfinite(ou));
}

}  // namespace
