/*
 * Checks the solver's grid, splat weights, solution and reuse against values worked out
 * independently or taken from a fresh solver. Each test sets the public options, calls solve or
 * filter on a synthetic scene, and then reads the output image or the grid the call left behind.
 * The grid sizes and corners belong to the image solved last, so solve has to come before they are
 * read. The strongest check assembles the same linear system in double precision, solves it
 * directly and compares the sliced depths, while the reuse tests demand exact equality, because a
 * solver with a past must compute just what a new one does.
 */
#include "passthrough/solvers/hardware_friendly_bilateral_solver.h"

#include <cmath>
#include <vector>

#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>
#include <gtest/gtest.h>

#include "passthrough/frontend/depth_from_stereo_options.h"

namespace norvik {
namespace {

using Solver = HardwareFriendlyBilateralSolver;
using FloatImage = Solver::FloatImage;
using GuideImage = Solver::GuideImage;

// A small scene: a bright square on a darker ramp, depth 800 mm on the square and a slanted
// 1500..1900 mm background, measured on every third pixel with varying confidence.
struct Scene {
    FloatImage sparse, confidence;
    GuideImage guide;
    Scene(int w = 33, int h = 22) {
        sparse.allocate(w, h);
        confidence.allocate(w, h);
        guide.allocate(w, h);
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) {
                const bool square = c >= 10 && c < 22 && r >= 6 && r < 16;
                // At 33 x 22 the ramp ends at 40 + 96 + 21 = 157, well below the square's 200 to
                // 204, so the guide separates the two. In the 240 x 240 and 640 x 480 scenes the
                // ramp passes 255 and the cast wraps it round modulo 256.
                guide.row(r)[c] = static_cast<uint8_t>(square ? 200 + (c % 5) : 40 + 3 * c + r);
                // For a width divisible by 3, such as 33, this picks whole columns 0, 3, 6 and so
                // on. For a width of 20 the measured columns shift from row to row.
                const bool measured = (r * w + c) % 3 == 0;
                sparse.row(r)[c] = measured ? (square ? 800.0f : 1500.0f + 12.0f * c) : 0.0f;
                confidence.row(r)[c] = measured ? 0.5f + 0.5f * ((r + c) % 2) : 0.0f;
            }
    }
};

FloatImage filled(int w, int h, float v) {
    FloatImage image;
    image.allocate(w, h);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) image.row(r)[c] = v;
    return image;
}

TEST(HardwareFriendlyBilateralSolverTest, GridSizesFollowTheImageAndSigmas) {
    struct Case {
        int w, h;
        float sigmaSpatial, sigmaIntensity;
        float gw, gh, gd;
    };
    // Each size is the extent divided by its sigma, rounded down, plus one. 33 / 11 is exactly 3
    // and gives 4, 240 / 11 = 21.8 gives 22, and 255 / 9 = 28.3 gives 29 layers. A sigmaIntensity
    // above 255 leaves a single layer.
    const Case cases[] = {
        {240, 240, 11.0f, 9.0f, 22, 22, 29}, {640, 480, 11.0f, 9.0f, 59, 44, 29},
        {33, 22, 11.0f, 9.0f, 4, 3, 29},     {33, 22, 11.0f, 300.0f, 4, 3, 1},
        {33, 22, 2.0f, 9.0f, 17, 12, 29},
    };
    for (const Case& k : cases) {
        Solver solver;
        solver.sigmaSpatial = k.sigmaSpatial;
        solver.sigmaIntensity = k.sigmaIntensity;
        solver.iterations = 2;
        Scene scene(k.w, k.h);
        FloatImage out;
        solver.solve(scene.sparse, scene.confidence, scene.guide, out);
        EXPECT_EQ(solver.gridWidth, k.gw) << k.w;
        EXPECT_EQ(solver.gridHeight, k.gh) << k.h;
        EXPECT_EQ(solver.gridDepth, k.gd) << k.sigmaIntensity;
        EXPECT_EQ(solver.cellCount, static_cast<int32_t>(k.gw * k.gh * k.gd));
        EXPECT_EQ(out.width, k.w);
        EXPECT_EQ(out.height, k.h);
    }
}

