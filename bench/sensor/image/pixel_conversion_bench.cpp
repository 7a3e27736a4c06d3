// Colour conversions of one 1280 x 800 frame side by side with the OpenCV conversions a user
// would call instead: RGB(A) to planar I420, and NV12 (interleaved chroma, our layout) to RGB(A),
// the latter also against OpenCV calls that do our full-range work (`ratio_other`).
// Arguments: variant (0 RGB, 2 RGBX), OpenCV threads (0: its default pool, 1: one thread, as a
// single caller of ours without stripes would see it).
#include "sensor/image/pixel_conversion.h"

#include "../../support/side_by_side.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace {

constexpr int kWidth = 1280, kHeight = 800;

struct Frame {
    cv::Mat packed, y, cbcr, nv12, i420;
    explicit Frame(int variant)
        : packed(kHeight, kWidth, variant >= 2 ? CV_8UC4 : CV_8UC3),
          y(kHeight, kWidth, CV_8U),
          cbcr(kHeight / 2, kWidth, CV_8U),
          nv12(kHeight * 3 / 2, kWidth, CV_8U),
          i420(kHeight * 3 / 2, kWidth, CV_8U) {
        cv::randu(packed, 0, 256);
        cv::randu(nv12, 0, 256);
        nv12.rowRange(0, kHeight).copyTo(y);
        nv12.rowRange(kHeight, kHeight * 3 / 2).copyTo(cbcr);
    }
};

kv::RgbToYCbCr420Params toYCbCrParams(Frame& f, int variant) {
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
    return p;
}

void BM_RgbToYCbCr420VsOpenCv(benchmark::State& state) {
    const int variant = static_cast<int>(state.range(0));
    kv::bench::OpenCvThreads threads(static_cast<int>(state.range(1)));
    Frame f(variant);
    const kv::RgbToYCbCr420Params p = toYCbCrParams(f, variant);
    const int code = variant >= 2 ? cv::COLOR_RGBA2YUV_I420 : cv::COLOR_RGB2YUV_I420;
    kv::bench::runSideBySide(
        state, [&] { kv::convertRgbToYCbCr420(p); }, [&] { cv::cvtColor(f.packed, f.i420, code); });
    // OpenCV's luma is ours scaled into its limited range (16 + 219 / 255 Y); its chroma, taken from
    // one pixel of each block, is not comparable with our means.
    cv::Mat limited;
    f.y.convertTo(limited, CV_8U, 219.0 / 255.0, 16.0);
    if (cv::norm(limited, f.i420.rowRange(0, kHeight), cv::NORM_INF) > 2)
        state.SkipWithError("the luma planes differ beyond the range scaling");
}
BENCHMARK(BM_RgbToYCbCr420VsOpenCv)->Args({0, 0})->Args({2, 0})->Args({0, 1})->Args({2, 1})->UseRealTime();

// OpenCV's I420 path above uses limited range and takes each block's chroma from one pixel, less
// work than our full-range BT.601 with 2 x 2 chroma means. This reference does the same work: a
// full-range conversion to YCrCb, then the chroma planes halved with INTER_AREA (2 x 2 means) and
// interleaved as Cb, Cr. Arguments as above.
void BM_RgbToYCbCr420VsSameWorkOpenCv(benchmark::State& state) {
    const int variant = static_cast<int>(state.range(0));
    kv::bench::OpenCvThreads threads(static_cast<int>(state.range(1)));
    Frame f(variant);
    const kv::RgbToYCbCr420Params p = toYCbCrParams(f, variant);
    cv::Mat rgb, ycrcb, planes[3], halfCr, halfCb, interleaved;
    kv::bench::runSideBySide(
        state, [&] { kv::convertRgbToYCbCr420(p); },
        [&] {
            const cv::Mat* source = &f.packed;
            if (variant >= 2) {
                cv::cvtColor(f.packed, rgb, cv::COLOR_RGBA2RGB);
                source = &rgb;
            }
            cv::cvtColor(*source, ycrcb, cv::COLOR_RGB2YCrCb);
            cv::split(ycrcb, planes);
            cv::resize(planes[1], halfCr, cv::Size(kWidth / 2, kHeight / 2), 0, 0, cv::INTER_AREA);
            cv::resize(planes[2], halfCb, cv::Size(kWidth / 2, kHeight / 2), 0, 0, cv::INTER_AREA);
            const cv::Mat pair[2] = {halfCb, halfCr};
            cv::merge(pair, 2, interleaved);
        });
    // The same work gives the same bytes within the rounding of the two conversions.
    cv::Mat ourCbCr(kHeight / 2, kWidth / 2, CV_8UC2, f.cbcr.data);
    if (cv::norm(planes[0], f.y, cv::NORM_INF) > 2 || cv::norm(interleaved, ourCbCr, cv::NORM_INF) > 3) {
        state.SkipWithError("the reference does not compute the same conversion");
    }
}
BENCHMARK(BM_RgbToYCbCr420VsSameWorkOpenCv)
    ->Args({0, 0})
    ->Args({2, 0})
    ->Args({0, 1})
    ->Args({2, 1})
    ->UseRealTime();

