// Distortion and undistortion of one million pixels against the OpenCV calls a caller would
// otherwise make on the same points: cv::projectPoints (zero pose) and cv::undistortPoints with
// ten iterations. Parameter: none; the frame is a 1250 x 800 grid of pixel centres (1,000,000
// points) of a 1280 x 800 camera with moderate distortion of every kind.
//
// The two subject benchmarks also run their OpenCV reference on the same points in every
// iteration and report `ratio`: the subject's time divided by the reference's (at most 1 is the
// goal). Their reported time is the subject's alone. Before timing, both sides' points are
// compared: within 0.01 pixel of each other everywhere.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/utility.hpp>

#include "../../support/side_by_side.h"
#include "core/math/lens_distortion.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

const VL::Intrinsics kCamera(1280, 800, 640, 632, 641.5f, 398.25f, -0.28f, 0.09f, -0.01f, 0.0012f, -0.0008f);

std::vector<cv::Point2f> pixels() {
    std::vector<cv::Point2f> p;
    p.reserve(1000000);
    for (int v = 0; v < 800; ++v)
        for (int u = 0; u < 1250; ++u) p.emplace_back(u + 15.5f, v + 0.5f);
    return p;
}

cv::Mat cameraMatrix() {
    return (cv::Mat_<double>(3, 3) << kCamera.fx, 0, kCamera.cx, 0, kCamera.fy, kCamera.cy, 0, 0, 1);
}
cv::Mat distortion() {
    return (cv::Mat_<double>(1, 5) << kCamera.k1, kCamera.k2, kCamera.p1, kCamera.p2, kCamera.k3);
}

// The rays through the ideal pixels, which cv::projectPoints takes in their place.
std::vector<cv::Point3f> raysOf(const std::vector<cv::Point2f>& ideal) {
    std::vector<cv::Point3f> rays;
    rays.reserve(ideal.size());
    for (const auto& p : ideal)
        rays.emplace_back((p.x - kCamera.cx) / kCamera.fx, (p.y - kCamera.cy) / kCamera.fy, 1);
    return rays;
}

void reportVsOpenCV(benchmark::State& state, double subject, double reference, size_t points) {
    state.SetItemsProcessed(state.iterations() * points);
    state.counters["ratio"] = reference > 0 ? subject / reference : 0;
}

// The largest distance along either axis between two point lists of the same length.
double largestDifference(const std::vector<cv::Point2f>& a, const std::vector<cv::Point2f>& b) {
    if (a.size() != b.size()) return INFINITY;
    double largest = 0;
    for (size_t i = 0; i < a.size(); ++i)
        largest = std::max({largest, std::fabs(double(a[i].x - b[i].x)), std::fabs(double(a[i].y - b[i].y))});
    return largest;
}

void BM_DistortPixel(benchmark::State& state) {
    const std::vector<cv::Point2f> in = pixels();
    const std::vector<cv::Point3f> rays = raysOf(in);
    const cv::Mat K = cameraMatrix(), D = distortion();
    std::vector<cv::Point2f> out(in.size());
    std::vector<cv::Point2f> reference;
    for (size_t i = 0; i < in.size(); ++i) {
        float u = in[i].x, v = in[i].y;
        kv::distortPixel(u, v, kCamera);
        out[i] = cv::Point2f(u, v);
    }
    cv::projectPoints(rays, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), K, D, reference);
    if (largestDifference(out, reference) > 0.01) return state.SkipWithError("the distorted pixels differ");
    double subject = 0, opencv = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (size_t i = 0; i < in.size(); ++i) {
            float u = in[i].x, v = in[i].y;
            kv::distortPixel(u, v, kCamera);
            out[i] = cv::Point2f(u, v);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        cv::projectPoints(rays, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), K, D, reference);
        benchmark::DoNotOptimize(reference.data());
        const auto t2 = Clock::now();
        subject += seconds(t0, t1);
        opencv += seconds(t1, t2);
        state.SetIterationTime(seconds(t0, t1));
    }
    reportVsOpenCV(state, subject, opencv, in.size());
}

