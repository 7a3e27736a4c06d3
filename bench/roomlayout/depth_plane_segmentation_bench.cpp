#include "roomlayout/depth_plane_segmentation.h"
#include "roomlayout/mask_plane_estimator.h"

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/rgbd.hpp>
#include <stdexcept>

#include "../../tests/support/rendered_depth_room.h"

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

void BM_SegmentDepthPlanes(benchmark::State& state) {
    cv::setNumThreads(1);
    const Scene& s = scene();
    DepthPlaneSegmentation out;
    segmentDepthPlanes(DepthPlaneSegmentationParameters(), s.points, PointImage(), out, false, false, true);
    if (out.planes.size() < 3) throw std::runtime_error("the room's planes were not found");
    for (auto _ : state) {
        segmentDepthPlanes(DepthPlaneSegmentationParameters(), s.points, PointImage(), out, false, false,
                           true);
        benchmark::DoNotOptimize(out.labels.data());
    }
}

void BM_RgbdPlaneReference(benchmark::State& state) {
    cv::setNumThreads(1);
    const Scene& s = scene();
    cv::rgbd::RgbdPlane finder(cv::rgbd::RgbdPlane::RGBD_PLANE_METHOD_DEFAULT, 20, 400, 0.01, 0.0075, 0, 0);
    cv::Mat mask;
    std::vector<cv::Vec4f> planes;
    finder(s.matrix, mask, planes);
    if (planes.size() < 3) throw std::runtime_error("the reference found too few planes");
    for (auto _ : state) {
        finder(s.matrix, mask, planes);
        benchmark::DoNotOptimize(mask.data);
    }
}

BENCHMARK(BM_SegmentDepthPlanes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RgbdPlaneReference)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// The whole depth-frame estimator's computation (segmentation, mask clean-up, world planes).
void BM_MaskPlaneEstimator(benchmark::State& state) {
    cv::setNumThreads(1);
    const Scene& s = scene();
    MaskPlaneEstimator::MaskEstimatorState run;
    run.segmentationParameters = std::make_shared<DepthPlaneSegmentationParameters>();
    run.pointImage = s.points;
    run.currentCameraPose.setIdentity();
    run.depthMetadata.depthIntrinsics = s.room.intrinsics;
    if (MaskPlaneEstimator::estimateMaskPlanes(run).size() < 3) throw std::runtime_error("planes missing");
    for (auto _ : state) benchmark::DoNotOptimize(MaskPlaneEstimator::estimateMaskPlanes(run));
}

BENCHMARK(BM_MaskPlaneEstimator)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kv
