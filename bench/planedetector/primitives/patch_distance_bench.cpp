// Cosine and Pearson patch distances of two 25 x 25 patches (625 floats) side by side with the same
// values from OpenCV: Mat::dot and norm (cosine), meanStdDev and a dot product (Pearson).
#include "planedetector/primitives/patch_distance.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <vector>

#include "../../support/side_by_side.h"

namespace {

// Each benchmark first compares our distance with the OpenCV value and aborts if they are too far
// apart, then times the two computations side by side. Both build the same patches from a fixed
// seed, so every run measures the same input. The OpenCV matrices read the same floats as our
// functions do.
constexpr int kPatch = 625;

struct Patches {
    std::vector<float> a, b;
    cv::Mat matA, matB;
    Patches() : a(kPatch), b(kPatch) {
        cv::RNG rng(7);
        for (int i = 0; i < kPatch; ++i) {
            a[size_t(i)] = float(rng.uniform(0, 256));
            // b follows a with added noise, so the patches are correlated but not proportional: a
            // = 100 with noise 50 gives 110.
            b[size_t(i)] = 0.6f * a[size_t(i)] + float(rng.uniform(0, 100));
        }
        // These headers borrow the vectors' storage without copying it, so the vectors must not be
        // resized afterwards, and a copied Patches would still point at the original's floats.
        matA = cv::Mat(1, kPatch, CV_32F, a.data());
        matB = cv::Mat(1, kPatch, CV_32F, b.data());
    }
};

void expectClose(float ours, double reference, const char* what) {
    if (std::fabs(ours - reference) > 1e-4) {
        std::fprintf(stderr, "%s: ours %.7f, reference %.7f\n", what, double(ours), reference);
        std::abort();
    }
}

double cosineReference(const Patches& p) {
    return 1.0 - p.matA.dot(p.matB) / (cv::norm(p.matA) * cv::norm(p.matB));
}

double pearsonReference(const Patches& p) {
    cv::Scalar meanA, sdA, meanB, sdB;
    cv::meanStdDev(p.matA, meanA, sdA);
    cv::meanStdDev(p.matB, meanB, sdB);
    // meanStdDev divides by the number of elements, not by one less, so the dot product is divided
    // by kPatch too; otherwise the covariance and the deviations would be scaled differently.
    const double covariance = p.matA.dot(p.matB) / kPatch - meanA[0] * meanB[0];
    return 1.0 - covariance / (sdA[0] * sdB[0]);
}

void BM_CosineDistanceVsOpenCv(benchmark::State& state) {
    const Patches p;
    expectClose(kv::patchDistanceCosine(p.a, p.b), cosineReference(p), "cosine");
    float ours = 0;
    double reference = 0;
    kv::bench::runSideBySide(
        state, [&] { benchmark::DoNotOptimize(ours = kv::patchDistanceCosine(p.a, p.b)); },
        [&] { benchmark::DoNotOptimize(reference = cosineReference(p)); });
}
BENCHMARK(BM_CosineDistanceVsOpenCv)->Repetitions(5)->ReportAggregatesOnly(false);

void BM_PearsonDistanceVsOpenCv(benchmark::State& state) {
    const Patches p;
    expectClose(kv::patchDistancePearson(p.a, p.b), pearsonReference(p), "pearson");
    float ours = 0;
    double reference = 0;
    kv::bench::runSideBySide(
        state, [&] { benchmark::DoNotOptimize(ours = kv::patchDistancePearson(p.a, p.b)); },
        [&] { benchmark::DoNotOptimize(reference = pearsonReference(p)); });
}
BENCHMARK(BM_PearsonDistanceVsOpenCv)->Repetitions(5)->ReportAggregatesOnly(false);

}  // namespace
