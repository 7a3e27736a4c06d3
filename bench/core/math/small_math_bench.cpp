// Small geometry against Eigen, the library a caller would otherwise use: a Matrix4 transforming
// points (Eigen: Matrix4f times homogeneous Vector4f, the bottom row ignored likewise by taking the
// first three), quaternion products and quaternion-to-matrix conversions (Eigen::Quaternionf), and
// 3 x 3 and 4 x 4 SVDs (Eigen::JacobiSVD with full U and V). Each works through a ring of 64
// random inputs; `ratio` is ours over Eigen's time in the same iterations. Before timing, every
// input of the ring is checked against Eigen: points and matrices to 1e-4 (float), singular
// values to 1e-9 relative (double).
#include <benchmark/benchmark.h>

#include <Eigen/Dense>
#include <cmath>
#include <random>
#include <vector>

#include "../../support/side_by_side.h"
#include "VL/Matrix4.h"
#include "core/math/rotation.h"
#include "core/math/small_svd.h"

namespace {

// Also the modulus that pairs each input with its successor in the quaternion benchmark, where
// input 63 is multiplied by input 0.
constexpr int kRing = 64;

// The caller's seed fixes the sequence, so each run measures and checks the same values. Separate
// seeds keep the matrix and the points from sharing numbers.
std::vector<float> randomFloats(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-2.f, 2.f);
    std::vector<float> v(n);
    for (float& x : v) x = u(rng);
    return v;
}

void BM_Matrix4TimesPoint_vs_Eigen(benchmark::State& state) {
    // One matrix serves all 64 points. The points are packed as x, y, z, so point 5 occupies
    // floats 15 to 17.
    const std::vector<float> m = randomFloats(16, 1), p = randomFloats(3 * kRing, 2);
    const VL::Matrix4 ours(m.data());
    // The Map reads the same 16 floats in column-major order and the assignment copies them. The
    // check below passes only if VL::Matrix4 takes them in that order too.
    const Eigen::Matrix4f theirs = Eigen::Map<const Eigen::Matrix4f>(m.data());
    for (int i = 0; i < kRing; ++i) {
        const VL::Vector3<float> check = ours * VL::Vector3<float>{p[3 * i], p[3 * i + 1], p[3 * i + 2]};
        // The fourth component 1 brings in the translation column. The reference's own fourth
        // component is computed but left out of the comparison.
        const Eigen::Vector4f reference = theirs * Eigen::Vector4f(p[3 * i], p[3 * i + 1], p[3 * i + 2], 1.f);
        // The tolerance is absolute. Entries and coordinates lie within 2 of zero, so a result is
        // at most 3 * 2 * 2 + 2 = 14 in size, where neighbouring floats are about 1e-6 apart.
        if (std::abs(check.x - reference.x()) > 1e-4f || std::abs(check.y - reference.y()) > 1e-4f ||
            std::abs(check.z - reference.z()) > 1e-4f)
            return state.SkipWithError("the products differ");
    }
    kv::bench::runSideBySide(
        state,
        [&] {
            for (int i = 0; i < kRing; ++i) {
                VL::Vector3<float> r = ours * VL::Vector3<float>{p[3 * i], p[3 * i + 1], p[3 * i + 2]};
                // Without this the unused result would let the compiler drop the multiplication,
                // and the loop would time nothing.
                benchmark::DoNotOptimize(r);
            }
        },
        [&] {
            for (int i = 0; i < kRing; ++i) {
                // The named type forces evaluation here. With auto, Eigen would keep an
                // unevaluated expression and the work could fall outside what is measured.
                Eigen::Vector3f r =
                    (theirs * Eigen::Vector4f(p[3 * i], p[3 * i + 1], p[3 * i + 2], 1.f)).head<3>();
                benchmark::DoNotOptimize(r);
            }
        });
}
// With repetitions, the library reports mean, median and standard deviation beside the five single
// runs.
BENCHMARK(BM_Matrix4TimesPoint_vs_Eigen)->Repetitions(5);

