// Undistorting a 1280 x 800 luma plane through a cached undistortion map against cv::remap of the
// same positions (CV_32FC1 maps rebuilt from the entries, INTER_LINEAR, constant border): the call
// a user would otherwise make. Argument: OpenCV threads (0: its default pool, which our row
// stripes use too; 1: one thread for both).
#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include "sensor/image/undistortion_map.h"
#include "sensor/image/undistortion_map_cache.h"
#include "side_by_side.h"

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
