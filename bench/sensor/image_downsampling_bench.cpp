// Halving of a 1280 x 800 frame's planes against OpenCV's area resize, the call a user would
// otherwise make (it rounds where we truncate). OpenCV is measured with its own thread pool and
// on one thread, as our kernels run.
#include "sensor/image_downsampling.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace {

constexpr int kWidth = 1280, kHeight = 800;

class OpenCvThreads {
  public:
    explicit OpenCvThreads(int n) : saved_(cv::getNumThreads()) { cv::setNumThreads(n); }
    ~OpenCvThreads() { cv::setNumThreads(saved_); }

  private:
    int saved_;
};

// Luma: 1280 x 800 to 640 x 400.
void BM_DownsampleLuma2x(benchmark::State& state) {
    cv::Mat src(kHeight, kWidth, CV_8U), dst(kHeight / 2, kWidth / 2, CV_8U);
    cv::randu(src, 0, 256);
    for (auto _ : state) {
        kv::downsampleLuma2x(src.data, static_cast<int64_t>(src.step), dst.data,
                             static_cast<int64_t>(dst.step), kWidth / 2, kHeight / 2);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DownsampleLuma2x)->Unit(benchmark::kMicrosecond);

// Chroma: 640 x 400 (Cb, Cr) pairs to 320 x 200.
void BM_DownsampleChroma2x(benchmark::State& state) {
    cv::Mat src(kHeight / 2, kWidth / 2, CV_8UC2), dst(kHeight / 4, kWidth / 4, CV_8UC2);
    cv::randu(src, 0, 256);
    for (auto _ : state) {
        kv::downsampleChroma2x(src.data, static_cast<int64_t>(src.step), dst.data,
                               static_cast<int64_t>(dst.step), kWidth / 2, kHeight / 2);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DownsampleChroma2x)->Unit(benchmark::kMicrosecond);

// state.range(0): channels (1 luma, 2 chroma pairs); state.range(1): OpenCV threads (0 = default).
void BM_OpenCvResizeArea(benchmark::State& state) {
    OpenCvThreads threads(state.range(1) ? static_cast<int>(state.range(1)) : cv::getNumberOfCPUs());
    const bool chroma = state.range(0) == 2;
    const cv::Size size = chroma ? cv::Size(kWidth / 2, kHeight / 2) : cv::Size(kWidth, kHeight);
    cv::Mat src(size, chroma ? CV_8UC2 : CV_8U), dst(size / 2, src.type());
    cv::randu(src, 0, 256);
    for (auto _ : state) {
        cv::resize(src, dst, size / 2, 0, 0, cv::INTER_AREA);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_OpenCvResizeArea)
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({2, 1})
    ->Args({2, 0})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
