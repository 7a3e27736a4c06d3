// Colour-frame resampling end to end, allocations included, against what a user would otherwise
// call on the two planes of the same 1280 x 800 YCbCr 4:2:0 frame, with maps built once and
// cached as a user would keep them:
// BM_ConvertKBToPinhole: cv::fisheye::initUndistortRectifyMap (same fisheye, rotation and pinhole,
// luma and half-size chroma) once, then per frame cv::remap of the luma and of the interleaved
// chroma into fresh Mats.
// BM_Undistorted: cv::initUndistortRectifyMap (radial terms, the same distortion-free camera)
// once, then the same two cv::remap calls per frame.
// BM_Downsample2x, BM_Downsample4x4InPlace: halving (twice) into a newly allocated frame against
// cv::resize INTER_AREA of the luma and of each chroma plane (split, resize, merge: OpenCV's
// two-channel area path is a slow one a user would avoid) into fresh Mats. OpenCV rounds where we
// truncate, so each halving may differ by one level.
// OpenCV's maps are CV_16SC2 with CV_16UC1 fractions (its fastest remap), INTER_LINEAR,
// BORDER_REPLICATE (our tables clamp to the border). OpenCV counts pixel centres from 0, we from
// 0.5, so its principal points are ours minus one half. Argument: OpenCV threads (0: its default
// pool, which our row stripes use too; 1: one thread for both).
#include <benchmark/benchmark.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <memory>

#include "../../support/side_by_side.h"
#include "sensor/frames/color_frame_data.h"
#include "sensor/image/undistortion_map.h"

