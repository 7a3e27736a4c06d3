// VL::Matrix4 product and inverse against Eigen::Matrix4f, the reference a caller would
// otherwise use. Each iteration works through a ring of 64 pre-built random matrices, so the
// work cannot be hoisted out of the loop; time per operation is reported. The *VsEigen cases
// time one pass over the ring with each type in every iteration and report `ratio`, the time
// of VL::Matrix4 divided by that of Eigen (target: at most 1.5), after checking once that both
// give the same matrices (within 1e-4 of the largest element; both are column-major).
#include <chrono>
#include <cmath>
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

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

template <class VlOperation, class EigenOperation>
void againstEigen(benchmark::State& state, VlOperation vlOperation, EigenOperation eigenOperation) {
    const std::vector<VL::Matrix4> vl = vlMatrices();
    const std::vector<Eigen::Matrix4f> eigen = eigenMatrices();
    for (int i = 0; i < kRing; ++i) {
        const VL::Matrix4 ours = vlOperation(vl, i);
        const Eigen::Matrix4f theirs = eigenOperation(eigen, i);
        const float scale = theirs.cwiseAbs().maxCoeff();
        for (int k = 0; k < 16; ++k)
            if (std::abs(ours.data()[k] - theirs.data()[k]) > 1e-4f * scale)
                return state.SkipWithError("the matrices differ from Eigen's");
    }
    double vlTime = 0, eigenTime = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kRing; ++i) {
            VL::Matrix4 r = vlOperation(vl, i);
            benchmark::DoNotOptimize(r);
        }
        const auto t1 = Clock::now();
        for (int i = 0; i < kRing; ++i) {
            Eigen::Matrix4f r = eigenOperation(eigen, i);
            benchmark::DoNotOptimize(r);
        }
        const auto t2 = Clock::now();
        vlTime += seconds(t0, t1);
        eigenTime += seconds(t1, t2);
        state.SetIterationTime(seconds(t0, t1));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRing);
    state.counters["ratio"] = eigenTime > 0 ? vlTime / eigenTime : 0;
}

void BM_Matrix4ProductVsEigen(benchmark::State& state) {
    againstEigen(
        state, [](const std::vector<VL::Matrix4>& m, int i) { return m[i] * m[(i + 1) % kRing]; },
        [](const std::vector<Eigen::Matrix4f>& m, int i) -> Eigen::Matrix4f {
            return m[i] * m[(i + 1) % kRing];
        });
}

void BM_Matrix4InversedVsEigen(benchmark::State& state) {
    againstEigen(
        state, [](const std::vector<VL::Matrix4>& m, int i) { return m[i].inversed(); },
        [](const std::vector<Eigen::Matrix4f>& m, int i) -> Eigen::Matrix4f { return m[i].inverse(); });
}

}  // namespace

BENCHMARK(BM_Matrix4Product);
BENCHMARK(BM_EigenMatrix4fProduct);
BENCHMARK(BM_Matrix4Inversed);
BENCHMARK(BM_EigenMatrix4fInverse);
BENCHMARK(BM_Matrix4ProductVsEigen)->UseManualTime();
BENCHMARK(BM_Matrix4InversedVsEigen)->UseManualTime();
