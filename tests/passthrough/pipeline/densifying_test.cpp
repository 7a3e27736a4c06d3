/*
 * Tests the step that turns sparse depth and confidence into a dense image, and the filters that
 * follow it. Side writes a guide into its own input and the sparse data into the pipeline state;
 * densify then reads both and fills the output. The solver tests repeat the same steps by hand
 * with a second solver and demand equal floats. Erosion, edge refinement and controller depth are
 * called directly on small images with known reach. The last test runs the whole default pipeline
 * on rendered scenes.
 */
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/ximgproc/edge_filter.hpp>

#include "passthrough/pipeline/depth_from_stereo.h"
#include "passthrough/pipeline/depth_pipeline_state.h"
#include "../rendered_stereo.h"

namespace norvik {
namespace {

using O = DepthFromStereoOptions;

DepthImage filled(int w, int h, float v) {
    DepthImage image;
    image.allocate(w, h);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) image.row(r)[c] = v;
    return image;
}

// Wraps the image's memory without copying, so what OpenCV writes into the Mat lands in the image,
// which must outlive it. The filters below rely on this to change the expected depth in place.
cv::Mat matOf(const DepthImage& image) {
    return cv::Mat(image.height, image.width, CV_32FC1, const_cast<uint8_t*>(image.pixels.data),
                   static_cast<size_t>(image.stride));
}

// A guide with an edge and sparse depth on every third pixel.
struct Side {
    GrayCameraImage guide;
    DepthRunInput input;
    DepthRunOutput output;
    DepthImage out;
    kv::Affine3x4 pose;
    // Overwrites the state's sparse depth and confidence, so a test must build its Side before it
    // edits single pixels. The records point at members of this object, which therefore must not
    // move.
    explicit Side(DepthPipelineState& state, int w = 33, int h = 22) {
        guide.allocate(w, h);
        state.leftSparseDepth = filled(w, h, 0.0f);
        state.leftConfidence = filled(w, h, 0.0f);
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) {
                // For width 33 the edge lies between columns 15 and 16; row 0 goes from 60 to 190,
                // and row 21 from 81 to 169.
                guide.row(r)[c] = static_cast<uint8_t>(c < w / 2 ? 60 + r : 190 - r);
                // As 33 is a multiple of 3, the known pixels fall in columns 0, 3, 6 and so on in
                // each row.
                if ((r * w + c) % 3) continue;
                state.leftSparseDepth.row(r)[c] = c < w / 2 ? 700.0f + 5.0f * r : 1800.0f;
                state.leftConfidence.row(r)[c] = 1.0f;
            }
        pose.setIdentity();
        input.leftImage = &guide;
        input.pose = &pose;
        input.timestamp = 1.0;
        output.leftDepth = &out;
    }
};

TEST(DensifyingTest, FastBilateralFillsOnlyPixelsWithoutConfidence) {
    O o;
    o.postprocessingFilter = O::FilterFastBilateral;
    DepthPipelineState state(nullptr, o);
    Side side(state);
    // This pixel has index 4 * 33 + 5 = 137, no multiple of 3, so Side left it empty.
    state.leftConfidence.row(4)[5] = 1e-6f;  // tiny but not zero: keeps its sparse 0
    state.leftSparseDepth.row(4)[5] = 0.0f;
    state.densify(side.input, side.output, true);

    cv::Mat guide(side.guide.height, side.guide.width, CV_8UC1, side.guide.pixels.data,
                  static_cast<size_t>(side.guide.stride));
    cv::Mat reference;
    // The parameters must equal those densify uses, since the comparison below allows no
    // tolerance.
    cv::ximgproc::fastBilateralSolverFilter(guide, matOf(state.leftSparseDepth), matOf(state.leftConfidence),
                                            reference, 12, 12, 12, 2.0, 100, 1e-5);
    ASSERT_EQ(side.out.width, 33);
    for (int r = 0; r < 22; ++r)
        for (int c = 0; c < 33; ++c) {
            const float expected = state.leftConfidence.row(r)[c] == 0.0f ? reference.at<float>(r, c)
                                                                          : state.leftSparseDepth.row(r)[c];
            ASSERT_EQ(side.out.row(r)[c], expected) << r << "," << c;
        }
    EXPECT_EQ(side.out.row(4)[5], 0.0f);
}

