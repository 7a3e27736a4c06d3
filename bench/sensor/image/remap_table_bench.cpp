// Applying a cached fisheye-to-pinhole remap table against cv::remap with fixed-point maps
// (CV_16SC2 positions plus CV_16UC1 interpolation indices, as cv::convertMaps makes them) for the
// same positions, INTER_LINEAR and BORDER_REPLICATE, timed alternately in one run with their ratio
// reported. Frames are 1280 x 800 synthetic 8-bit planes; the two outputs must agree within 2 grey
// levels (the weights' rounding differs).
#include <benchmark/benchmark.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

#include "sensor/image/remap_table_cache.h"

#include "../../support/side_by_side.h"
#include "../../support/available_processors.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 800;

const kv::KBIntrinsicsBlock kFisheye{560.f,   561.f,  641.3f,   399.2f, 0.08f,
                                     -0.015f, 0.004f, -0.0006f, kWidth, kHeight};
const VL::Intrinsics kPinhole(kWidth, kHeight, 420.f, 420.f, 640.f, 400.f, 0.f, 0.f, 0.f, 0.f, 0.f);

kv::Homography homography() {
    cv::Matx33d r;
    cv::Rodrigues(cv::Vec3d(0.03, -0.05, 0.02), r);
    const cv::Matx33d k(kPinhole.fx, 0, kPinhole.cx, 0, kPinhole.fy, kPinhole.cy, 0, 0, 1);
    const cv::Matx33d h = k * r * k.inv();
    kv::Homography out;
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row) out[row + 3 * c] = h(row, c);
    return out;
}

cv::Mat syntheticPlane() {
    cv::Mat plane(kHeight, kWidth, CV_8UC1);
    cv::randu(plane, 0, 256);
    cv::GaussianBlur(plane, plane, cv::Size(5, 5), 1.5);
    return plane;
}

const kv::RemapTable& cachedTable() {
    static const kv::Homography h = homography();
    return kv::RemapTableCache::instance().get(kFisheye, kPinhole, &h)->table;
}

// Argument: OpenCV worker threads, 0 to 64; 1 is the caller's thread only, like the table walk
// (the like-for-like comparison), and 0 leaves OpenCV's default pool (every core), for reference.
void BM_ApplyCachedRemapTableVsOpenCvRemap(benchmark::State& state) {
    kv::bench::OpenCvThreads threads(static_cast<int>(state.range(0)));
    const kv::RemapTable& table = cachedTable();
    cv::Mat mapX(kHeight, kWidth, CV_32FC1), mapY(kHeight, kWidth, CV_32FC1);
    for (int i = 0; i < kHeight; ++i) {
        for (int j = 0; j < kWidth; ++j) {
            const kv::RemapTableEntry& e = table.entries[i * kWidth + j];
            mapX.at<float>(i, j) = e.source % kWidth + (e.w01 + e.w11) / 512.f;
            mapY.at<float>(i, j) = e.source / kWidth + (e.w10 + e.w11) / 512.f;
        }
    }
    cv::Mat positions, fractions;
    cv::convertMaps(mapX, mapY, positions, fractions, CV_16SC2);
    const cv::Mat src = syntheticPlane();
    cv::Mat ours(kHeight, kWidth, CV_8UC1), theirs(kHeight, kWidth, CV_8UC1);
    kv::bench::runSideBySide(
        state, [&] { kv::applyRemapTable(table, src.data, ours.data, static_cast<std::int64_t>(ours.step)); },
        [&] { cv::remap(src, theirs, positions, fractions, cv::INTER_LINEAR, cv::BORDER_REPLICATE); });
    if (cv::norm(ours, theirs, cv::NORM_INF) > 2) state.SkipWithError("the remapped planes differ");
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_ApplyCachedRemapTableVsOpenCvRemap)->Arg(1)->Arg(0)->UseRealTime();

// The chroma of a fisheye-to-pinhole conversion: a 640 x 400 table over interleaved (Cb, Cr)
// pairs, against cv::remap of the two-channel plane with the same fixed-point maps. Argument as
// above.
void BM_ApplyCachedRemapTableToPairsVsOpenCvRemap(benchmark::State& state) {
    kv::bench::OpenCvThreads threads(static_cast<int>(state.range(0)));
    static const kv::Homography h = homography();
    const kv::KBIntrinsicsBlock halfFisheye{280.f,   280.5f, 320.4f,   199.4f,     0.08f,
                                            -0.015f, 0.004f, -0.0006f, kWidth / 2, kHeight / 2};
    const VL::Intrinsics halfPinhole(kWidth / 2, kHeight / 2, 210.f, 210.f, 320.f, 200.f, 0.f, 0.f, 0.f, 0.f,
                                     0.f);
    const kv::RemapTable& table = kv::RemapTableCache::instance().get(halfFisheye, halfPinhole, &h)->table;
    const int w = table.width, ht = table.height;
    cv::Mat mapX(ht, w, CV_32FC1), mapY(ht, w, CV_32FC1);
    for (int i = 0; i < ht; ++i) {
        for (int j = 0; j < w; ++j) {
            const kv::RemapTableEntry& e = table.entries[i * w + j];
            mapX.at<float>(i, j) = e.source % w + (e.w01 + e.w11) / 512.f;
            mapY.at<float>(i, j) = e.source / w + (e.w10 + e.w11) / 512.f;
        }
    }
    cv::Mat positions, fractions;
    cv::convertMaps(mapX, mapY, positions, fractions, CV_16SC2);
    cv::Mat src(ht, w, CV_8UC2);
    cv::randu(src, 0, 256);
    cv::GaussianBlur(src, src, cv::Size(5, 5), 1.5);
    cv::Mat ours(ht, w, CV_8UC2), theirs(ht, w, CV_8UC2);
    kv::bench::runSideBySide(
        state,
        [&] { kv::applyRemapTableToPairs(table, src.data, ours.data, static_cast<std::int64_t>(ours.step)); },
        [&] { cv::remap(src, theirs, positions, fractions, cv::INTER_LINEAR, cv::BORDER_REPLICATE); });
    if (cv::norm(ours, theirs, cv::NORM_INF) > 2) state.SkipWithError("the remapped pairs differ");
}
BENCHMARK(BM_ApplyCachedRemapTableToPairsVsOpenCvRemap)->Arg(1)->Arg(0)->UseRealTime();

}  // namespace

