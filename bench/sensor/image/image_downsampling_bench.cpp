// Halving of a 1280 x 800 frame's planes side by side with OpenCV's area resize, the call a user
// would otherwise make (it rounds where we truncate, so the two differ by at most one level, checked
// after the timing). Argument: OpenCV threads (0: its default
// pool, 1: one thread).
#include "sensor/image/image_downsampling.h"

#include "../../support/side_by_side.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace {

constexpr int kWidth = 1280, kHeight = 800;

// Luma: 1280 x 800 to 640 x 400.
void BM_DownsampleLuma2xVsOpenCv(benchmark::State& state) {
    kv::bench::OpenCvThreads threads(static_cast<int>(state.range(0)));
    cv::Mat src(kHeight, kWidth, CV_8U), ours(kHeight / 2, kWidth / 2, CV_8U), theirs;
    cv::randu(src, 0, 256);
    kv::bench::runSideBySide(
        state,
        [&] {
            kv::downsampleLuma2x(src.data, static_cast<int64_t>(src.step), ours.data,
                                 static_cast<int64_t>(ours.step), kWidth / 2, kHeight / 2);
        },
        [&] { cv::resize(src, theirs, ours.size(), 0, 0, cv::INTER_AREA); });
    if (cv::norm(ours, theirs, cv::NORM_INF) > 1) state.SkipWithError("the halvings differ");
}
BENCHMARK(BM_DownsampleLuma2xVsOpenCv)->Arg(0)->Arg(1)->UseRealTime();

// Chroma: 640 x 400 (Cb, Cr) pairs to 320 x 200.
void BM_DownsampleChroma2xVsOpenCv(benchmark::State& state) {
    kv::bench::OpenCvThreads threads(static_cast<int>(state.range(0)));
    cv::Mat src(kHeight / 2, kWidth / 2, CV_8UC2), ours(kHeight / 4, kWidth / 4, CV_8UC2), theirs;
    cv::randu(src, 0, 256);
    kv::bench::runSideBySide(
        state,
        [&] {
            kv::downsampleChroma2x(src.data, static_cast<int64_t>(src.step), ours.data,
                                   static_cast<int64_t>(ours.step), kWidth / 2, kHeight / 2);
        },
        [&] { cv::resize(src, theirs, ours.size(), 0, 0, cv::INTER_AREA); });
    if (cv::norm(ours, theirs, cv::NORM_INF) > 1) state.SkipWithError("the halvings differ");
}
BENCHMARK(BM_DownsampleChroma2xVsOpenCv)->Arg(0)->Arg(1)->UseRealTime();

// INTER_AREA on a two-channel plane takes a slow OpenCV path; a user would split the pairs, halve
// each plane and merge them again.
void BM_DownsampleChroma2xVsOpenCvPlanes(benchmark::State& state) {
    kv::bench::OpenCvThreads threads(static_cast<int>(state.range(0)));
    cv::Mat src(kHeight / 2, kWidth / 2, CV_8UC2), ours(kHeight / 4, kWidth / 4, CV_8UC2), theirs;
    cv::randu(src, 0, 256);
    cv::Mat planes[2], halves[2];
    kv::bench::runSideBySide(
        state,
        [&] {
            kv::downsampleChroma2x(src.data, static_cast<int64_t>(src.step), ours.data,
                                   static_cast<int64_t>(ours.step), kWidth / 2, kHeight / 2);
        },
        [&] {
            cv::split(src, planes);
            for (int i = 0; i < 2; ++i) cv::resize(planes[i], halves[i], ours.size(), 0, 0, cv::INTER_AREA);
            cv::merge(halves, 2, theirs);
        });
    if (cv::norm(ours, theirs, cv::NORM_INF) > 1) state.SkipWithError("the halvings differ");
}
BENCHMARK(BM_DownsampleChroma2xVsOpenCvPlanes)->Arg(0)->Arg(1)->UseRealTime();

// Float planes (depth in metres), 1280 x 800 to 640 x 400, each side into a newly allocated
// target, against cv::resize INTER_AREA of CV_32FC1 (its exact-halving path averages the four
// samples too, in another order: equal within float rounding).
void BM_DownsampleFloat2xVsOpenCv(benchmark::State& state) {
    kv::bench::OpenCvThreads threads(static_cast<int>(state.range(0)));
    cv::Mat src(kHeight, kWidth, CV_32FC1), ours, theirs;
    cv::randu(src, 0.2f, 8.f);
    kv::bench::runSideBySide(
        state,
        [&] {
            cv::Mat target(kHeight / 2, kWidth / 2, CV_32FC1);
            kv::downsampleFloat2x(src.ptr<float>(), static_cast<int64_t>(src.step), target.ptr<float>(),
                                  static_cast<int64_t>(target.step), kWidth / 2, kHeight / 2);
            ours = target;
        },
        [&] {
            cv::Mat target;
            cv::resize(src, target, cv::Size(kWidth / 2, kHeight / 2), 0, 0, cv::INTER_AREA);
            theirs = target;
        });
    if (cv::norm(ours, theirs, cv::NORM_INF) > 1e-5f) state.SkipWithError("the float halvings differ");
}
BENCHMARK(BM_DownsampleFloat2xVsOpenCv)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