void BM_Quaternions_vs_Eigen(benchmark::State& state) {
    const std::vector<float> q = randomFloats(4 * kRing, 3);
    std::vector<kv::Quaternionf> ours(kRing);
    std::vector<Eigen::Quaternionf> theirs(kRing);
    for (int i = 0; i < kRing; ++i) {
        // The buffer holds x, y, z, w, but Eigen's constructor takes w first, hence index 4 * i +
        // 3 at the front.
        Eigen::Quaternionf e(q[4 * i + 3], q[4 * i], q[4 * i + 1], q[4 * i + 2]);
        // Only unit quaternions convert to pure rotations. Normalizing once, in Eigen, and copying
        // the result gives both sides identical components.
        e.normalize();
        theirs[i] = e;
        ours[i] = kv::Quaternionf{e.x(), e.y(), e.z(), e.w()};
    }
    // Both matrices are column-major.
    for (int i = 0; i < kRing; ++i) {
        // Comparing matrices rather than quaternions makes the sign irrelevant, since q and -q
        // describe the same rotation. The factors must stand in the same order on both sides
        // because the product does not commute.
        const kv::Matrix3f m =
            kv::rotationMatrixFromQuaternion(kv::quaternionProduct(ours[i], ours[(i + 1) % kRing]));
        const Eigen::Matrix3f reference = (theirs[i] * theirs[(i + 1) % kRing]).toRotationMatrix();
        for (int k = 0; k < 9; ++k)
            if (std::abs(m[k] - reference.data()[k]) > 1e-5f)
                return state.SkipWithError("the rotations differ");
    }
    kv::bench::runSideBySide(
        state,
        [&] {
            for (int i = 0; i < kRing; ++i) {
                // Product and conversion are timed together, so the ratio covers the pair and not
                // either step alone.
                const kv::Quaternionf r = kv::quaternionProduct(ours[i], ours[(i + 1) % kRing]);
                kv::Matrix3f m = kv::rotationMatrixFromQuaternion(r);
                benchmark::DoNotOptimize(m);
            }
        },
        [&] {
            for (int i = 0; i < kRing; ++i) {
                Eigen::Matrix3f m = (theirs[i] * theirs[(i + 1) % kRing]).toRotationMatrix();
                benchmark::DoNotOptimize(m);
            }
        });
}
BENCHMARK(BM_Quaternions_vs_Eigen)->Repetitions(5);

void BM_SmallSvd_vs_JacobiSVD(benchmark::State& state) {
    // Must be 3 or 4, as registered below: every other value would take the 4 x 4 branches, which
    // read 16 doubles per matrix whatever n is.
    const int n = static_cast<int>(state.range(0));
    std::vector<double> a(static_cast<std::size_t>(n) * n * kRing);
    // A fixed formula instead of a generator. Entry 8, for example, is sin(2.96) + 0.1 * 1, about
    // 0.281.
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = std::sin(0.37 * static_cast<double>(i)) + 0.1 * (i % 7);
    for (int i = 0; i < kRing; ++i) {
        Eigen::VectorXd theirs;
        std::vector<double> s;
        if (n == 3) {
            const kv::Svd3d r = kv::computeSvd3x3d(&a[9 * i]);
            s.assign(r.s.begin(), r.s.end());
            // A matrix and its transpose have the same singular values, so this check does not
            // depend on whether the two sides read the nine numbers by row or by column. No
            // vectors are requested here, as just the values are compared.
            theirs = Eigen::JacobiSVD<Eigen::Matrix3d>(Eigen::Map<const Eigen::Matrix3d>(&a[9 * i]))
                         .singularValues();
        } else {
            const kv::Svd4d r = kv::computeSvd4x4d(&a[16 * i]);
            s.assign(r.s.begin(), r.s.end());
            theirs = Eigen::JacobiSVD<Eigen::Matrix4d>(Eigen::Map<const Eigen::Matrix4d>(&a[16 * i]))
                         .singularValues();
        }
        // Eigen sorts singular values in decreasing order, so ours must come in that order as
        // well. theirs[0] is the largest and sets the scale: at 3, a difference up to 3e-9 passes.
        for (int k = 0; k < n; ++k)
            if (std::abs(s[k] - theirs[k]) > 1e-9 * theirs[0])
                return state.SkipWithError("the singular values differ");
    }
    kv::bench::runSideBySide(
        state,
        [&] {
            for (int i = 0; i < kRing; ++i) {
                if (n == 3) {
                    kv::Svd3d r = kv::computeSvd3x3d(&a[9 * i]);
                    benchmark::DoNotOptimize(r);
                } else {
                    kv::Svd4d r = kv::computeSvd4x4d(&a[16 * i]);
                    benchmark::DoNotOptimize(r);
                }
            }
        },
        [&] {
            for (int i = 0; i < kRing; ++i) {
                if (n == 3) {
                    const Eigen::Map<const Eigen::Matrix3d> m(&a[9 * i]);
                    // The flags make Eigen compute both sets of singular vectors. Without them it
                    // would return the values alone and do less work than a full decomposition.
                    Eigen::JacobiSVD<Eigen::Matrix3d> r(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
                    benchmark::DoNotOptimize(r);
                } else {
                    const Eigen::Map<const Eigen::Matrix4d> m(&a[16 * i]);
                    Eigen::JacobiSVD<Eigen::Matrix4d> r(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
                    benchmark::DoNotOptimize(r);
                }
            }
        });
}
BENCHMARK(BM_SmallSvd_vs_JacobiSVD)->Arg(3)->Arg(4)->Repetitions(5);

}  // namespace
