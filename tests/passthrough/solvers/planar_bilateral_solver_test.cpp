/*
 * Checks a solver that fills a sparse depth image by fitting a depth plane at each pixel. The
 * per-pixel solve, planeDepth, is compared with Eigen on random moments; the full solve runs on a
 * synthetic tilted plane and is held against its known depth and against a sequential rebuild from
 * nine separately smoothed moment images. The moment arrays share one order, 1, x, y, xx, yy, xy,
 * d, xd, yd, and the arrays built here must keep it.
 */
#include "passthrough/solvers/planar_bilateral_solver.h"

#include <cmath>
#include <random>

#include <Eigen/Dense>
#include <gtest/gtest.h>

namespace norvik {
namespace {

using Solver = PlanarBilateralSolver;
using FloatImage = Solver::FloatImage;
using GuideImage = Solver::GuideImage;

constexpr int kW = 33, kH = 22;

// A plane tilted along both axes, measured on every second pixel, over a guide with texture.
struct TiltedPlane {
    FloatImage sparse, confidence;
    GuideImage guide;
    static float depth(int x, int y) { return 1000.0f + 6.0f * x - 4.0f * y; }
    TiltedPlane() {
        sparse.allocate(kW, kH);
        confidence.allocate(kW, kH);
        guide.allocate(kW, kH);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                const bool measured = (x + y) % 2 == 0;
                // Unmeasured pixels hold 0 in both images. The plane runs from 916 to 1192 over
                // the 33 x 22 grid, so 0 is never one of its depths.
                sparse.row(y)[x] = measured ? depth(x, y) : 0.0f;
                confidence.row(y)[x] = measured ? 1.0f : 0.0f;
                guide.row(y)[x] = static_cast<uint8_t>(120 + (x * 7 + y * 3) % 11);
            }
    }
};

TEST(PlanarBilateralSolverTest, PerPixelSolveMatchesAnLdltOfTheNormalEquations) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> spread(-1.0f, 1.0f);
    for (int trial = 0; trial < 20; ++trial) {
        // Moments of a few weighted samples around (x, y).
        const float x = 3.0f + trial, y = 2.0f + trial / 2;
        float f[9] = {};
        for (int s = 0; s < 6; ++s) {
            // Weights lie between 0.5 and 1.5, so f[0] is at least 3 and the 0.01 ridge stays
            // small beside it.
            const float w = 0.5f + 0.5f * (spread(random) + 1.0f);
            const float sx = x + 3.0f * spread(random), sy = y + 3.0f * spread(random);
            const float d = 900.0f + 40.0f * spread(random);
            const float m[9] = {1, sx, sy, sx * sx, sy * sy, sy * sx, d, sx * d, sy * d};
            for (int k = 0; k < 9; ++k) f[k] += w * m[k];
        }
        // Offsets are (y - sy, x - sx), so the matrix follows from the moments alone: the sum of w
        // (y - sy)^2 is f[0] y y - 2 y f[2] + f[4]. The unknowns are two slopes and the depth at
        // zero offset, hence solution[2].
        Eigen::Matrix3f a;
        const float syy = f[0] * y * y - 2 * y * f[2] + f[4] + 0.01f;
        const float sxx = f[0] * x * x - 2 * x * f[1] + f[3] + 0.01f;
        const float sxy = f[0] * x * y - x * f[2] - y * f[1] + f[5];
        const float sy = f[0] * y - f[2], sx = f[0] * x - f[1];
        a << syy, sxy, sy, sxy, sxx, sx, sy, sx, f[0] + 0.01f;
        const Eigen::Vector3f b(y * f[6] - f[8], x * f[6] - f[7], f[6]);
        const Eigen::Vector3f solution = a.ldlt().solve(b);
        EXPECT_NEAR(Solver::planeDepth(x, y, f), solution[2], std::abs(solution[2]) * 1e-3f) << trial;
    }
    // Loss-free moments of a constant depth give it back, shrunk by the ridge on S11.
    const float x = 5.0f, y = 7.0f, d = 1200.0f;
    // A single sample at (x, y) has zero offsets, which leaves a diagonal matrix 0.01, 0.01, 1.01
    // and gives 1200 / 1.01 = 1188.12.
    const float exact[9] = {1, x, y, x * x, y * y, x * y, d, x * d, y * d};
    EXPECT_NEAR(Solver::planeDepth(x, y, exact), d / 1.01f, 1e-2f);
}

TEST(PlanarBilateralSolverTest, ReproducesATiltedPlane) {
    TiltedPlane scene;
    Solver solver;
    FloatImage out;
    solver.solve(scene.sparse, scene.confidence, scene.guide, out);
    ASSERT_EQ(out.width, kW);
    ASSERT_EQ(out.height, kH);
    ASSERT_TRUE(solver.pool);
    EXPECT_EQ(solver.pool->threadCount(), 9);
    EXPECT_EQ(solver.pool->name(), "PlanarBilateralSolver");
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const float expected = TiltedPlane::depth(x, y);
            // The ridge on the constant term pulls pixels far from the samples' centroid toward 0.
            ASSERT_NEAR(out.row(y)[x], expected, expected * 0.035f) << x << "," << y;
        }
    // 16 + 11 is odd, so this pixel had no measurement and its value, 1052 within 10.5, comes from
    // the neighbours.
    EXPECT_NEAR(out.row(11)[16], TiltedPlane::depth(16, 11), TiltedPlane::depth(16, 11) * 0.01f);
    EXPECT_EQ(solver.columnCoordinates[5 * kW + 7], 7.0f);
    EXPECT_EQ(solver.rowCoordinates[5 * kW + 7], 5.0f);
}

TEST(PlanarBilateralSolverTest, PoolGivesTheSequentialResultBitForBit) {
    TiltedPlane scene;
    Solver solver;
    FloatImage out;
    solver.solve(scene.sparse, scene.confidence, scene.guide, out);
    // The same nine smoothings one after another, then the same per-pixel solve.
    std::vector<std::vector<float>> smoothed(9, std::vector<float>(kW * kH));
    for (int k = 0; k < 9; ++k) {
        std::vector<float> moment(kW * kH);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                const float fx = float(x), fy = float(y), d = scene.sparse.row(y)[x];
                const float m[9] = {1, fx, fy, fx * fx, fy * fy, fy * fx, d, fx * d, fy * d};
                moment[y * kW + x] = m[k];
            }
        // A fresh smoother for each moment keeps state from carrying over between the nine runs.
        HardwareFriendlyBilateralSolver smoother;
        smoother.filter(moment.data(), scene.confidence, scene.guide, smoothed[k].data());
    }
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            float f[9];
            for (int k = 0; k < 9; ++k) f[k] = smoothed[k][y * kW + x];
            const float value = Solver::planeDepth(float(x), float(y), f);
            // Equality is exact: spreading the work over threads must not change a single result.
            // Values that are not positive become 0.
            ASSERT_EQ(out.row(y)[x], value > 0.0f ? value : 0.0f);
        }
}

TEST(PlanarBilateralSolverTest, NoConfidenceGivesZeros) {
    TiltedPlane scene;
    // Only the weights are cleared; the sparse depths stay, so the zeros expected below show that
    // a depth without confidence does not leak through.
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) scene.confidence.row(y)[x] = 0.0f;
    Solver solver;
    FloatImage out;
    solver.solve(scene.sparse, scene.confidence, scene.guide, out);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) ASSERT_EQ(out.row(y)[x], 0.0f);
}

}  // namespace
}  // namespace norvik
