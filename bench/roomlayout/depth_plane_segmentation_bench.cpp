// Plane segmentation of the rendered 640 × 480 depth room against the RGB-D module's plane finder,
// cv::rgbd::RgbdPlane with the default method and our default parameters (tiles of 20 pixels,
// regions of at least 400, 1 cm threshold, sensor error 0.0075 z², no linear or constant term), on
// one thread each and timed alternately in one run. Before timing, every plane ours finds must be
// one of the finder's: normals within 2 degrees and offsets within 2 cm.
#include "roomlayout/depth_plane_segmentation.h"
#include "roomlayout/mask_plane_estimator.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/rgbd.hpp>

#include "../../tests/support/rendered_depth_room.h"
#include "../support/side_by_side.h"

namespace kv {
namespace {

// The rendered 640 × 480 room as a point image, ours and as a CV_32FC3 matrix over the same pixels.
struct Scene {
    test::RenderedDepthRoom room;
    PointImage points = room.pointImage();
    cv::Mat matrix{points.height, points.width, CV_32FC3, points.pixels.data,
                   static_cast<size_t>(points.stride)};
};

const Scene& scene() {
    static const Scene instance;
    return instance;
}

struct Finder {
    cv::rgbd::RgbdPlane finder{cv::rgbd::RgbdPlane::RGBD_PLANE_METHOD_DEFAULT, 20, 400, 0.01, 0.0075, 0, 0};
    cv::Mat mask;
    std::vector<cv::Vec4f> planes;
    void operator()() { finder(scene().matrix, mask, planes); }
};

// How many of our planes the finder also found, either orientation of the normal.
int sharedPlanes(const std::vector<std::array<float, 4>>& ours, const std::vector<cv::Vec4f>& theirs) {
    int shared = 0;
    for (const auto& p : ours) {
        for (const cv::Vec4f& q : theirs) {
            const float dot = p[0] * q[0] + p[1] * q[1] + p[2] * q[2];
            const float offset = dot < 0 ? p[3] + q[3] : p[3] - q[3];
            if (std::fabs(dot) > std::cos(2.0f * 3.14159265f / 180.0f) && std::fabs(offset) < 0.02f) {
                ++shared;
                break;
            }
        }
    }
    return shared;
}

void BM_SegmentDepthPlanesVsRgbdPlane(benchmark::State& state) {
    kv::bench::OpenCvThreads threads(1);
    const Scene& s = scene();
    DepthPlaneSegmentation out;
    Finder reference;
    const auto ours = [&] {
        segmentDepthPlanes(DepthPlaneSegmentationParameters(), s.points, PointImage(), out, false, false,
                           true);
    };
    ours();
    reference();
    const int shared = sharedPlanes(out.planes, reference.planes);
    if (out.planes.size() < 3 || shared != static_cast<int>(out.planes.size()))
        return state.SkipWithError("the room's planes are not the finder's");
    kv::bench::runSideBySide(state, ours, reference);
    state.counters["planes"] = static_cast<double>(out.planes.size());
}

// The whole depth-frame estimator's computation (segmentation, mask clean-up, world planes)
// against the finder alone.
void BM_MaskPlaneEstimatorVsRgbdPlane(benchmark::State& state) {
    kv::bench::OpenCvThreads threads(1);
    const Scene& s = scene();
    MaskPlaneEstimator::MaskEstimatorState run;
    run.segmentationParameters = std::make_shared<DepthPlaneSegmentationParameters>();
    run.pointImage = s.points;
    run.currentCameraPose.setIdentity();
    run.depthMetadata.depthIntrinsics = s.room.intrinsics;
    Finder reference;
    reference();
    if (MaskPlaneEstimator::estimateMaskPlanes(run).size() < 3 || reference.planes.size() < 3)
        return state.SkipWithError("planes missing");
    kv::bench::runSideBySide(
        state, [&] { benchmark::DoNotOptimize(MaskPlaneEstimator::estimateMaskPlanes(run)); }, reference);
}

BENCHMARK(BM_SegmentDepthPlanesVsRgbdPlane)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaskPlaneEstimatorVsRgbdPlane)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kv
