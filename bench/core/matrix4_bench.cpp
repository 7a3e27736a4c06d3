// VL::Matrix4 product and inverse against Eigen::Matrix4f, the reference a caller would
// otherwise use. Each iteration works through a ring of 64 pre-built random matrices, so the
// work cannot be hoisted out of the loop; time per operation is reported.
#include <random>
#include <vector>

#include <Eigen/Dense>
#include <benchmark/benchmark.h>

#include "VL/Matrix4.h"

namespace {

constexpr int kRing = 64;

std::vector<VL::Matrix4> vlMatrices() {
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> u(-2.f, 2.f);
    std::vector<VL::Matrix4> ring;
    for (int i = 0; i < kRing; ++i) {
        float v[16];
        for (float& x : v) x = u(rng);
        ring.emplace_back(v);
    }
    return ring;
}

std::vector<Eigen::Matrix4f> eigenMatrices() {
    std::vector<Eigen::Matrix4f> ring;
    for (const VL::Matrix4& m : vlMatrices()) ring.emplace_back(Eigen::Map<const Eigen::Matrix4f>(m.data()));
    return ring;
}

void BM_Matrix4Product(benchmark::State& state) {
    const std::vector<VL::Matrix4> ring = vlMatrices();
    int i = 0;
    for (auto _ : state) {
        VL::Matrix4 r = ring[i] * ring[(i + 1) % kRing];
        benchmark::DoNotOptimize(r);
        i = (i + 1) % kRing;
    }
}

void BM_EigenMatrix4fProduct(benchmark::State& state) {
    const std::vector<Eigen::Matrix4f> ring = eigenMatrices();
    int i = 0;
    for (auto _ : state) {
        Eigen::Matrix4f r = ring[i] * ring[(i + 1) % kRing];
        benchmark::DoNotOptimize(r);
        i = (i + 1) % kRing;
    }
}

void BM_Matrix4Inversed(benchmark::State& state) {
    const std::vector<VL::Matrix4> ring = vlMatrices();
    int i = 0;
    for (auto _ : state) {
        VL::Matrix4 r = ring[i].inversed();
        benchmark::DoNotOptimize(r);
        i = (i + 1) % kRing;
    }
}

void BM_EigenMatrix4fInverse(benchmark::State& state) {
    const std::vector<Eigen::Matrix4f> ring = eigenMatrices();
    int i = 0;
    for (auto _ : state) {
        Eigen::Matrix4f r = ring[i].inverse();
        benchmark::DoNotOptimize(r);
        i = (i + 1) % kRing;
    }
}

}  // namespace

BENCHMARK(BM_Matrix4Product);
BENCHMARK(BM_EigenMatrix4fProduct);
BENCHMARK(BM_Matrix4Inversed);
BENCHMARK(BM_EigenMatrix4fInverse);