TEST(DensifyingTest, SolverPathsWithAndWithoutTheBlurredGuide) {
    for (int blur : {0, 1}) {
        O o;
        o.blurGuideImage = blur;
        o.postProcessingStrategy = O::PostProcessingGaussian;
        o.solverOptions.iterations = 30;
        DepthPipelineState state(nullptr, o);
        // The state does not get its solver from the constructor used here; without one densify
        // leaves the output as it was.
        state.leftSolver = std::make_unique<HardwareFriendlyBilateralSolver>(o.solverOptions);
        Side side(state);
        state.densify(side.input, side.output, true);

        HardwareFriendlyBilateralSolver reference(o.solverOptions);
        GrayCameraImage guide = side.guide;
        DepthImage expected;
        if (blur) {
            cv::Mat m(guide.height, guide.width, CV_8UC1, guide.pixels.data,
                      static_cast<size_t>(guide.stride));
            // The Mat lies over the guide's pixels, so the clone serves as the source while the
            // result is written back into the guide.
            cv::GaussianBlur(m.clone(), m, cv::Size(5, 5), 8, 8);
        }
        reference.solve(state.leftSparseDepth, state.leftConfidence, guide, expected);
        // The Gaussian pass over the solver's output belongs to the blurred-guide path; without
        // the blur the raw solver output is expected, although the strategy is set.
        if (blur) {
            cv::Mat e = matOf(expected);
            cv::GaussianBlur(e.clone(), e, cv::Size(5, 5), 8, 8);
        }
        for (int r = 0; r < 22; ++r)
            for (int c = 0; c < 33; ++c) ASSERT_EQ(side.out.row(r)[c], expected.row(r)[c]) << blur;
        // The motion test runs only on the blurred-guide path; the first run has no previous pose.
        EXPECT_EQ(state.speedsMeasured, blur == 1);
        EXPECT_FALSE(state.leftSolver->temporalBlendActive);
    }
}

TEST(DensifyingTest, PlanarSolverOutputIsMedianFilteredOnTheBlurredGuidePath) {
    O o;
    o.postprocessingFilter = O::FilterPlanarBilateral;
    DepthPipelineState state(nullptr, o);
    state.planarSolver = std::make_unique<PlanarBilateralSolver>();
    Side side(state);
    state.densify(side.input, side.output, true);

    GrayCameraImage guide = side.guide;
    cv::Mat m(guide.height, guide.width, CV_8UC1, guide.pixels.data, static_cast<size_t>(guide.stride));
    cv::GaussianBlur(m.clone(), m, cv::Size(5, 5), 8, 8);
    PlanarBilateralSolver reference;
    DepthImage expected;
    reference.solve(state.leftSparseDepth, state.leftConfidence, guide, expected);
    cv::Mat e = matOf(expected);
    // The median is expected although postProcessingStrategy keeps its default 0.
    cv::medianBlur(e.clone(), e, 5);
    for (int r = 0; r < 22; ++r)
        for (int c = 0; c < 33; ++c) ASSERT_EQ(side.out.row(r)[c], expected.row(r)[c]);
}

TEST(DensifyingTest, MissingSolverLeavesTheOutputAlone) {
    O o;
    DepthPipelineState state(nullptr, o);
    Side side(state);
    // A size other than the guide's 33 by 22 makes a mere reallocation of the output visible too.
    side.out = filled(3, 3, 7.0f);
    state.densify(side.input, side.output, true);
    EXPECT_EQ(side.out.width, 3);
    EXPECT_EQ(side.out.row(1)[1], 7.0f);
}

TEST(DensifyingTest, ErosionGrowsHolesAndNearDepthOnly) {
    DepthPipelineState state(nullptr, O());
    DepthImage hole = filled(100, 100, 1000.0f);
    hole.row(50)[50] = 0.0f;
    DepthImage near = filled(100, 100, 1000.0f);
    for (int r = 20; r < 30; ++r)
        for (int c = 20; c < 30; ++c) near.row(r)[c] = 400.0f;
    DepthImage flat = filled(100, 100, 1000.0f);
    state.erodeDepth(hole, &near);
    // The hole reaches 4 columns left and 5 right, so a pixel takes the minimum over columns c - 5
    // to c + 4, and over 7 rows above and below.
    for (int c = 0; c < 100; ++c) EXPECT_EQ(hole.row(50)[c], c >= 46 && c <= 55 ? 0.0f : 1000.0f) << c;
    for (int r = 0; r < 100; ++r) EXPECT_EQ(hole.row(r)[50], r >= 43 && r <= 57 ? 0.0f : 1000.0f) << r;
    EXPECT_EQ(near.row(25)[19], 400.0f);
    // Column 35 looks at columns 30 to 39 and just misses the near block, which ends at 29; column
    // 19 looks at 14 to 23 and meets it.
    EXPECT_EQ(near.row(25)[35], 1000.0f);
    // The second image is optional. A flat image must stay flat up to its borders, so what lies
    // outside may not count as a hole.
    state.erodeDepth(flat, nullptr);
    for (int r = 0; r < 100; ++r)
        for (int c = 0; c < 100; ++c) ASSERT_EQ(flat.row(r)[c], 1000.0f);
}

TEST(DensifyingTest, RefinementTakesTheNearDepthAtSteps) {
    DepthPipelineState state(nullptr, O());
    DepthImage depth = filled(12, 12, 2999.0f);
    for (int r = 0; r < 12; ++r) depth.row(r)[8] = 3100.0f;
    depth.row(5)[5] = 2950.0f;
    // Its window also holds 2999 and 3100, so the 3000 limit alone keeps this pixel from being
    // lowered.
    depth.row(5)[9] = 3001.0f;
    depth.row(0)[0] = 0.0f;
    const DepthImage before = depth;
    state.refineDiscontinuities(depth);
    EXPECT_EQ(depth.row(5)[7], 2950.0f);  // its window spans 2950 to 3100
    EXPECT_EQ(depth.row(5)[9], 3001.0f);  // above 3000: never changed
    EXPECT_EQ(depth.row(9)[9], 2999.0f);  // window columns 7..10 holds 3100: step 101
    // The two outermost rows and columns on each side are left untouched.
    for (int i = 0; i < 12; ++i)
        for (int edge : {0, 1, 10, 11}) {
            ASSERT_EQ(depth.row(edge)[i], before.row(edge)[i]);
            ASSERT_EQ(depth.row(i)[edge], before.row(i)[edge]);
        }
}

