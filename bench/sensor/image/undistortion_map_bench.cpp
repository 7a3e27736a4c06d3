// Undistorting a 1280 x 800 luma plane through a cached undistortion map against cv::remap of the
// same positions (CV_32FC1 maps rebuilt from the entries, INTER_LINEAR, constant border): the call
// a user would otherwise make. Argument: OpenCV threads (0: its default pool, which our row
// stripes use too; 1: one thread for both).
#include <benchmark/benchmark.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

#include "sensor/image/undistortion_map.h"
#include "sensor/image/undistortion_map_cache.h"
#include "../../support/side_by_side.h"

namespace {

constexpr int kWidth = 1280, kHeight = 800;

void BM_UndistortLuma_vs_remap(benchmark::State& state) {
    kv::bench::OpenCvThreads threads(static_cast<int>(state.range(0)));
    const VL::Intrinsics camera(kWidth, kHeight, 700, 700, 641, 399, -0.3f, 0.1f, -0.02f, 0.001f, -0.0005f);
    VL::Intrinsics pinhole = camera;
    pinhole.k1 = pinhole.k2 = pinhole.k3 = pinhole.p1 = pinhole.p2 = 0.0f;
    const auto mapper = kv::UndistortionMapCache::instance().get(kWidth, kWidth, camera, pinhole);
    if (!mapper) {
        state.SkipWithError("no undistortion map");
        return;
    }
    cv::Mat src(kHeight, kWidth, CV_8UC1), ours(kHeight, kWidth, CV_8UC1), theirs;
    cv::randu(src, 0, 256);
    cv::GaussianBlur(src, src, cv::Size(7, 7), 2.0);
    const kv::UndistortionTable& table = mapper->maps.luma;
    cv::Mat mapX(table.height, table.width, CV_32FC1), mapY(table.height, table.width, CV_32FC1);
    for (int r = 0; r < table.height; ++r) {
        for (int c = 0; c < table.width; ++c) {
            const kv::RemapEntry& e = table.entries[static_cast<std::size_t>(r) * table.width + c];
            mapX.at<float>(r, c) = static_cast<float>(e.offset0 % kWidth) + e.fracX;
            mapY.at<float>(r, c) = static_cast<float>(e.offset0 / kWidth) + e.fracY;
        }
    }
    kv::bench::runSideBySide(
        state,
        [&] { kv::applyUndistortionMaps(*mapper, src.data, nullptr, ours.data, nullptr, kWidth, kWidth); },
        [&] { cv::remap(src, theirs, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT); });
    // Away from the border the two interpolations agree within OpenCV's 1/32-pixel steps.
    const cv::Rect inner(16, 16, table.width - 32, table.height - 32);
    if (cv::norm(ours(inner), theirs(inner), cv::NORM_INF) > 3)
        state.SkipWithError("the undistorted planes differ");
}
BENCHMARK(BM_UndistortLuma_vs_remap)
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5);

}  // namespace

namespace {

// Building the 1280 x 800 luma table (the cache bypassed) against cv::initUndistortRectifyMap
// with CV_32FC1 maps, no rotation and the distortion-free camera as the new camera matrix. Only
// radial terms, which is all the table applies; OpenCV's principal points are ours minus one half
// (it counts pixel centres from 0). Argument: OpenCV threads (0: its default pool, over which
// both builders share their rows out; 1: one thread for both).
void BM_BuildUndistortionTable_vs_initUndistortRectifyMap(benchmark::State& state) {
    kv::bench::OpenCvThreads threads(static_cast<int>(state.range(0)));
    const VL::Intrinsics camera(kWidth, kHeight, 700, 700, 641, 399, -0.3f, 0.1f, -0.02f, 0.f, 0.f);
    VL::Intrinsics pinhole = camera;
    pinhole.k1 = pinhole.k2 = pinhole.k3 = 0.0f;
    pinhole.fx = pinhole.fy = 620.f;
    const cv::Matx33d cameraK(camera.fx, 0, camera.cx - 0.5, 0, camera.fy, camera.cy - 0.5, 0, 0, 1);
    const cv::Matx<double, 1, 5> cameraD(camera.k1, camera.k2, 0, 0, camera.k3);
    const cv::Matx33d newK(pinhole.fx, 0, pinhole.cx - 0.5, 0, pinhole.fy, pinhole.cy - 0.5, 0, 0, 1);
    kv::UndistortionTable table;
    cv::Mat mapX, mapY;
    kv::bench::runSideBySide(
        state, [&] { table = kv::buildUndistortionTable(camera, pinhole, kWidth, 1); },
        [&] {
            cv::initUndistortRectifyMap(cameraK, cameraD, cv::Matx33d::eye(), newK, cv::Size(kWidth, kHeight),
                                        CV_32FC1, mapX, mapY);
        });
    double largest = 0;
    for (int r = 0; r < kHeight; ++r) {
        for (int c = 0; c < kWidth; ++c) {
            const float x = mapX.at<float>(r, c), y = mapY.at<float>(r, c);
            if (!(x > 1 && x < kWidth - 2 && y > 1 && y < kHeight - 2)) continue;
            const kv::RemapEntry& e = table.entries[static_cast<std::size_t>(r) * kWidth + c];
            const double u = e.offset0 % kWidth + e.fracX, v = e.offset0 / kWidth + e.fracY;
            largest = std::max({largest, std::abs(u - x), std::abs(v - y)});
        }
    }
    // Single against double precision over radii up to about 1.2 focal lengths.
    if (largest > 0.01) state.SkipWithError("the undistortion table and OpenCV's map differ");
    state.counters["largest_px"] = largest;
}
BENCHMARK(BM_BuildUndistortionTable_vs_initUndistortRectifyMap)
    ->Arg(1)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