TEST(HardwareFriendlyBilateralSolverTest, SplatWeightsSumToOneAndStayInsideTheGrid) {
    Solver solver;
    solver.iterations = 0;
    Scene scene(240, 240);
    FloatImage out;
    // Called for its side effect: corners needs the grid sizes, and countGrid the pixel counts, of
    // a 240 x 240 image.
    solver.solve(scene.sparse, scene.confidence, scene.guide, out);
    Solver::Corner cs[8];
    // Row, column and grey. The samples include the first and last cells, where an axis can have
    // no further neighbour to share the weight with.
    const int pixels[][3] = {{0, 0, 0}, {239, 239, 255}, {5, 235, 100}, {120, 17, 255}, {238, 238, 254}};
    for (const auto& p : pixels) {
        // Only the first n entries belong to this pixel; later ones may be left over from the
        // pixel before.
        const int n = solver.corners(p[0], p[1], static_cast<uint8_t>(p[2]), cs);
        float sum = 0.0f;
        for (int k = 0; k < n; ++k) {
            sum += cs[k].weight;
            EXPECT_GE(cs[k].cell, 0);
            EXPECT_LT(cs[k].cell, solver.cellCount);
        }
        EXPECT_NEAR(sum, 1.0f, 1e-6f);
    }
    // Column 235 and grey 255 lie in the last cell along x and z: two corners along y only.
    EXPECT_EQ(solver.corners(5, 235, 255, cs), 2);
    // Here no axis has a neighbour. Although 239 / 11 = 21.7 is well past cell 21, that cell takes
    // the whole weight, so the sum of one holds at the far border too.
    EXPECT_EQ(solver.corners(239, 239, 255, cs), 1);
    EXPECT_EQ(cs[0].weight, 1.0f);
    EXPECT_EQ(cs[0].cell, solver.cellCount - 1);
    // The counts of all pixels add up to the pixel count.
    double total = 0;
    for (float v : solver.countGrid()) total += v;
    EXPECT_NEAR(total, 240.0 * 240.0, 0.5);
}

TEST(HardwareFriendlyBilateralSolverTest, ConstantDepthIsReproduced) {
    Scene scene;
    const FloatImage sparse = filled(33, 22, 1234.0f), everywhere = filled(33, 22, 1.0f);
    // Without iterations only cells holding data carry the depth; with them it spreads to all.
    for (int iterations : {0, 300}) {
        Solver solver;
        solver.iterations = iterations;
        FloatImage out;
        // The depth is present at every pixel, so confidence alone decides what counts as data:
        // all pixels in the run without iterations, every third one in the other.
        solver.solve(sparse, iterations == 0 ? everywhere : scene.confidence, scene.guide, out);
        for (int r = 0; r < 22; ++r)
            for (int c = 0; c < 33; ++c) ASSERT_NEAR(out.row(r)[c], 1234.0f, 0.5f) << iterations;
    }
}

TEST(HardwareFriendlyBilateralSolverTest, NoConfidenceGivesZeroOrTheSparseDepthInsideTheBorder) {
    Scene scene;
    const FloatImage none = filled(33, 22, 0.0f);
    for (bool leak : {false, true}) {
        Solver solver;
        solver.iterations = 20;
        solver.preventBackgroundLeak = leak;
        FloatImage out;
        solver.solve(scene.sparse, none, scene.guide, out);
        for (int r = 0; r < 22; ++r)
            for (int c = 0; c < 33; ++c) {
                // The border is not symmetric: three rows and columns at the top and left, but two
                // at the bottom and right, so of 22 rows only 0 to 2 and 20 to 21 stay zero.
                // Inside it the sparse depth must come through exactly, zeros of unmeasured pixels
                // included.
                const bool inside = r >= 3 && r <= 19 && c >= 3 && c <= 30;
                const float expected = leak && inside ? scene.sparse.row(r)[c] : 0.0f;
                ASSERT_EQ(out.row(r)[c], expected) << r << "," << c << " leak " << leak;
            }
    }
}

