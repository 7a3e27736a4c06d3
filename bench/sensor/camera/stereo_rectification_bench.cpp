// Rectifying a 1280 x 800 stereo pair against cv::stereoRectify with the same cameras and rig,
// no distortion, CALIB_ZERO_DISPARITY and alpha -1 (OpenCV's default scaling). The two choose the
// axes across the baseline and the rectified focal length differently, so the check is what both
// must share: the rectified x axis along the baseline.
#include <benchmark/benchmark.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <cmath>

#include "../../support/side_by_side.h"
#include "sensor/camera/stereo_rectification.h"

namespace {

constexpr int kWidth = 1280, kHeight = 800;

void BM_RectifyStereoPairVsStereoRectify(benchmark::State& state) {
    const VL::Intrinsics left(kWidth, kHeight, 452.f, 451.f, 640.5f, 401.2f, 0.f, 0.f, 0.f, 0.f, 0.f);
    const VL::Intrinsics right(kWidth, kHeight, 449.f, 450.5f, 637.9f, 398.7f, 0.f, 0.f, 0.f, 0.f, 0.f);
    cv::Matx33d pose;
    cv::Rodrigues(cv::Vec3d(0.01, -0.04, 0.005), pose);
    const cv::Vec3d centre(0.063, 0.0012, -0.0021);
    kv::RigidTransform rightInLeft;
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r) rightInLeft.rotation()[r + 3 * c] = pose(r, c);
        rightInLeft.translation()[c] = centre[c];
    }
    // OpenCV's R, T take left-camera points into the right camera: the inverse pose.
    const cv::Matx33d rotation = pose.t();
    const cv::Vec3d translation = -(pose.t() * centre);
    const cv::Matx33d k1(left.fx, 0, left.cx - 0.5, 0, left.fy, left.cy - 0.5, 0, 0, 1);
    const cv::Matx33d k2(right.fx, 0, right.cx - 0.5, 0, right.fy, right.cy - 0.5, 0, 0, 1);
    const cv::Mat noDistortion = cv::Mat::zeros(1, 5, CV_64F);
    kv::StereoPairRectification ours;
    cv::Mat r1, r2, p1, p2, q;
    kv::bench::runSideBySide(
        state, [&] { benchmark::DoNotOptimize(ours = kv::rectifyStereoPair(left, right, rightInLeft)); },
        [&] {
            cv::stereoRectify(k1, noDistortion, k2, noDistortion, cv::Size(kWidth, kHeight), rotation,
                              translation, r1, r2, p1, p2, q, cv::CALIB_ZERO_DISPARITY, -1);
        });
    double dot = 0;
    for (int c = 0; c < 3; ++c) dot += ours.rotation[3 * c] * r1.at<double>(0, c);
    if (std::abs(std::abs(dot) - 1) > 1e-9) state.SkipWithError("the rectified x axes differ");
}
BENCHMARK(BM_RectifyStereoPairVsStereoRectify)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
