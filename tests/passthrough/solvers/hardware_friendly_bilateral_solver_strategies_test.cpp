/*
 * Checks how the solver treats close depth and successive frames, on 33 x 22 images small enough
 * to work out grid cells by hand. Synthetic depth, confidence and guide images go through solve,
 * and the tests then read the output image or the labels and columns that solve leaves in the
 * solver. The temporal tests depend on state kept from one solve to the next, so the order of
 * calls on one solver object matters, and a second solver set to TemporalNone supplies the
 * unblended values for comparison.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "passthrough/solvers/hardware_friendly_bilateral_solver.h"

namespace norvik {
namespace {

using Solver = HardwareFriendlyBilateralSolver;
using FloatImage = Solver::FloatImage;
using GuideImage = Solver::GuideImage;

// With sigmaSpatial 2 this size gives a grid of 17 x 12 columns, so pixel (column, row) falls in
// cell (column / 2, row / 2) rounded down, which the expected cells below rely on.
constexpr int kW = 33, kH = 22;

FloatImage filled(float v) {
    FloatImage image;
    image.allocate(kW, kH);
    for (int r = 0; r < kH; ++r)
        for (int c = 0; c < kW; ++c) image.row(r)[c] = v;
    return image;
}

GuideImage flatGuide(uint8_t g) {
    GuideImage image;
    image.allocate(kW, kH);
    for (int r = 0; r < kH; ++r)
        for (int c = 0; c < kW; ++c) image.row(r)[c] = g;
    return image;
}

// A hand at 300 mm in front of a wall at 2000 mm of nearly the same grey level.
struct HandScene {
    FloatImage sparse = filled(0.0f), confidence = filled(0.0f);
    GuideImage guide = flatGuide(100);
    HandScene() {
        for (int r = 0; r < kH; ++r)
            for (int c = 0; c < kW; ++c) {
                // Measurements form a checkerboard. Row 11 with an even column is an odd sum, so
                // the pixels checked at columns 4, 14 and 28 have no depth of their own and get it
                // through the grid.
                if ((r + c) % 2) continue;
                sparse.row(r)[c] = c < 16 ? 300.0f : 2000.0f;
                confidence.row(r)[c] = 1.0f;
                // Greys of 100 to 102 share one intensity layer: with sigmaIntensity 9 both ends
                // divide to 11 and a fraction. The guide therefore cannot separate hand from wall,
                // and only the depths can.
                guide.row(r)[c] = static_cast<uint8_t>(100 + c % 3);
            }
    }
};

TEST(SolverStrategiesTest, TemporalWeightRamp) {
    Solver solver;
    struct Step {
        bool reusable;
        float weight;
        bool active;
    };
    // One solver runs through all the steps because the weight depends on the calls before. The
    // first reusable frame after a reset blends at 0.4, each further one adds 0.1 up to the cap of
    // 0.8, and one frame that is not reusable restores 0.4 and turns blending off.
    const Step steps[] = {{false, 0.4f, false}, {true, 0.4f, true},   {true, 0.5f, true},
                          {true, 0.6f, true},   {true, 0.7f, true},   {true, 0.8f, true},
                          {true, 0.8f, true},   {false, 0.4f, false}, {true, 0.4f, true},
                          {false, 0.4f, false}, {false, 0.4f, false}};
    for (const Step& s : steps) {
        solver.setTemporalReuse(s.reusable);
        EXPECT_NEAR(solver.temporalWeight, s.weight, 1e-6f);
        EXPECT_EQ(solver.temporalBlendActive, s.active);
    }
}

TEST(SolverStrategiesTest, LabelsPreferCloseAndSkipMissingDepth) {
    Solver solver;
    solver.sigmaSpatial = 2.0f;
    solver.iterations = 0;
    solver.betterCloseDepthStrategy = Solver::CloseDepthLabelCells;
    FloatImage sparse = filled(0.0f), confidence = filled(1.0f);
    // Grey 0 puts every pixel exactly on layer 0, so the corners on layer 1 get weight 0 but still
    // exist.
    const GuideImage guide = flatGuide(0);
    sparse.row(0)[0] = 2000.0f;  // far, then close in the same cell
    sparse.row(0)[1] = 300.0f;
    sparse.row(10)[10] = 400.0f;  // exactly the threshold: close
    // Infinity counts as a far measurement and gives label 2, while the NaN below leaves its cell
    // at 0, just as a zero depth does.
    sparse.row(10)[20] = std::numeric_limits<float>::infinity();
    sparse.row(20)[30] = std::numeric_limits<float>::quiet_NaN();
    FloatImage out;
    solver.solve(sparse, confidence, guide, out);
    const auto& labels = solver.closeLabels();
    const int gw = static_cast<int>(solver.gridWidth);
    // Looks at layer 0 only. The pixel in row 10, column 20 is found at x = 10, y = 5.
    auto label = [&](int x, int y) { return labels[static_cast<std::size_t>(x + gw * y)]; };
    EXPECT_EQ(label(0, 0), 1u);
    EXPECT_EQ(label(5, 5), 1u);
    EXPECT_EQ(label(10, 5), 2u);
    EXPECT_EQ(label(15, 10), 0u);
    const int slab = gw * static_cast<int>(solver.gridHeight);
    // This is the corner of pixel (10, 10) diagonally opposite to cell (5, 5, 0), one step along
    // x, y and z, with weight 0 on all three counts.
    EXPECT_EQ(labels[static_cast<std::size_t>(6 + gw * 6 + slab)], 1u);
    int labelled = 0;
    for (uint32_t l : labels) labelled += l != 0u;
    // Every existing corner is labelled, also those of weight 0: three groups of eight cells.
    EXPECT_EQ(labelled, 24);
}

TEST(SolverStrategiesTest, ColumnsAtHalfACellDiagonalAreNotMarked) {
    Solver solver;
    solver.sigmaSpatial = 2.0f;
    solver.iterations = 0;
    solver.betterCloseDepthStrategy = Solver::CloseDepthMarkColumns;
    FloatImage sparse = filled(0.0f), confidence = filled(1.0f);
    // At 3 / 2 = 1.5 cells along both axes the pixel is equally far, about 0.71 cell, from the
    // four columns around it, and none of them may be marked.
    sparse.row(3)[3] = 300.0f;  // fx = fy = 0.5
    FloatImage out;
    solver.solve(sparse, confidence, flatGuide(50), out);
    for (uint32_t m : solver.closeColumns()) EXPECT_EQ(m, 0u);
    sparse.row(4)[4] = 300.0f;  // exactly on column (2, 2)
    solver.solve(sparse, confidence, flatGuide(50), out);
    const int gw = static_cast<int>(solver.gridWidth);
    int marked = 0;
    for (uint32_t m : solver.closeColumns()) marked += m != 0u;
    // The pixel at (3, 3) is still close in this second frame, so a count of one also shows that
    // it still marks nothing.
    EXPECT_EQ(marked, 1);
    EXPECT_EQ(solver.closeColumns()[static_cast<std::size_t>(2 + 2 * gw)], 1u);
}

TEST(SolverStrategiesTest, MarkColumnsWithoutCloseDepthEqualsThePlainSolver) {
    HandScene scene;
    // Moves the hand to 1300 mm and the wall to 3000 mm, both beyond the 400 mm threshold. Zeros
    // stay zero, since adding to them would turn missing pixels into measurements.
    for (int r = 0; r < kH; ++r)
        for (int c = 0; c < kW; ++c)
            if (scene.sparse.row(r)[c] > 0.0f) scene.sparse.row(r)[c] += 1000.0f;
    Solver plain, marked;
    plain.iterations = marked.iterations = 30;
    marked.betterCloseDepthStrategy = Solver::CloseDepthMarkColumns;
    FloatImage a, b;
    plain.solve(scene.sparse, scene.confidence, scene.guide, a);
    marked.solve(scene.sparse, scene.confidence, scene.guide, b);
    for (int r = 0; r < kH; ++r)
        for (int c = 0; c < kW; ++c) ASSERT_EQ(a.row(r)[c], b.row(r)[c]) << r << "," << c;
}

TEST(SolverStrategiesTest, CloseDepthKeepsTheHandApartFromTheWall) {
    HandScene scene;
    // The plain solver smears the wall into the hand; both strategies keep the hand near 300 mm.
    Solver plain;
    plain.iterations = 100;
    FloatImage smeared;
    plain.solve(scene.sparse, scene.confidence, scene.guide, smeared);
    // Column 14 is two pixels inside the hand, whose last column is 15, so the wall's pull shows
    // here first.
    EXPECT_GT(smeared.row(11)[14], 500.0f);
    for (auto strategy : {Solver::CloseDepthLabelCells, Solver::CloseDepthMarkColumns}) {
        Solver solver;
        solver.iterations = 100;
        // Cells of 2 pixels put the edge at column 16 exactly on grid column 8.
        solver.sigmaSpatial = 2.0f;
        solver.betterCloseDepthStrategy = strategy;
        FloatImage out;
        solver.solve(scene.sparse, scene.confidence, scene.guide, out);
        EXPECT_NEAR(out.row(11)[4], 300.0f, 5.0f) << strategy;
        EXPECT_NEAR(out.row(11)[28], 2000.0f, 20.0f) << strategy;
    }
}

TEST(SolverStrategiesTest, AlwaysBlendStartsFromTheFirstSolution) {
    HandScene scene;
    for (auto strategy : {Solver::TemporalAlwaysBlend, Solver::TemporalAlwaysBlendToo}) {
        Solver none, blending;
        none.iterations = blending.iterations = 20;
        none.temporalConsistentStrategy = Solver::TemporalNone;
        blending.temporalConsistentStrategy = strategy;
        FloatImage a, b;
        none.solve(scene.sparse, scene.confidence, scene.guide, a);
        blending.solve(scene.sparse, scene.confidence, scene.guide, b);
        for (int r = 0; r < kH; ++r)
            for (int c = 0; c < kW; ++c) ASSERT_EQ(a.row(r)[c], b.row(r)[c]);
        const float first = b.row(11)[28];
        // A second, different frame is blended 0.4 : 0.6 with the first solution.
        FloatImage farther = scene.sparse;
        for (int r = 0; r < kH; ++r)
            for (int c = 0; c < kW; ++c) farther.row(r)[c] *= 2.0f;
        // The unblended solver gives the new frame's own solution, which the blend is measured
        // against. If the first solution were 2000 and this one 4000, the blend would be 800 +
        // 2400 = 3200.
        none.solve(farther, scene.confidence, scene.guide, a);
        blending.solve(farther, scene.confidence, scene.guide, b);
        EXPECT_NEAR(b.row(11)[28], 0.4f * first + 0.6f * a.row(11)[28], 0.1f);
    }
}

TEST(SolverStrategiesTest, BlendWhileStillBlendsOnlyReusableFrames) {
    HandScene scene;
    Solver solver, reference;
    solver.iterations = reference.iterations = 20;
    reference.temporalConsistentStrategy = Solver::TemporalNone;
    FloatImage out, expected;
    solver.solve(scene.sparse, scene.confidence, scene.guide, out);
    FloatImage farther = scene.sparse;
    for (int r = 0; r < kH; ++r)
        for (int c = 0; c < kW; ++c) farther.row(r)[c] *= 2.0f;
    solver.setTemporalReuse(false);
    solver.solve(farther, scene.confidence, scene.guide, out);
    reference.solve(farther, scene.confidence, scene.guide, expected);
    EXPECT_EQ(out.row(11)[28], expected.row(11)[28]);
    // A frame that was not blended still becomes the history for the next one.
    const float previous = out.row(11)[28];
    solver.setTemporalReuse(true);
    solver.solve(scene.sparse, scene.confidence, scene.guide, out);
    reference.solve(scene.sparse, scene.confidence, scene.guide, expected);
    // With about 4000 as the previous value and 2000 as the new one this expects about 2800. Had
    // the history stayed at the very first frame, the result would be about 2000 instead.
    EXPECT_NEAR(out.row(11)[28], 0.4f * previous + 0.6f * expected.row(11)[28], 0.1f);
}

}  // namespace
}  // namespace norvik
