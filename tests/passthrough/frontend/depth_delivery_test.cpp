/*
 * Checks the points that depthToWorldPoints makes from a depth grid against three references: the
 * same transform composed with Eigen, OpenCV's projection back into the image, and a tiny grid
 * that can be worked out by hand. Random rigid transforms are handed out twice, as Eigen matrices
 * for the expected values and inside the geometry under test. Depth goes in as millimetres and
 * points come out in metres, three floats per grid cell in row order.
 */
#include "passthrough/frontend/depth_delivery.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <Eigen/Geometry>
#include <opencv2/calib3d.hpp>

namespace norvik {
namespace {

// Normalising the quaternion makes the upper block a pure rotation, so the matrix has no scale and
// can be inverted. C++ leaves the order of the u(rng) arguments open, so the tests rely only on
// both sides using the same matrix, not on particular values.
Eigen::Matrix4f randomRigid(std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    Eigen::Quaternionf q(u(rng), u(rng), u(rng), u(rng));
    q.normalize();
    Eigen::Matrix4f m = Eigen::Matrix4f::Identity();
    m.topLeftCorner<3, 3>() = q.toRotationMatrix();
    m.topRightCorner<3, 1>() = Eigen::Vector3f(u(rng), u(rng), u(rng));
    return m;
}

VL::Matrix4 toMatrix4(const Eigen::Matrix4f& m) {
    return VL::Matrix4(m.data());  // both column-major
}

// Converts between a camera with y down and z forward and one with y up that looks along -z. It is
// its own inverse.
Eigen::Matrix4f flipYZ() {
    return Eigen::Vector4f(1, -1, -1, 1).asDiagonal();
}

DepthDeliveryGeometry geometry(std::mt19937& rng, Eigen::Matrix4f& pose, Eigen::Matrix4f& left,
                               Eigen::Matrix4f& right, Eigen::Matrix4f& leftFromRight) {
    pose = randomRigid(rng);
    left = randomRigid(rng);
    right = randomRigid(rng);
    leftFromRight = randomRigid(rng);
    DepthDeliveryGeometry g;
    g.pose = toMatrix4(pose);
    g.rawFromRectified[0] = toMatrix4(left);
    g.rawFromRectified[1] = toMatrix4(right);
    g.leftFromRightCamera = toMatrix4(leftFromRight);
    // The focal lengths differ, as do the principal point offsets, so swapped axes would show. 962
    // is no multiple of 240: the step is cut to 4 and the last column samples x = 4 * 239 = 956.
    g.rectifiedIntrinsics = VL::Intrinsics(962, 720, 455.0f, 457.0f, 481.5f, 360.25f, 0, 0, 0, 0, 0);
    g.gridWidth = 240;
    g.gridHeight = 180;
    return g;
}

TEST(DepthDelivery, PointsAreThePipelinePoseTimesTheRectifiedCameraRayAtTheDepth) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 20; ++trial) {
        Eigen::Matrix4f pose, left, right, leftFromRight;
        const DepthDeliveryGeometry g = geometry(rng, pose, left, right, leftFromRight);
        std::vector<float> depth(240 * 180);
        std::uniform_real_distribution<float> mm(200.0f, 5000.0f);
        for (float& d : depth) d = mm(rng);
        // Zero and NaN both stand for a cell without depth and must give NaN points, while the
        // neighbouring cell 4 must keep its point.
        depth[5] = 0.0f;
        depth[6] = std::nanf("");
        std::vector<float> points;
        for (bool isLeft : {true, false}) {
            depthToWorldPoints(g, depth, points, isLeft);
            ASSERT_EQ(points.size(), depth.size() * 3);
            const Eigen::Matrix4f toWorld = isLeft ? Eigen::Matrix4f(pose * flipYZ() * left)
                                                   : Eigen::Matrix4f(pose * leftFromRight * flipYZ() * right);
            // The first cell, the one just after the blanked pair, row 1 column 1, and the last
            // cell, row 179 column 239.
            for (int i : {0, 7, 241, 240 * 180 - 1}) {
                const int r = i / 240, c = i % 240;
                const float z = depth[i] * 0.001f;
                // sx = 962 / 240 = 4 and sy = 720 / 180 = 4 by integer division.
                const Eigen::Vector4f ray((4 * c - 481.5f) / 455.0f * z, (4 * r - 360.25f) / 457.0f * z, z,
                                          1);
                const Eigen::Vector4f expected = toWorld * ray;
                for (int k = 0; k < 3; ++k) EXPECT_NEAR(points[3 * i + k], expected[k], 1e-5f * 20) << i;
            }
            for (int i : {5, 6})
                for (int k = 0; k < 3; ++k) EXPECT_TRUE(std::isnan(points[3 * i + k]));
            EXPECT_FALSE(std::isnan(points[3 * 4]));
        }
    }
}

