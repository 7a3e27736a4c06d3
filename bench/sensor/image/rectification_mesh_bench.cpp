// The rectified view of a 1280 x 800 fisheye stereo rig as a 64 x 40-cell warp mesh of the left
// camera, the rectification included, against what a user would do with OpenCV:
// cv::fisheye::stereoRectify (CALIB_ZERO_DISPARITY, the same size, balance 0, fov_scale 1), then
// the mesh's grid pixels taken back through its R1 and P1 and projected with
// cv::fisheye::distortPoints. The two rectifications choose the axes across the baseline
// differently, so the check projects our rectification with OpenCV's distortPoints (texture
// coordinates within 0.01 pixel) and checks that OpenCV's rectified x axis is ours, the baseline.
#include <benchmark/benchmark.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <cmath>
#include <vector>

#include "sensor/camera/stereo_rectification.h"
#include "sensor/image/rectification_mesh.h"
#include "../../support/side_by_side.h"

namespace {

constexpr int kWidth = 1280, kHeight = 800, kCellsX = 64, kCellsY = 40;

// The grid pixels (OpenCV's pixel coordinates) taken back through the rectification and
// projected into the fisheye image.
void opencvGrid(const cv::Matx33d& rectifying, const cv::Matx33d& rectified, const cv::Matx33d& fisheye,
                const cv::Vec4d& distortion, std::vector<cv::Point2d>& normalized,
                std::vector<cv::Point2d>& projected) {
    const cv::Matx33d back = rectifying.t() * rectified.inv();
    normalized.clear();
    for (int a = 0; a <= kCellsY; ++a) {
        for (int j = 0; j <= kCellsX; ++j) {
            const cv::Vec3d ray = back * cv::Vec3d(double(kWidth) * j / kCellsX - 0.5,
                                                   double(kHeight) * a / kCellsY - 0.5, 1.0);
            normalized.emplace_back(ray[0] / ray[2], ray[1] / ray[2]);
        }
    }
    cv::fisheye::distortPoints(normalized, projected, fisheye, distortion);
}

void BM_FisheyeRectificationMeshVsFisheyeStereoRectify(benchmark::State& state) {
    const kv::KBIntrinsicsBlock fisheye{452.f,   451.f,  640.5f,   401.2f, 0.06f,
                                        -0.012f, 0.003f, -0.0004f, kWidth, kHeight};
    // The pinhole both cameras are rectified through: the fisheye's focal lengths and centre.
    const VL::Intrinsics pinhole(kWidth, kHeight, fisheye.fx, fisheye.fy, fisheye.cx, fisheye.cy, 0.f, 0.f,
                                 0.f, 0.f, 0.f);
    cv::Matx33d pose;
    cv::Rodrigues(cv::Vec3d(0.01, -0.04, 0.005), pose);
    const cv::Vec3d centre(0.063, 0.0012, -0.0021);
    kv::RigidTransform rightInLeft;
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r) rightInLeft.rotation()[r + 3 * c] = pose(r, c);
        rightInLeft.translation()[c] = centre[c];
    }
    const cv::Matx33d rotation = pose.t();
    const cv::Vec3d translation = -(pose.t() * centre);
    const cv::Matx33d k(fisheye.fx, 0, fisheye.cx - 0.5, 0, fisheye.fy, fisheye.cy - 0.5, 0, 0, 1);
    const cv::Vec4d d(fisheye.k1, fisheye.k2, fisheye.k3, fisheye.k4);

    kv::StereoPairRectification ours;
    kv::RectificationMesh mesh;
    cv::Matx33d r1, r2;
    cv::Matx34d p1, p2;
    cv::Matx44d q;
    std::vector<cv::Point2d> normalized, projected;
    kv::bench::runSideBySide(
        state,
        [&] {
            ours = kv::rectifyStereoPair(pinhole, pinhole, rightInLeft);
            const kv::Homography back = kv::invertMatrix3x3d(ours.leftHomography.data());
            kv::RectificationMesh::build(mesh, kCellsX, kCellsY, fisheye, ours.intrinsics, &back);
        },
        [&] {
            cv::fisheye::stereoRectify(k, d, k, d, cv::Size(kWidth, kHeight), rotation, translation, r1, r2,
                                       p1, p2, q, cv::CALIB_ZERO_DISPARITY, cv::Size(kWidth, kHeight), 0.0,
                                       1.0);
            opencvGrid(r1, p1.get_minor<3, 3>(0, 0), k, d, normalized, projected);
        });

    double dot = 0;
    for (int c = 0; c < 3; ++c) dot += ours.rotation[3 * c] * r1(0, c);
    if (std::abs(std::abs(dot) - 1) > 1e-9) {
        state.SkipWithError("the rectified x axes differ");
        return;
    }
    cv::Matx33d oursRotation;
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) oursRotation(r, c) = ours.rotation[r + 3 * c];
    const VL::Intrinsics& ri = ours.intrinsics;
    opencvGrid(oursRotation, cv::Matx33d(ri.fx, 0, ri.cx - 0.5, 0, ri.fy, ri.cy - 0.5, 0, 0, 1), k, d,
               normalized, projected);
    double largest = 0;
    for (std::size_t i = 0; i < projected.size(); ++i) {
        largest = std::max({largest, std::abs(mesh.textureCoordinates[i].x * kWidth - 0.5 - projected[i].x),
                            std::abs(mesh.textureCoordinates[i].y * kHeight - 0.5 - projected[i].y)});
    }
    state.counters["largest_px"] = largest;
    if (projected.size() != mesh.textureCoordinates.size() || largest > 0.01)
        state.SkipWithError("the mesh and OpenCV's projection differ");
}
BENCHMARK(BM_FisheyeRectificationMeshVsFisheyeStereoRectify)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