// The grid system assembled directly and solved by a sparse Cholesky factorisation; its slice
// must match the solver's heavy-ball iterations once they have converged.
TEST(HardwareFriendlyBilateralSolverTest, MatchesADirectSolveOfTheGridSystem) {
    Scene scene;
    Solver solver;
    // The direct solution is the limit of the iterations, so the count must be high enough for the
    // remaining error to fall below the tolerance at the end.
    solver.iterations = 3000;
    FloatImage out;
    solver.solve(scene.sparse, scene.confidence, scene.guide, out);

    const int gw = static_cast<int>(solver.gridWidth), gh = static_cast<int>(solver.gridHeight),
              gd = static_cast<int>(solver.gridDepth);
    const int cells = gw * gh * gd;
    std::vector<double> count(cells, 0.0), weight(cells, 0.0), data(cells, 0.0);
    Solver::Corner cs[8];
    for (int r = 0; r < 22; ++r)
        for (int c = 0; c < 33; ++c) {
            // The splat uses the solver's own corners, so this test covers the system and its
            // solution but takes the weights as given.
            const int n = solver.corners(r, c, scene.guide.row(r)[c], cs);
            for (int k = 0; k < n; ++k) {
                count[cs[k].cell] += cs[k].weight;
                weight[cs[k].cell] += cs[k].weight * scene.confidence.row(r)[c];
                data[cs[k].cell] += cs[k].weight * scene.confidence.row(r)[c] * scene.sparse.row(r)[c];
            }
        }
    std::vector<Eigen::Triplet<double>> blurEntries;
    for (int z = 0; z < gd; ++z)
        for (int y = 0; y < gh; ++y)
            for (int x = 0; x < gw; ++x) {
                // Must match the cell numbers that corners returns, x running fastest, then y,
                // then z, because the data vectors are filled by those numbers. Neighbours
                // therefore lie 1, gw and gw * gh apart.
                const int i = x + gw * (y + gh * z);
                // The blur weighs a cell 2 and each neighbour 1. Neighbours beyond the grid are
                // dropped, not mirrored, so row sums run from 8 for an interior cell down to 5 at
                // a corner.
                blurEntries.emplace_back(i, i, 2.0);
                if (x > 0) blurEntries.emplace_back(i, i - 1, 1.0);
                if (x < gw - 1) blurEntries.emplace_back(i, i + 1, 1.0);
                if (y > 0) blurEntries.emplace_back(i, i - gw, 1.0);
                if (y < gh - 1) blurEntries.emplace_back(i, i + gw, 1.0);
                if (z > 0) blurEntries.emplace_back(i, i - gw * gh, 1.0);
                if (z < gd - 1) blurEntries.emplace_back(i, i + gw * gh, 1.0);
            }
    Eigen::SparseMatrix<double> blur(cells, cells);
    blur.setFromTriplets(blurEntries.begin(), blurEntries.end());
    Eigen::VectorXd ones = Eigen::VectorXd::Ones(cells), countV(cells), b(cells);
    for (int i = 0; i < cells; ++i) countV[i] = count[i], b[i] = data[i];
    const Eigen::VectorXd blurOnes = blur * ones;
    Eigen::VectorXd n(cells);
    // Scales the blur so that its row sums come close to the pixel counts, in a single pass. The
    // small constants keep n above zero in cells no pixel reached: an empty interior cell gets
    // about sqrt(1e-5 / 8) = 0.0011. With n = 0 its row would vanish and the matrix would be
    // singular.
    for (int i = 0; i < cells; ++i) n[i] = std::sqrt((countV[i] + 1e-5) / (blurOnes[i] + 1e-5));
    const Eigen::VectorXd blurN = blur * n;
    Eigen::SparseMatrix<double> a(cells, cells);
    std::vector<Eigen::Triplet<double>> aEntries;
    // The factor 2 here and in the diagonal below is the same smoothness weight, so the two must
    // change together.
    for (int k = 0; k < blur.outerSize(); ++k)
        for (Eigen::SparseMatrix<double>::InnerIterator it(blur, k); it; ++it)
            aEntries.emplace_back(it.row(), it.col(), -2.0 * n[it.row()] * it.value() * n[it.col()]);
    // setFromTriplets adds entries with the same position, so this joins the diagonal term from
    // the loop above. For an interior cell with n = 1 all round, the diagonal is 16 - 4 = 12 plus
    // its confidence weight, against six neighbours of -2. The smoothness part of each row thus
    // sums to zero, and a constant depth costs nothing.
    for (int i = 0; i < cells; ++i) aEntries.emplace_back(i, i, weight[i] + 2.0 * n[i] * blurN[i]);
    a.setFromTriplets(aEntries.begin(), aEntries.end());
    Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>> ldlt(a);
    ASSERT_EQ(ldlt.info(), Eigen::Success);
    const Eigen::VectorXd y = ldlt.solve(b);

    double worst = 0;
    for (int r = 0; r < 22; ++r)
        for (int c = 0; c < 33; ++c) {
            const int k = solver.corners(r, c, scene.guide.row(r)[c], cs);
            double s = 0, w = 0;
            for (int j = 0; j < k; ++j) {
                // Corners are weighted by their pixel count as well, so cells that hardly any
                // pixel supports have little say. The sum w cannot be zero, since this pixel
                // itself was counted in its corners.
                s += cs[j].weight * y[cs[j].cell] * count[cs[j].cell];
                w += cs[j].weight * count[cs[j].cell];
            }
            const double expected = std::max(0.0, s / w);
            // The error is relative: at a depth of 1500 mm the limit of 1e-3 allows 1.5 mm.
            worst = std::max(worst, std::abs(out.row(r)[c] - expected) / expected);
        }
    EXPECT_LT(worst, 1e-3);
}

