// Turning a 240 x 240 depth grid into world points against cv::rgbd::depthTo3d followed by
// cv::transform with the same camera-to-world pose, timed alternately in one run.
#include <benchmark/benchmark.h>

#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/rgbd/depth.hpp>

#include "passthrough/frontend/depth_delivery.h"

#include "../../support/side_by_side.h"

namespace {

constexpr int kGrid = 240;

norvik::DepthDeliveryGeometry geometry() {
    norvik::DepthDeliveryGeometry g;
    g.pose =
        VL::Matrix4::identity().rotated(VL::Vector3<float>{0.2f, -0.1f, 0.3f}).translated(0.4f, 1.6f, -0.2f);
    // Both cameras get the same small rectifying turn; the reference below applies the left one.
    g.rawFromRectified[0] = VL::Matrix4::identity().rotated(VL::Vector3<float>{0.01f, 0.02f, -0.01f});
    g.rawFromRectified[1] = g.rawFromRectified[0];
    g.leftFromRightCamera = VL::Matrix4::identity().translated(0.064f, 0, 0);
    // The benchmark's matrix k repeats these focal lengths and centres, so the two have to change
    // together.
    g.rectifiedIntrinsics = VL::Intrinsics(kGrid, kGrid, 180.f, 180.f, 120.f, 120.f, 0, 0, 0, 0, 0);
    g.gridWidth = g.gridHeight = kGrid;
    return g;
}

void BM_DepthGridToWorldPointsVsDepthTo3dAndTransform(benchmark::State& state) {
    kv::bench::OpenCvThreads threads(1);
    const norvik::DepthDeliveryGeometry g = geometry();
    std::vector<float> depth(kGrid * kGrid);
    // The matrix is a view of the vector's storage, so filling it with random values fills the
    // input of depthToWorldPoints too. Resizing depth after this would leave the view dangling.
    cv::Mat depthMat(kGrid, kGrid, CV_32FC1, depth.data());
    cv::randu(depthMat, 300.0f, 4000.0f);
    std::vector<float> points;
    // The reference: camera points from the same intrinsics, then world = pose F L.
    const cv::Matx33f k(180.f, 0, 120.f, 0, 180.f, 120.f, 0, 0, 1);
    // A half turn around x negates y and z, taking OpenCV's camera axes (y down, z forward) to y
    // up and z backward: (0, 1, 2) becomes (0, -1, -2).
    const VL::Matrix4 flip = VL::Matrix4::identity().rotated(VL::Vector3<float>{float(M_PI), 0, 0});
    const VL::Matrix4 world = g.pose * flip * g.rawFromRectified[0];
    // cv::transform takes the rotation and translation as a 3 x 4 matrix, so the bottom row of
    // world is left out.
    cv::Matx34f toWorld;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) toWorld(r, c) = world.atRowCol(r, c);
    cv::Mat metres, camera, reference;
    // The depths are millimetres and the reference works in metres, hence the factor 0.001: 4000
    // becomes 4.0. The matrices live outside the lambda, so OpenCV reuses their memory from the
    // second call on.
    auto referenceCall = [&] {
        depthMat.convertTo(metres, CV_32F, 0.001);
        cv::rgbd::depthTo3d(metres, k, camera);
        cv::transform(camera, reference, toWorld);
    };
    norvik::depthToWorldPoints(g, depth, points, true);
    referenceCall();
    float worst = 0;
    // Points are packed as x, y, z in row order: i = 250 is row 1, column 10, and its coordinates
    // are points[750] to points[752].
    for (int i = 0; i < kGrid * kGrid; ++i) {
        const cv::Vec3f& p = reference.at<cv::Vec3f>(i / kGrid, i % kGrid);
        for (int a = 0; a < 3; ++a) worst = std::max(worst, std::abs(points[3 * i + a] - p[a]));
    }
    // The largest difference on a single axis may be 0.1 mm, as the points are in metres.
    if (worst > 1e-4f) state.SkipWithError("the two conversions disagree");
    kv::bench::runSideBySide(
        state, [&] { norvik::depthToWorldPoints(g, depth, points, true); }, referenceCall);
    state.SetItemsProcessed(state.iterations() * kGrid * kGrid);
}
BENCHMARK(BM_DepthGridToWorldPointsVsDepthTo3dAndTransform)->UseRealTime();

}  // namespace
