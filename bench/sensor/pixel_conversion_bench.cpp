// Colour conversions of one 1280 x 800 frame against the OpenCV conversions a user would call
// instead: RGB(A) to planar I420 and NV12 (interleaved chroma, our layout) to RGB(A). OpenCV is
// measured twice: with its own thread pool and on one thread, as our kernels run.
#include "sensor/pixel_conversion.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace {

constexpr int kWidth = 1280, kHeight = 800;

// One frame's buffers, shared by both conversion directions. Chroma is interleaved, so a row holds
// 640 two-byte pairs, which is 1280 bytes and the full luma width, while the row count halves to
// 400.
struct Frame {
    cv::Mat packed, y, cbcr;
    // A bpp of 3 gives three channels; any other value gives four.
    explicit Frame(int bpp)
        : packed(kHeight, kWidth, bpp == 3 ? CV_8UC3 : CV_8UC4),
          y(kHeight, kWidth, CV_8U),
          cbcr(kHeight / 2, kWidth, CV_8U) {
        // Filling all three planes also writes their memory once before timing starts.
        cv::randu(packed, 0, 256);
        cv::randu(y, 0, 256);
        cv::randu(cbcr, 0, 256);
    }
};

// The OpenCV thread count is process-wide, so the destructor puts the old value back for the
// benchmarks that run later.
class OpenCvThreads {
  public:
    explicit OpenCvThreads(int n) : saved_(cv::getNumThreads()) { cv::setNumThreads(n); }
    ~OpenCvThreads() { cv::setNumThreads(saved_); }

  private:
    int saved_;
};

// state.range(0): variant (0 RGB, 2 RGBX).
void BM_RgbToYCbCr420(benchmark::State& state) {
    const int variant = static_cast<int>(state.range(0));
    Frame f(variant >= 2 ? 4 : 3);
    // The parameters hold raw pointers into f, so f must outlive the loop. Strides are in bytes,
    // taken from each Mat's step.
    kv::RgbToYCbCr420Params p;
    p.width = kWidth;
    p.height = kHeight;
    p.packed = f.packed.data;
    p.packedStride = static_cast<int64_t>(f.packed.step);
    p.y = f.y.data;
    p.yStride = static_cast<int64_t>(f.y.step);
    p.cbcr = f.cbcr.data;
    p.cbcrStride = static_cast<int64_t>(f.cbcr.step);
    p.variant = variant;
    for (auto _ : state) {
        kv::convertRgbToYCbCr420(p);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RgbToYCbCr420)->Arg(0)->Arg(2)->Unit(benchmark::kMicrosecond);

// state.range(0): variant (0 RGB, 2 RGBA); state.range(1): OpenCV threads (0 = its default).
void BM_OpenCvRgbToI420(benchmark::State& state) {
    const int variant = static_cast<int>(state.range(0));
    // Zero is mapped to the CPU count because cv::setNumThreads(0) would turn threading off
    // instead of choosing a default.
    OpenCvThreads threads(state.range(1) ? static_cast<int>(state.range(1)) : cv::getNumberOfCPUs());
    Frame f(variant >= 2 ? 4 : 3);
    // 1200 rows of 1280 bytes: 800 of luma, then two 640 x 400 chroma planes that together fill
    // the remaining 400.
    cv::Mat i420(kHeight * 3 / 2, kWidth, CV_8U);
    const int code = variant >= 2 ? cv::COLOR_RGBA2YUV_I420 : cv::COLOR_RGB2YUV_I420;
    for (auto _ : state) {
        // The destination already has the size and type cvtColor needs, so no iteration allocates.
        cv::cvtColor(f.packed, i420, code);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_OpenCvRgbToI420)
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({2, 1})
    ->Args({2, 0})
    ->Unit(benchmark::kMicrosecond);

void BM_YCbCr420ToRgb(benchmark::State& state) {
    const int variant = static_cast<int>(state.range(0));
    Frame f(variant >= 2 ? 4 : 3);
    kv::YCbCr420ToRgbParams p;
    p.width = kWidth;
    p.height = kHeight;
    p.packed = f.packed.data;
    p.packedStride = static_cast<int64_t>(f.packed.step);
    p.y = f.y.data;
    p.yStride = static_cast<int64_t>(f.y.step);
    p.cbcr = f.cbcr.data;
    p.cbcrStride = static_cast<int64_t>(f.cbcr.step);
    p.variant = variant;
    for (auto _ : state) {
        kv::convertYCbCr420ToRgb(p);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_YCbCr420ToRgb)->Arg(0)->Arg(2)->Unit(benchmark::kMicrosecond);

// Takes the same two arguments as the I420 benchmark: variant, then OpenCV threads.
void BM_OpenCvNv12ToRgb(benchmark::State& state) {
    const int variant = static_cast<int>(state.range(0));
    OpenCvThreads threads(state.range(1) ? static_cast<int>(state.range(1)) : cv::getNumberOfCPUs());
    Frame f(variant >= 2 ? 4 : 3);
    cv::Mat nv12(kHeight * 3 / 2, kWidth, CV_8U);
    // NV12 input is one Mat with chroma directly below luma, rows 0 to 799 and 800 to 1199. Each
    // row range matches its source in size and type, so copyTo writes into nv12 rather than
    // allocating.
    f.y.copyTo(nv12.rowRange(0, kHeight));
    f.cbcr.copyTo(nv12.rowRange(kHeight, kHeight * 3 / 2));
    const int code = variant >= 2 ? cv::COLOR_YUV2RGBA_NV12 : cv::COLOR_YUV2RGB_NV12;
    for (auto _ : state) {
        cv::cvtColor(nv12, f.packed, code);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_OpenCvNv12ToRgb)
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({2, 1})
    ->Args({2, 0})
    ->Unit(benchmark::kMicrosecond);

void BM_SplitYuyv(benchmark::State& state) {
    // Packed YUYV takes two bytes per pixel, hence two channels; the uv plane has half the rows.
    cv::Mat yuyv(kHeight, kWidth, CV_8UC2), y(kHeight, kWidth, CV_8U), uv(kHeight / 2, kWidth, CV_8U);
    cv::randu(yuyv, 0, 256);
    for (auto _ : state) {
        // Both destination pointers come before their two strides.
        kv::splitYuyvToYAndUv(kWidth, kHeight, yuyv.data, static_cast<int64_t>(yuyv.step), y.data, uv.data,
                              static_cast<int64_t>(y.step), static_cast<int64_t>(uv.step));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SplitYuyv)->Unit(benchmark::kMicrosecond);

}  // namespace