namespace {

// Building the 1280 x 800 table (the cache bypassed) against cv::fisheye::initUndistortRectifyMap
// with CV_32FC1 maps for the same fisheye, rotation and pinhole. OpenCV's fisheye map builder runs
// on the caller's thread in double precision whatever its thread count; ours shares rows out over
// OpenCV's pool. OpenCV counts pixel centres from 0, we from 0.5, so its principal points are
// ours minus one half. Two rows, named for what they compare:
// - OneThreadEach: OpenCV's pool set to one thread, so both build on the calling thread (like for
//   like).
// - OursOnPool: OpenCV's default pool, so our rows go out over every processor this process may run
//   on (`processors`, its affinity mask) while OpenCV's builder still uses one thread (the figure a
//   user sees, not like for like).
// Each checks the table against OpenCV's map before timing.
void buildRemapTableVsFisheyeInitUndistortRectifyMap(benchmark::State& state, int openCvThreads) {
    kv::bench::OpenCvThreads threads(openCvThreads);
    const kv::Homography h = homography();
    const cv::Matx33d fisheyeK(kFisheye.fx, 0, kFisheye.cx - 0.5, 0, kFisheye.fy, kFisheye.cy - 0.5, 0, 0, 1);
    const cv::Vec4d fisheyeD(kFisheye.k1, kFisheye.k2, kFisheye.k3, kFisheye.k4);
    const cv::Matx33d pinholeP(kPinhole.fx, 0, kPinhole.cx - 0.5, 0, kPinhole.fy, kPinhole.cy - 0.5, 0, 0, 1);
    cv::Matx33d rotation;
    cv::Rodrigues(cv::Vec3d(0.03, -0.05, 0.02), rotation);
    kv::RemapTable table = kv::buildRemapTable(kFisheye, kPinhole, &h);
    cv::Mat mapX, mapY;
    cv::fisheye::initUndistortRectifyMap(fisheyeK, fisheyeD, rotation, pinholeP, cv::Size(kWidth, kHeight),
                                         CV_32FC1, mapX, mapY);
    // Inside the image the table's position (neighbourhood corner plus weights in 1/512) is
    // OpenCV's within the weights' rounding.
    double largest = 0;
    for (int i = 0; i < kHeight; ++i) {
        for (int j = 0; j < kWidth; ++j) {
            const float x = mapX.at<float>(i, j), y = mapY.at<float>(i, j);
            if (!(x > 1 && x < kWidth - 2 && y > 1 && y < kHeight - 2)) continue;
            const kv::RemapTableEntry& e = table.entries[i * kWidth + j];
            const double u = e.source % kWidth + (e.w01 + e.w11) / 512.0;
            const double v = e.source / kWidth + (e.w10 + e.w11) / 512.0;
            largest = std::max({largest, std::abs(u - x), std::abs(v - y)});
        }
    }
    if (largest > 0.02) {
        state.SkipWithError("the remap table and OpenCV's fisheye map differ");
        return;
    }
    kv::bench::runSideBySide(
        state, [&] { table = kv::buildRemapTable(kFisheye, kPinhole, &h); },
        [&] {
            cv::fisheye::initUndistortRectifyMap(fisheyeK, fisheyeD, rotation, pinholeP,
                                                 cv::Size(kWidth, kHeight), CV_32FC1, mapX, mapY);
        });
    state.counters["largest_px"] = largest;
    state.counters["processors"] = kv::bench::availableProcessors();
    state.counters["our_threads"] = cv::getNumThreads();
}

void BM_BuildRemapTableOneThreadEachVsFisheyeInitUndistortRectifyMap(benchmark::State& state) {
    buildRemapTableVsFisheyeInitUndistortRectifyMap(state, 1);
}
BENCHMARK(BM_BuildRemapTableOneThreadEachVsFisheyeInitUndistortRectifyMap)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_BuildRemapTableOursOnPoolVsFisheyeInitUndistortRectifyMap(benchmark::State& state) {
    buildRemapTableVsFisheyeInitUndistortRectifyMap(state, 0);
}
BENCHMARK(BM_BuildRemapTableOursOnPoolVsFisheyeInitUndistortRectifyMap)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