void BM_YCbCr420ToRgbVsOpenCv(benchmark::State& state) {
    const int variant = static_cast<int>(state.range(0));
    kv::bench::OpenCvThreads threads(static_cast<int>(state.range(1)));
    Frame f(variant);
    cv::Mat theirs = f.packed.clone();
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
    const int code = variant >= 2 ? cv::COLOR_YUV2RGBA_NV12 : cv::COLOR_YUV2RGB_NV12;
    // OpenCV's NV12 path reads limited range, so its pixels are not ours. The second reference does
    // our work: each chroma pair repeated over its 2 x 2 block (INTER_NEAREST), full-range BT.601
    // from YCrCb, and the alpha of 255 added for RGBX.
    cv::Mat pairs(kHeight / 2, kWidth / 2, CV_8UC2, f.cbcr.data), chroma[2], full[2], ycrcb, rgb, same;
    const auto sameWork = [&] {
        cv::split(pairs, chroma);
        for (int i = 0; i < 2; ++i) cv::resize(chroma[i], full[i], f.y.size(), 0, 0, cv::INTER_NEAREST);
        const cv::Mat planes[3] = {f.y, full[1], full[0]};
        cv::merge(planes, 3, ycrcb);
        cv::cvtColor(ycrcb, variant >= 2 ? rgb : same, cv::COLOR_YCrCb2RGB);
        if (variant >= 2) cv::cvtColor(rgb, same, cv::COLOR_RGB2RGBA);
    };
    kv::bench::runSideBySide(
        state, [&] { kv::convertYCbCr420ToRgb(p); }, [&] { cv::cvtColor(f.nv12, theirs, code); }, sameWork);
    if (cv::norm(f.packed, same, cv::NORM_INF) > 2) state.SkipWithError("the same-work reference differs");
}
BENCHMARK(BM_YCbCr420ToRgbVsOpenCv)->Args({0, 0})->Args({2, 0})->Args({0, 1})->Args({2, 1})->UseRealTime();

// The YUYV split against OpenCV's YUYV-to-grey extraction (luma only, so a lower bound).
void BM_SplitYuyvVsOpenCv(benchmark::State& state) {
    kv::bench::OpenCvThreads threads(static_cast<int>(state.range(0)));
    cv::Mat yuyv(kHeight, kWidth, CV_8UC2), y(kHeight, kWidth, CV_8U), uv(kHeight / 2, kWidth, CV_8U), grey;
    cv::randu(yuyv, 0, 256);
    kv::bench::runSideBySide(
        state,
        [&] {
            kv::splitYuyvToYAndUv(kWidth, kHeight, yuyv.data, static_cast<int64_t>(yuyv.step), y.data,
                                  uv.data, static_cast<int64_t>(y.step), static_cast<int64_t>(uv.step));
        },
        [&] { cv::cvtColor(yuyv, grey, cv::COLOR_YUV2GRAY_YUY2); });
    if (cv::norm(y, grey, cv::NORM_INF) != 0) state.SkipWithError("the luma planes differ");
}
BENCHMARK(BM_SplitYuyvVsOpenCv)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