TEST(DensifyingTest, DilatedControllerLowersOnlyFartherDepth) {
    DepthPipelineState state(nullptr, O());
    DepthImage depth = filled(20, 20, 1200.0f), controller = filled(20, 20, 0.0f);
    // The block covers rows and columns 8 to 11 and grows by two pixels, corners included, to 6 to
    // 13. Zeros elsewhere in the controller image mean no controller and must not pull the depth
    // down to 0.
    for (int r = 8; r < 12; ++r)
        for (int c = 8; c < 12; ++c) controller.row(r)[c] = 400.0f;
    depth.row(6)[9] = 300.0f;
    depth.row(7)[9] = 0.0f;
    depth.row(9)[13] = std::numeric_limits<float>::quiet_NaN();
    state.addDilatedControllerDepth(depth, controller);
    EXPECT_EQ(depth.row(6)[6], 400.0f);
    EXPECT_EQ(depth.row(13)[13], 400.0f);
    EXPECT_EQ(depth.row(5)[9], 1200.0f);
    EXPECT_EQ(depth.row(14)[9], 1200.0f);
    // 300 is nearer than the controller, 0 is unknown depth and NaN fails comparisons, so these
    // three pixels keep their values inside the grown block.
    EXPECT_EQ(depth.row(6)[9], 300.0f);
    EXPECT_EQ(depth.row(7)[9], 0.0f);
    EXPECT_TRUE(std::isnan(depth.row(9)[13]));
}

// The default configuration (block matching, small-region cleaning, grid solver) on the rendered
// scenes: every pixel of the rectangle all methods cover gets depth, and few are more than a pixel
// of disparity off the ground truth.
TEST(DensifyingTest, DefaultConfigurationDeliversDenseDepthOnRenderedScenes) {
    const int width = 320, height = 240;
    const float focal = 200.0f, baselineMm = 64.0f;
    // Covers columns 119 to 312 and rows 7 to 232: the 112 columns on the left where a stock
    // matcher gives no result are left out, with a border of 7 pixels all round.
    const cv::Rect scored(112 + 7, 7, width - 112 - 14, height - 14);
    int64_t known = 0, bad = 0, withDepth = 0, inRegion = 0;
    for (const testing::NamedScene& scene : testing::standardScenes(width, height)) {
        const testing::RenderedStereoPair pair = testing::renderStereoPair(width, height, scene.planes);
        // A new pipeline for each scene keeps the state of one scene out of the next.
        DepthFromStereo pipeline{O()};
        DepthPipelineState& s = *pipeline.state;
        s.baselineMm = baselineMm;
        GrayCameraImage left, right;
        for (auto [image, mat] :
             {std::pair<GrayCameraImage*, const cv::Mat*>{&left, &pair.left}, {&right, &pair.right}}) {
            image->allocate(width, height);
            for (int r = 0; r < height; ++r) std::memcpy(image->row(r), mat->ptr(r), width);
            image->info.intrinsics =
                VL::Intrinsics(width, height, focal, focal, width / 2.0f, height / 2.0f, 0, 0, 0, 0, 0);
        }
        kv::Affine3x4 pose;
        pose.setIdentity();
        DepthRunInput input;
        input.leftImage = &left;
        input.rightImage = &right;
        input.pose = &pose;
        input.timestamp = 1.0;
        DepthImage depth, unused;
        DepthRunOutput output;
        output.leftDepth = &depth;
        output.rightDepth = &unused;
        ASSERT_EQ(s.run(input, output, nullptr), DepthProduced) << scene.name;
        for (int y = scored.y; y < scored.y + scored.height; ++y)
            for (int x = scored.x; x < scored.x + scored.width; ++x) {
                const float z = depth.row(y)[x], truth = pair.disparity.at<float>(y, x);
                // NaN fails this comparison as well and counts as missing.
                const bool has = z > 0.0f;
                ++inRegion;
                withDepth += has;
                // Pixels without ground truth count towards density but not towards accuracy.
                if (!(truth > 0.0f)) continue;
                ++known;
                // A missing depth is bad, and the || skips the division by a zero depth. With a
                // true disparity of 20, a depth of 600 gives 12800 / 600 = 21.3 and is bad too.
                bad += !has || std::abs(focal * baselineMm / z - truth) > 1.0f;
            }
    }
    EXPECT_EQ(withDepth, inRegion);
    EXPECT_LT(100.0 * bad / known, 8.0);
}

}  // namespace
}  // namespace norvik