TEST(HardwareFriendlyBilateralSolverTest, FixedVoxelsKeepTheirInitialGuess) {
    // With every measured cell fixed the solution there equals the plain weighted mean, so a
    // single measured pixel of confidence 1 alone in its corner cell gives its depth back.
    Scene scene;
    FloatImage sparse = filled(33, 22, 0.0f), confidence = filled(33, 22, 0.0f);
    // Row 0, column 0 lies exactly on a grid column, so every cell this pixel gives weight to
    // holds no depth but 900, and the weighted mean there is 900 whatever the grey level.
    sparse.row(0)[0] = 900.0f;
    confidence.row(0)[0] = 1.0f;
    sparse.row(21)[32] = 1700.0f;
    confidence.row(21)[32] = 0.003f;  // below the fixing threshold
    for (bool fix : {true, false}) {
        Solver solver;
        solver.fixKnownVoxels = fix;
        solver.iterations = 50;
        FloatImage out;
        solver.solve(sparse, confidence, scene.guide, out);
        // Must hold in both runs: with fixing on, the confidence is too low to pin these cells, so
        // smoothing still moves them.
        EXPECT_NE(out.row(21)[32], 1700.0f);
        if (fix)
            EXPECT_FLOAT_EQ(out.row(0)[0], 900.0f);
        else
            EXPECT_NE(out.row(0)[0], 900.0f);
    }
}

