#include "roomlayout/plane_fitting.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <opencv2/core.hpp>
#include <random>
#include <stdexcept>

namespace kv {
namespace {

// Points on a tilted plane with 1 cm of noise; parameter: point count (1,000 to 100,000).
std::vector<Point3f> planePoints(int count) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> spread(-2.0f, 2.0f);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    std::vector<Point3f> points;
    for (int k = 0; k < count; ++k) {
        const float x = spread(rng), z = spread(rng);
        points.push_back({x, 1.5f + 0.1f * x - 0.05f * z + noise(rng), z});
    }
    return points;
}

// The normal of PCACompute's smallest component.
cv::Vec3f pcaNormal(const cv::Mat& data) {
    cv::Mat mean, vectors;
    cv::PCACompute(data, mean, vectors);
    return {vectors.at<float>(2, 0), vectors.at<float>(2, 1), vectors.at<float>(2, 2)};
}

void checkSameNormal(const std::vector<Point3f>& points, const cv::Mat& data) {
    const PlaneEquation ours = fitPlaneLeastSquares(points);
    const cv::Vec3f reference = pcaNormal(data);
    const double cosine = std::fabs(ours.a * reference[0] + ours.b * reference[1] + ours.c * reference[2]);
    if (cosine < 1.0 - 1e-6) throw std::runtime_error("least-squares normals differ");
}

void BM_FitPlaneLeastSquares(benchmark::State& state) {
    const std::vector<Point3f> points = planePoints(static_cast<int>(state.range(0)));
    const cv::Mat data(static_cast<int>(points.size()), 3, CV_32F, const_cast<Point3f*>(points.data()));
    checkSameNormal(points, data);
    for (auto _ : state) benchmark::DoNotOptimize(fitPlaneLeastSquares(points));
}

void BM_PcaComputeReference(benchmark::State& state) {
    const std::vector<Point3f> points = planePoints(static_cast<int>(state.range(0)));
    const cv::Mat data(static_cast<int>(points.size()), 3, CV_32F, const_cast<Point3f*>(points.data()));
    for (auto _ : state) benchmark::DoNotOptimize(pcaNormal(data));
}

void BM_FitPlaneRandomSampling(benchmark::State& state) {
    const std::vector<Point3f> points = planePoints(static_cast<int>(state.range(0)));
    const std::vector<Point3f> up(points.size(), {0, -1, 0});
    for (auto _ : state) benchmark::DoNotOptimize(fitPlaneRandomSampling(points, up));
}

BENCHMARK(BM_FitPlaneLeastSquares)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_PcaComputeReference)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_FitPlaneRandomSampling)->Arg(1000)->Arg(10000)->Arg(100000);

}  // namespace
}  // namespace kv
