#pragma once

#include <Eigen/Core>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "VL/Intrinsics.h"
#include "sensor/depth/depth_point_image.h"
#include "sensor/frames/depth_image_info.h"
#include "sensor/image/image.h"

namespace kv::test {

// A room (floor, a wall ahead, a wall to the right and a box on the floor) seen by a 640 × 480
// depth camera at the origin pitched 30 degrees down and turned 30 degrees right. World y points down. Depths
// carry seeded noise of sigma 1.5 mm × z² (z in metres) and are rounded to whole millimetres.
class RenderedDepthRoom {
  public:
    struct Face {
        // World plane n . x + d = 0, and the box the face is limited to.
        Eigen::Vector3d n;
        double d;
        Eigen::Vector3d lo, hi;
    };
    static constexpr int kWidth = 640, kHeight = 480;
    static constexpr std::uint8_t kNoFace = 255;

    std::vector<Face> faces;
    VL::Intrinsics intrinsics{kWidth, kHeight, 525.0f, 525.0f, 320.0f, 240.0f, 0, 0, 0, 0, 0};
    // Camera to world rotation (the camera sits at the origin).
    Eigen::Matrix3d rotation;
    Image<float, DepthImageInfo> depthMillimetres;
    // The face each pixel sees.
    std::vector<std::uint8_t> labels;

    explicit RenderedDepthRoom(std::uint32_t seed = 5) {
        const double inf = std::numeric_limits<double>::infinity();
        faces.push_back({{0, -1, 0}, 1.4, {-inf, 1.4, -inf}, {inf, 1.4, 2.2}});  // floor
        faces.push_back({{0, 0, -1}, 2.2, {-inf, -inf, 2.2}, {1.1, 1.4, 2.2}});  // ahead
        faces.push_back({{-1, 0, 0}, 1.1, {1.1, -inf, -inf}, {1.1, 1.4, 2.2}});  // right
        faces.push_back({{0, 0, -1}, 1.5, {-0.8, 0.9, 1.5}, {-0.2, 1.4, 1.5}});  // box front
        faces.push_back({{0, -1, 0}, 0.9, {-0.8, 0.9, 1.5}, {-0.2, 0.9, 2.0}});  // box top
        const double pitch = 30.0 * 3.14159265358979323846 / 180.0;
        const double yaw = 30.0 * 3.14159265358979323846 / 180.0;
        Eigen::Matrix3d pitchDown, turnRight;
        pitchDown << 1, 0, 0, 0, std::cos(pitch), std::sin(pitch), 0, -std::sin(pitch), std::cos(pitch);
        turnRight << std::cos(yaw), 0, std::sin(yaw), 0, 1, 0, -std::sin(yaw), 0, std::cos(yaw);
        rotation = turnRight * pitchDown;
        depthMillimetres.allocate(kWidth, kHeight);
        labels.assign(kWidth * kHeight, kNoFace);
        std::mt19937 rng(seed);
        std::normal_distribution<double> noise(0.0, 1.0);
        for (int i = 0; i < kHeight; ++i) {
            for (int j = 0; j < kWidth; ++j) {
                // The same pixel centres as the back-projection: (j - cx + 0.5) / fx.
                const Eigen::Vector3d ray((j - intrinsics.cx + 0.5) / intrinsics.fx,
                                          (i - intrinsics.cy + 0.5) / intrinsics.fy, 1.0);
                const Eigen::Vector3d world = rotation * ray;
                double best = inf;
                for (std::size_t f = 0; f < faces.size(); ++f) {
                    const double denominator = faces[f].n.dot(world);
                    if (denominator == 0.0) continue;
                    const double t = -faces[f].d / denominator;
                    const Eigen::Vector3d p = t * world;
                    if (t <= 0.0 || t >= best) continue;
                    if ((p.array() < faces[f].lo.array() - 1e-9).any() ||
                        (p.array() > faces[f].hi.array() + 1e-9).any())
                        continue;
                    best = t;
                    labels[i * kWidth + j] = static_cast<std::uint8_t>(f);
                }
                // t is the camera depth, since the ray's camera z is 1.
                const double z = best + 0.0015 * best * best * noise(rng);
                depthMillimetres.row(i)[j] = static_cast<float>(std::round(z * 1000.0));
            }
        }
    }

    PointImage pointImage() const {
        PointImage points;
        depthMillimetresToPointImage(depthMillimetres, intrinsics, points);
        return points;
    }
    // A face's plane in camera coordinates, n facing the camera (n.z <= 0).
    std::array<double, 4> cameraPlane(std::size_t f) const {
        const Eigen::Vector3d n = rotation.transpose() * faces[f].n;
        const double sign = n.z() > 0 ? -1.0 : 1.0;
        return {sign * n.x(), sign * n.y(), sign * n.z(), sign * faces[f].d};
    }
};

}  // namespace kv::test