TEST(HardwareFriendlyBilateralSolverTest, AnotherImageSizeRebuildsTheGrid) {
    // A larger grid, and the same grid turned round: as many cells and ghost cells, in other places.
    struct Sizes {
        int w0, h0, w1, h1;
        float gridWidth, gridHeight;
    };
    // The second pair goes from 5 x 3 to 3 x 5 columns. A rebuild decided by the number of cells
    // alone would miss it and keep stepping 5 cells per row where 3 are needed.
    for (const Sizes& s : {Sizes{33, 22, 45, 30, 5.0f, 3.0f}, Sizes{45, 30, 30, 45, 3.0f, 5.0f}}) {
        Solver solver;
        solver.iterations = 10;
        Scene first(s.w0, s.h0), second(s.w1, s.h1);
        FloatImage out;
        solver.solve(first.sparse, first.confidence, first.guide, out);
        solver.solve(second.sparse, second.confidence, second.guide, out);
        EXPECT_EQ(solver.gridWidth, s.gridWidth);
        EXPECT_EQ(solver.gridHeight, s.gridHeight);
        EXPECT_EQ(out.width, s.w1);
        // Has never seen the first image, so an exact match shows that neither the old grid nor
        // the old solution reaches the second result.
        Solver fresh;
        fresh.iterations = 10;
        FloatImage expected;
        fresh.solve(second.sparse, second.confidence, second.guide, expected);
        for (int r = 0; r < s.h1; ++r)
            for (int c = 0; c < s.w1; ++c)
                ASSERT_EQ(out.row(r)[c], expected.row(r)[c]) << s.w1 << " x " << s.h1;
    }
}

TEST(HardwareFriendlyBilateralSolverTest, FilterSlicesPerPixelTargets) {
    Scene scene;
    std::vector<float> targets(33 * 22), out(33 * 22);
    // The flat arrays are row-major without padding, so index i is row i / 33, column i % 33.
    for (int i = 0; i < 33 * 22; ++i) targets[i] = scene.sparse.row(i / 33)[i % 33];
    Solver viaFilter, viaSolve;
    viaFilter.iterations = viaSolve.iterations = 40;
    // With blending off on both sides, the results can differ only by the path taken through
    // filter or solve.
    viaFilter.temporalConsistentStrategy = viaSolve.temporalConsistentStrategy = Solver::TemporalNone;
    viaFilter.filter(targets.data(), scene.confidence, scene.guide, out.data());
    FloatImage solved;
    viaSolve.solve(scene.sparse, scene.confidence, scene.guide, solved);
    // The filter's values are raised to at least 0 before the comparison, because filter may
    // return negative ones where solve gives 0.
    for (int i = 0; i < 33 * 22; ++i) ASSERT_EQ(std::max(0.0f, out[i]), solved.row(i / 33)[i % 33]);
}

// One solver used for a filter call, or solving once before its close-depth strategy is set,
// solves as a fresh one would: neither the filter's per-pixel targets (of another size here)
// nor grids sized without the strategy's labels carry over.
TEST(HardwareFriendlyBilateralSolverTest, EarlierCallsAndLaterSettingsLeaveNothingBehind) {
    const Scene small(20, 12), scene;
    std::vector<float> targets(20 * 12, 700.0f), filtered(20 * 12);
    for (const Solver::BetterCloseDepthStrategy strategy :
         {Solver::CloseDepthNone, Solver::CloseDepthLabelCells, Solver::CloseDepthMarkColumns}) {
        Solver reused, fresh;
        reused.iterations = fresh.iterations = 20;
        fresh.betterCloseDepthStrategy = strategy;
        FloatImage out, expected;
        // Leaves 240 per-pixel targets and a 2 x 2 column grid behind, against the 726 pixels and
        // 4 x 3 columns of the solves that follow.
        reused.filter(targets.data(), small.confidence, small.guide, filtered.data());
        reused.solve(scene.sparse, scene.confidence, scene.guide, out);
        // The strategy changes only after a solve has sized the grids without it, so the next call
        // has to notice the new setting by itself. In the CloseDepthNone round nothing changes,
        // and only leftovers of the filter call could show.
        reused.betterCloseDepthStrategy = strategy;
        reused.solve(scene.sparse, scene.confidence, scene.guide, out);
        fresh.solve(scene.sparse, scene.confidence, scene.guide, expected);
        // Solving again overwrites the first result, so both compared images come from a second
        // solve of the same scene.
        fresh.solve(scene.sparse, scene.confidence, scene.guide, expected);
        for (int r = 0; r < 22; ++r)
            for (int c = 0; c < 33; ++c) ASSERT_EQ(out.row(r)[c], expected.row(r)[c]) << strategy;
    }
}

}  // namespace
}  // namespace norvik