void BM_OpenCVProjectPoints(benchmark::State& state) {
    const std::vector<cv::Point3f> rays = raysOf(pixels());
    const cv::Mat K = cameraMatrix(), D = distortion();
    std::vector<cv::Point2f> out;
    for (auto _ : state) {
        cv::projectPoints(rays, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), K, D, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * rays.size());
}

void BM_UnprojectPixelWithUndistortion(benchmark::State& state) {
    const std::vector<cv::Point2f> in = pixels();
    const cv::Mat K = cameraMatrix(), D = distortion();
    std::vector<cv::Point2f> out(in.size());
    std::vector<cv::Point2f> reference;
    for (size_t i = 0; i < in.size(); ++i)
        kv::unprojectPixelWithUndistortion(in[i].x, in[i].y, kCamera, out[i].x, out[i].y);
    cv::undistortPoints(in, reference, K, D, cv::noArray(), K,
                        cv::TermCriteria(cv::TermCriteria::COUNT, 10, 0));
    if (largestDifference(out, reference) > 0.01) return state.SkipWithError("the undistorted pixels differ");
    double subject = 0, opencv = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (size_t i = 0; i < in.size(); ++i)
            kv::unprojectPixelWithUndistortion(in[i].x, in[i].y, kCamera, out[i].x, out[i].y);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        cv::undistortPoints(in, reference, K, D, cv::noArray(), K,
                            cv::TermCriteria(cv::TermCriteria::COUNT, 10, 0));
        benchmark::DoNotOptimize(reference.data());
        const auto t2 = Clock::now();
        subject += seconds(t0, t1);
        opencv += seconds(t1, t2);
        state.SetIterationTime(seconds(t0, t1));
    }
    reportVsOpenCV(state, subject, opencv, in.size());
}

void BM_OpenCVUndistortPoints(benchmark::State& state) {
    const std::vector<cv::Point2f> in = pixels();
    const cv::Mat K = cameraMatrix(), D = distortion();
    std::vector<cv::Point2f> out;
    for (auto _ : state) {
        cv::undistortPoints(in, out, K, D, cv::noArray(), K,
                            cv::TermCriteria(cv::TermCriteria::COUNT, 10, 0));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * in.size());
}

// The distorted source position of every pixel of the 1280 x 800 frame, the job of
// cv::initUndistortRectifyMap (identity rotation, the same camera as the new camera, CV_32FC1
// maps), which is the call a user would make for it. range(0): OpenCV's threads (0: its default
// pool, 1: one thread, as our single-threaded loop runs).
void BM_DistortPixelGrid_vs_initUndistortRectifyMap(benchmark::State& state) {
    const int previous = cv::getNumThreads();
    if (state.range(0) > 0) cv::setNumThreads(static_cast<int>(state.range(0)));
    const cv::Mat K = cameraMatrix(), D = distortion();
    cv::Mat mapX(800, 1280, CV_32FC1), mapY(800, 1280, CV_32FC1), theirX, theirY;
    const auto ours = [&] {
        for (int v = 0; v < 800; ++v) {
            float* x = mapX.ptr<float>(v);
            float* y = mapY.ptr<float>(v);
            for (int u = 0; u < 1280; ++u) {
                float du = static_cast<float>(u), dv = static_cast<float>(v);
                kv::distortPixel(du, dv, kCamera);
                x[u] = du;
                y[u] = dv;
            }
        }
    };
    const auto reference = [&] {
        cv::initUndistortRectifyMap(K, D, cv::noArray(), K, mapX.size(), CV_32FC1, theirX, theirY);
    };
    ours();
    reference();
    if (cv::norm(mapX, theirX, cv::NORM_INF) > 0.01 || cv::norm(mapY, theirY, cv::NORM_INF) > 0.01) {
        state.SkipWithError("the maps differ");
    }
    kv::bench::runSideBySide(state, ours, reference);
    cv::setNumThreads(previous);
}

BENCHMARK(BM_DistortPixel)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DistortPixelGrid_vs_initUndistortRectifyMap)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCVProjectPoints)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnprojectPixelWithUndistortion)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCVUndistortPoints)->Unit(benchmark::kMillisecond);

}  // namespace