namespace {

constexpr int kWidth = 1280, kHeight = 800;

// Smooth planes, so that two bilinear samplers agree within their rounding.
std::shared_ptr<kv::ColorFrameData> syntheticFrame(const kv::CameraImageInfo& info) {
    auto frame = std::make_shared<kv::ColorFrameData>();
    frame->image->resize(kWidth, kHeight);
    cv::Mat luma(kHeight, kWidth, CV_8UC1, frame->yData());
    cv::Mat chroma(kHeight / 2, kWidth / 2, CV_8UC2, frame->cbcrData());
    cv::setRNGSeed(7);
    cv::randu(luma, 0, 256);
    cv::GaussianBlur(luma, luma, cv::Size(7, 7), 2.0);
    cv::randu(chroma, 0, 256);
    cv::GaussianBlur(chroma, chroma, cv::Size(7, 7), 2.0);
    frame->setCameraImageInfo(info);
    return frame;
}

cv::Matx33d cameraMatrix(double fx, double fy, double cx, double cy) {
    return {fx, 0, cx - 0.5, 0, fy, cy - 0.5, 0, 0, 1};
}

// Largest difference of the two planes away from a 16-pixel (luma) or 8-pair (chroma) border.
double largestDifference(const kv::ColorFrameData& ours, const cv::Mat& luma, const cv::Mat& chroma) {
    const cv::Mat oursLuma(kHeight, kWidth, CV_8UC1, ours.yData());
    const cv::Mat oursChroma(kHeight / 2, kWidth / 2, CV_8UC2, ours.cbcrData());
    const cv::Rect innerLuma(16, 16, kWidth - 32, kHeight - 32);
    const cv::Rect innerChroma(8, 8, kWidth / 2 - 16, kHeight / 2 - 16);
    return std::max(cv::norm(oursLuma(innerLuma), luma(innerLuma), cv::NORM_INF),
                    cv::norm(oursChroma(innerChroma), chroma(innerChroma), cv::NORM_INF));
}

void remapBoth(const kv::ColorFrameData& source, const cv::Mat (&maps)[4], cv::Mat& luma, cv::Mat& chroma) {
    const cv::Mat srcLuma(kHeight, kWidth, CV_8UC1, source.yData());
    const cv::Mat srcChroma(kHeight / 2, kWidth / 2, CV_8UC2, source.cbcrData());
    cv::Mat y, c;
    cv::remap(srcLuma, y, maps[0], maps[1], cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    cv::remap(srcChroma, c, maps[2], maps[3], cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    luma = y;
    chroma = c;
}

void BM_ConvertKBToPinhole(benchmark::State& state) {
    kv::bench::OpenCvThreads threads(static_cast<int>(state.range(0)));
    const kv::KBIntrinsicsBlock fisheye{560.f,   561.f,  641.3f,   399.2f, 0.08f,
                                        -0.015f, 0.004f, -0.0006f, kWidth, kHeight};
    const VL::Intrinsics pinhole(kWidth, kHeight, 420.f, 420.f, 640.f, 400.f, 0.f, 0.f, 0.f, 0.f, 0.f);
    cv::Matx33d rotation;
    cv::Rodrigues(cv::Vec3d(0.03, -0.05, 0.02), rotation);
    const cv::Matx33d k(pinhole.fx, 0, pinhole.cx, 0, pinhole.fy, pinhole.cy, 0, 0, 1);
    const cv::Matx33d hm = k * rotation * k.inv();
    kv::Homography h;
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) h[r + 3 * c] = hm(r, c);

    kv::CameraImageInfo info;
    info.intrinsics = pinhole;
    info.kbIntrinsics = fisheye;
    info.cameraModelCode = 1;
    const auto frame = syntheticFrame(info);
    const auto checked = syntheticFrame(info);

    const cv::Vec4d d(fisheye.k1, fisheye.k2, fisheye.k3, fisheye.k4);
    cv::Mat maps[4];
    cv::fisheye::initUndistortRectifyMap(cameraMatrix(fisheye.fx, fisheye.fy, fisheye.cx, fisheye.cy), d,
                                         rotation,
                                         cameraMatrix(pinhole.fx, pinhole.fy, pinhole.cx, pinhole.cy),
                                         cv::Size(kWidth, kHeight), CV_16SC2, maps[0], maps[1]);
    cv::fisheye::initUndistortRectifyMap(
        cameraMatrix(fisheye.fx / 2, fisheye.fy / 2, fisheye.cx / 2, fisheye.cy / 2), d, rotation,
        cameraMatrix(pinhole.fx / 2, pinhole.fy / 2, pinhole.cx / 2, pinhole.cy / 2),
        cv::Size(kWidth / 2, kHeight / 2), CV_16SC2, maps[2], maps[3]);
    cv::Mat luma, chroma;
    remapBoth(*checked, maps, luma, chroma);
    checked->convertKBToPinhole(fisheye, pinhole, &h, nullptr, nullptr, true);
    const double largest = largestDifference(*checked, luma, chroma);
    if (largest > 2) {
        state.SkipWithError("the converted frame and OpenCV's remap differ");
        return;
    }
    state.counters["largest_level"] = largest;
    // The tables come from the call's arguments, not from the frame, so converting the same frame
    // again does the same work; OpenCV keeps reading the unconverted source.
    const auto source = syntheticFrame(info);
    kv::bench::runSideBySide(
        state, [&] { frame->convertKBToPinhole(fisheye, pinhole, &h, nullptr, nullptr, true); },
        [&] { remapBoth(*source, maps, luma, chroma); });
}
BENCHMARK(BM_ConvertKBToPinhole)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Undistorted(benchmark::State& state) {
    kv::bench::OpenCvThreads threads(static_cast<int>(state.range(0)));
    kv::CameraImageInfo info;
    info.intrinsics = VL::Intrinsics(kWidth, kHeight, 700, 700, 641, 399, -0.3f, 0.1f, -0.02f, 0.f, 0.f);
    info.cameraModelCode = 1;
    // An unknown presentation time never matches the cached frame: every call computes a new one.
    const auto frame = syntheticFrame(info);
    const auto first = frame->undistorted(false);
    const VL::Intrinsics& s = info.intrinsics;
    const VL::Intrinsics& t = first->info.intrinsics;
    const VL::Intrinsics sh = kv::halfSizeIntrinsics(s), th = kv::halfSizeIntrinsics(t);
    const cv::Matx<double, 1, 5> d(s.k1, s.k2, 0, 0, s.k3);
    cv::Mat maps[4];
    cv::initUndistortRectifyMap(cameraMatrix(s.fx, s.fy, s.cx, s.cy), d, cv::Matx33d::eye(),
                                cameraMatrix(t.fx, t.fy, t.cx, t.cy), cv::Size(kWidth, kHeight), CV_16SC2,
                                maps[0], maps[1]);
    cv::initUndistortRectifyMap(cameraMatrix(sh.fx, sh.fy, sh.cx, sh.cy), d, cv::Matx33d::eye(),
                                cameraMatrix(th.fx, th.fy, th.cx, th.cy), cv::Size(sh.width, sh.height),
                                CV_16SC2, maps[2], maps[3]);
    cv::Mat luma, chroma;
    remapBoth(*frame, maps, luma, chroma);
    const double largest = largestDifference(*first, luma, chroma);
    if (largest > 2) {
        state.SkipWithError("the undistorted frame and OpenCV's remap differ");
        return;
    }
    state.counters["largest_level"] = largest;
    kv::bench::runSideBySide(
        state, [&] { benchmark::DoNotOptimize(frame->undistorted(false)); },
        [&] { remapBoth(*frame, maps, luma, chroma); });
}
BENCHMARK(BM_Undistorted)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Luma and chroma area-resized by 1 / factor into fresh Mats.
void resizeBoth(const kv::ColorFrameData& source, int factor, cv::Mat& luma, cv::Mat& chroma) {
    const cv::Mat srcLuma(kHeight, kWidth, CV_8UC1, source.yData());
    const cv::Mat srcChroma(kHeight / 2, kWidth / 2, CV_8UC2, source.cbcrData());
    cv::Mat y, planes[2], halves[2], c;
    cv::resize(srcLuma, y, cv::Size(kWidth / factor, kHeight / factor), 0, 0, cv::INTER_AREA);
    cv::split(srcChroma, planes);
    for (int i = 0; i < 2; ++i)
        cv::resize(planes[i], halves[i], cv::Size(kWidth / 2 / factor, kHeight / 2 / factor), 0, 0,
                   cv::INTER_AREA);
    cv::merge(halves, 2, c);
    luma = y;
    chroma = c;
}

double largestDifference(const kv::ColorFrameData& ours, int factor, const cv::Mat& luma,
                         const cv::Mat& chroma) {
    if (ours.width() != kWidth / factor || ours.height() != kHeight / factor) return 255;
    const cv::Mat oursLuma(luma.size(), CV_8UC1, ours.yData());
    const cv::Mat oursChroma(chroma.size(), CV_8UC2, ours.cbcrData());
    return std::max(cv::norm(oursLuma, luma, cv::NORM_INF), cv::norm(oursChroma, chroma, cv::NORM_INF));
}

kv::CameraImageInfo pinholeInfo() {
    kv::CameraImageInfo info;
    info.intrinsics = VL::Intrinsics(kWidth, kHeight, 700, 700, 640, 400, 0.f, 0.f, 0.f, 0.f, 0.f);
    info.cameraModelCode = 1;
    return info;
}

void BM_Downsample2x(benchmark::State& state) {
    kv::bench::OpenCvThreads threads(static_cast<int>(state.range(0)));
    const auto frame = syntheticFrame(pinholeInfo());
    cv::Mat luma, chroma;
    std::shared_ptr<kv::ColorFrameData> half;
    kv::bench::runSideBySide(
        state,
        [&] {
            half = std::make_shared<kv::ColorFrameData>();
            frame->downsample2x(*half, false);
        },
        [&] { resizeBoth(*frame, 2, luma, chroma); });
    if (largestDifference(*half, 2, luma, chroma) > 1) state.SkipWithError("the halvings differ");
}
BENCHMARK(BM_Downsample2x)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The in-place call consumes its input, so each iteration first restores the full-size frame with
// a copy that neither side's time includes (runSideBySide cannot leave it out).
void BM_Downsample4x4InPlace(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    kv::bench::OpenCvThreads threads(static_cast<int>(state.range(0)));
    const auto source = syntheticFrame(pinholeInfo());
    kv::ColorFrameData frame;
    cv::Mat luma, chroma;
    source->deepCopyTo(frame);
    frame.downsample4x4InPlace(false);
    resizeBoth(*source, 4, luma, chroma);
    // Two truncated halvings against one rounded quartering.
    if (largestDifference(frame, 4, luma, chroma) > 2) {
        state.SkipWithError("the quarterings differ");
        return;
    }
    double oursSeconds = 0, referenceSeconds = 0;
    for (auto _ : state) {
        source->deepCopyTo(frame);
        const auto t0 = Clock::now();
        frame.downsample4x4InPlace(false);
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        resizeBoth(*source, 4, luma, chroma);
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        oursSeconds += std::chrono::duration<double>(t1 - t0).count();
        referenceSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_us"] = oursSeconds / n * 1e6;
    state.counters["opencv_us"] = referenceSeconds / n * 1e6;
    state.counters["ratio"] = oursSeconds / referenceSeconds;
}
BENCHMARK(BM_Downsample4x4InPlace)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
