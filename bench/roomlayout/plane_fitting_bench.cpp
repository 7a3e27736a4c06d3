// Plane fits against the fits a user would otherwise call, side by side in every iteration, with
// `ratio` our time over the reference's (at most 1 = at least as fast).
//
// Least squares against cv::PCACompute over the same points (one row of three CV_32F values a
// point, the mean computed by it, every component kept); the normal is its smallest component.
// OpenCV runs on one thread, as our fit does. The normals must agree to a cosine of 1 - 1e-6.
//
// Random sampling against Open3D's PointCloud::SegmentPlane; its settings are given at the
// benchmark.
#include "roomlayout/plane_fitting.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <Eigen/Core>
#include <cmath>
#include <open3d/geometry/PointCloud.h>
#include <open3d/utility/Random.h>
#include <opencv2/core.hpp>
#include <random>
#include <stdexcept>

#include "../support/side_by_side.h"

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

void BM_FitPlaneLeastSquaresVsPcaCompute(benchmark::State& state) {
    const std::vector<Point3f> points = planePoints(static_cast<int>(state.range(0)));
    const cv::Mat data(static_cast<int>(points.size()), 3, CV_32F, const_cast<Point3f*>(points.data()));
    const kv::bench::OpenCvThreads threads(1);
    checkSameNormal(points, data);
    kv::bench::runSideBySide(
        state, [&] { benchmark::DoNotOptimize(fitPlaneLeastSquares(points)); },
        [&] { benchmark::DoNotOptimize(pcaNormal(data)); });
}

// The tilted plane with every fifth point scattered through the box around it instead, so that
// the samples (drawn from the first 32,768 points) meet outliers too.
std::vector<Point3f> planeWithClutter(int count) {
    std::vector<Point3f> points = planePoints(count);
    std::mt19937 rng(10);
    std::uniform_real_distribution<float> spread(-2.0f, 2.0f), height(0.5f, 2.5f);
    for (std::size_t k = 4; k < points.size(); k += 5) points[k] = {spread(rng), height(rng), spread(rng)};
    return points;
}

// Open3D's OpenMP thread count for the life of a benchmark.
class OpenMpThreads {
  public:
    explicit OpenMpThreads(int n) : saved_(omp_get_max_threads()) { omp_set_num_threads(n); }
    ~OpenMpThreads() { omp_set_num_threads(saved_); }
    OpenMpThreads(const OpenMpThreads&) = delete;
    OpenMpThreads& operator=(const OpenMpThreads&) = delete;

  private:
    int saved_;
};

// Normals within 0.5 degrees and offsets within 5 mm: the two draw different samples (5 points
// against 3) and refit different inlier sets, so their planes agree only to the noise.
void checkSamePlane(const PlaneEquation& ours, const Eigen::Vector4d& reference) {
    const Eigen::Vector3d n(ours.a, ours.b, ours.c), m = reference.head<3>();
    const double cosine = n.dot(m) / (n.norm() * m.norm());
    const double sign = cosine < 0 ? -1.0 : 1.0;
    const double offset = std::fabs(ours.d / n.norm() - sign * reference[3] / m.norm());
    if (std::fabs(cosine) < std::cos(0.5 * M_PI / 180.0) || offset > 0.005)
        throw std::runtime_error("the sampled planes differ");
}

// Ours: 20 samples of 5 points from its fixed seed, inlier band 0.05, every trial's inliers
// refitted. Open3D's SegmentPlane: the same band, 20 samples of 3 points, seeded, one OpenMP
// thread; probability 1 keeps it from stopping before its 20th sample.
void BM_FitPlaneRandomSamplingVsOpen3d(benchmark::State& state) {
    const std::vector<Point3f> points = planeWithClutter(static_cast<int>(state.range(0)));
    const std::vector<Point3f> up(points.size(), {0, -1, 0});
    open3d::geometry::PointCloud cloud;
    for (const Point3f& p : points) cloud.points_.emplace_back(p[0], p[1], p[2]);
    const OpenMpThreads threads(1);
    open3d::utility::random::Seed(1664);
    checkSamePlane(fitPlaneRandomSampling(points, up), std::get<0>(cloud.SegmentPlane(0.05, 3, 20, 1.0)));
    kv::bench::runSideBySide(
        state, [&] { benchmark::DoNotOptimize(fitPlaneRandomSampling(points, up)); },
        [&] { benchmark::DoNotOptimize(cloud.SegmentPlane(0.05, 3, 20, 1.0)); });
}

// 10^3 to 10^5 points, every repetition reported.
void pointCounts(benchmark::internal::Benchmark* b) {
    b->Arg(1000)
        ->Arg(10000)
        ->Arg(100000)
        ->Unit(benchmark::kMicrosecond)
        ->Repetitions(5)
        ->ReportAggregatesOnly(false);
}

BENCHMARK(BM_FitPlaneLeastSquaresVsPcaCompute)->Apply(pointCounts);
BENCHMARK(BM_FitPlaneRandomSamplingVsOpen3d)->Apply(pointCounts);

}  // namespace
}  // namespace kv