TEST(DepthDelivery, LeftPointsReprojectOntoTheirGridCells) {
    std::mt19937 rng(11);
    Eigen::Matrix4f pose, left, right, leftFromRight;
    const DepthDeliveryGeometry g = geometry(rng, pose, left, right, leftFromRight);
    std::vector<float> depth(240 * 180, 1500.0f);
    std::vector<float> points;
    depthToWorldPoints(g, depth, points, true);
    // World back to the rectified camera: the inverse of the pipeline pose P = pose F L.
    const Eigen::Matrix4f cameraFromWorld = (pose * flipYZ() * left).inverse();
    cv::Matx33d rotation;
    cv::Vec3d translation;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) rotation(r, c) = cameraFromWorld(r, c);
        translation[r] = cameraFromWorld(r, 3);
    }
    cv::Vec3d rvec;
    cv::Rodrigues(rotation, rvec);
    std::vector<cv::Point3f> world;
    for (size_t i = 0; i < points.size(); i += 3) world.emplace_back(points[i], points[i + 1], points[i + 2]);
    std::vector<cv::Point2f> image;
    const cv::Matx33d k(455.0, 0, 481.5, 0, 457.0, 360.25, 0, 0, 1);
    cv::projectPoints(world, rvec, translation, k, cv::noArray(), image);
    double worst = 0;
    for (size_t i = 0; i < image.size(); ++i) {
        const int r = int(i) / 240, c = int(i) % 240;
        // Cell i = 241 is row 1, column 1 and has to land on pixel (4, 4).
        worst = std::max({worst, std::abs(image[i].x - 4.0 * c), std::abs(image[i].y - 4.0 * r)});
    }
    EXPECT_LT(worst, 1e-3);
}

TEST(DepthDelivery, WalksTheComputedGridWithinTheDepthItWasGiven) {
    DepthDeliveryGeometry g;
    g.pose = VL::Matrix4::identity();
    g.rawFromRectified[0] = VL::Matrix4::identity();
    g.rectifiedIntrinsics = VL::Intrinsics(8, 8, 1, 1, 0, 0, 0, 0, 0, 0, 0);
    g.gridWidth = 4;
    g.gridHeight = 4;
    // Ten depths for sixteen cells: cells 0 to 9 get points and the rest NaN, yet the output keeps
    // its full 16 * 3 = 48 floats.
    std::vector<float> shortDepth(10, 1000.0f), points;
    depthToWorldPoints(g, shortDepth, points, true);
    ASSERT_EQ(points.size(), 48u);
    EXPECT_FLOAT_EQ(points[3 * 9 + 2], -1.0f);  // z negated into the application's convention
    EXPECT_TRUE(std::isnan(points[3 * 10]));
    // An empty grid has to clear the 48 floats left in points by the call before.
    g.gridWidth = 0;
    depthToWorldPoints(g, shortDepth, points, true);
    EXPECT_TRUE(points.empty());
}

}  // namespace
}  // namespace norvik
