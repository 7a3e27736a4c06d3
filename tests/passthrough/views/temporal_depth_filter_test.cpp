/*
 * These tests drive the temporal filter with small synthetic depth images whose fused depth and
 * weight can be predicted per pixel. Each frame first goes through warp, which moves the fused
 * state to the new pose and fuses the measurement, and then through filter, which rewrites depth
 * and confidence in place. Up to the twentieth run the measurement itself comes out, and from the
 * next run the fused depth does. The averaging rule and the border fill are also tested alone,
 * without camera motion.
 */
#include "passthrough/views/temporal_depth_filter.h"

#include <cmath>

#include <gtest/gtest.h>

namespace norvik {
namespace {

FilterDepthImage filled(int w, int h, float value) {
    FilterDepthImage image;
    image.allocate(w, h);
    for (int r = 0; r < h; ++r) std::fill(image.row(r), image.row(r) + w, value);
    return image;
}

kv::GrayCameraImage cameraImage(int w, int h) {
    kv::GrayCameraImage image;
    image.allocate(w, h);
    // The focal length follows the width: 40 columns give 32 px, on which the one-pixel shift in
    // the motion test depends.
    image.info.intrinsics = VL::Intrinsics(w, h, 0.8f * w, 0.8f * w, w / 2.0f, h / 2.0f, 0, 0, 0, 0, 0);
    return image;
}

kv::Affine3x4 identity() {
    kv::Affine3x4 p;
    p.setIdentity();
    return p;
}

TEST(TemporalDepthFilterTest, StaticMeasurementsRaiseTheWeightAndTheTwentyFirstRunSwitchesTheOutput) {
    const int w = 24, h = 20;
    const kv::GrayCameraImage camera = cameraImage(w, h);
    TemporalDepthFilter filter;
    // The first measurement starts a pixel at weight 0, and each agreeing one halves the distance
    // to 1.
    const float expected[] = {0.0f, 0.5f, 0.75f, 0.875f};
    for (int run = 1; run <= 21; ++run) {
        // Interior pixels measured at 1 m every run; (8, 8) only once, at the first run.
        FilterDepthImage depth = filled(w, h, 0.0f), confidence = filled(w, h, 0.0f);
        for (int r = 4; r < 12; ++r)
            for (int c = 4; c < 12; ++c) depth.row(r)[c] = 1000.0f;
        // This must come after the block is filled, since (8, 8) lies inside it.
        depth.row(8)[8] = run == 1 ? 1000.0f : 0.0f;
        depth.row(15)[15] = 1234.0f;  // measured every run but at changing depth
        // Odd runs measure 3000 mm and even runs 1234 mm, so no two successive measurements agree.
        if (run % 2) depth.row(15)[15] = 3000.0f;
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) confidence.row(r)[c] = depth.row(r)[c] > 0.0f ? 0.5f : 0.0f;
        filter.warp(depth, camera, identity());
        // The state is fetched after warp, because a frame with a new size replaces it.
        const TemporalFusionState& s = *filter.fusion();
        if (run <= 4) {
            EXPECT_NEAR(s.weights.row(5)[5], expected[run - 1], 1e-6) << run;
        }
        // filter overwrites its arguments, so depth is kept aside for the comparison with the
        // unfiltered input.
        FilterDepthImage out = depth;
        filter.filter(out, confidence);
        if (run <= 20) {
            // Passes through but for the border fill.
            EXPECT_EQ(out.row(8)[8], depth.row(8)[8]);
            EXPECT_EQ(out.row(15)[15], depth.row(15)[15]);
            EXPECT_EQ(confidence.row(15)[15], 0.5f);
        } else {
            EXPECT_FLOAT_EQ(out.row(5)[5], 1000.0f);
            // The measured confidence of 0.5 is replaced once the fused depth is put out: a stable
            // pixel gets 1, a rejected one 0.
            EXPECT_EQ(confidence.row(5)[5], 1.0f);
            EXPECT_EQ(out.row(8)[8], 0.0f);
            EXPECT_EQ(out.row(15)[15], 0.0f) << "never agrees with itself";
            EXPECT_EQ(confidence.row(15)[15], 0.0f);
            // Interior rows outside the measured block are zero, except where the border fill
            // copied from the block.
            EXPECT_EQ(out.row(2)[2], 0.0f);
            // Row 4 is the first measured row of the block, so it is the nearest value below row 0
            // in column 5. The tiny confidence marks the depth as copied rather than measured.
            EXPECT_FLOAT_EQ(out.row(0)[5], out.row(4)[5]);
            EXPECT_FLOAT_EQ(confidence.row(0)[5], 0.0039f);
        }
        if (run == 1) {
            EXPECT_EQ(s.fusedDepth.row(8)[8], 1000.0f);
            // Weight 0 together with a valid depth means started but not yet confirmed; an emptied
            // pixel has depth 0 and a NaN weight instead.
            EXPECT_EQ(s.weights.row(8)[8], 0.0f);
        }
        if (run == 2) {
            // A started pixel without a second measurement is emptied.
            EXPECT_EQ(s.fusedDepth.row(8)[8], 0.0f);
            EXPECT_TRUE(std::isnan(s.weights.row(8)[8]));
        }
    }
    EXPECT_EQ(filter.fusedRuns(), 21);
}

// Start a pixel at F, fuse one agreeing measurement (w = 1, W = 0.5) and then D.
float fusedAfter(float F, float D) {
    TemporalFusionState s(5, 5, VL::Intrinsics(5, 5, 4, 4, 2.5f, 2.5f, 0, 0, 0, 0, 0));
    FilterDepthImage d = filled(5, 5, 0.0f);
    d.row(2)[2] = F;
    // The first update starts the pixel and the second confirms it. At weight 0.5 a single
    // rejected measurement is enough to empty it, so the return value is either an average or 0.
    s.update(d);
    s.update(d);
    d.row(2)[2] = D;
    s.update(d);
    return s.fusedDepth.row(2)[2];
}

TEST(TemporalDepthFilterTest, AMeasurementIsAveragedInOnlyWithinAboutSigmaOfTheFusedDepth) {
    // At 1 m sigma is about 161 mm and w reaches 0.4 at about 0.944 sigma (152 mm).
    const float sigma = 0.16779661f * 1000.0f - (0.16779661f * 100.0f - 10.0f);
    struct Case {
        float F, D;
        bool kept;
    };
    const Case cases[] = {
        {1000.0f, 1000.0f + 0.93f * sigma, true},
        {1000.0f, 1000.0f - 0.93f * sigma, true},
        {1000.0f, 1000.0f + 0.96f * sigma, false},
        {1000.0f, 1000.0f - 0.96f * sigma, false},
        {100.0f, 109.0f, true},
        {100.0f, 110.0f, false},
    };
    for (const Case& k : cases) {
        const float F = fusedAfter(k.F, k.D);
        if (k.kept) {
            // Strictly between the two depths shows that the measurement was averaged in, neither
            // ignored nor taken over whole.
            EXPECT_GT(F, std::min(k.F, k.D)) << k.F << " " << k.D;
            EXPECT_LT(F, std::max(k.F, k.D)) << k.F << " " << k.D;
        } else {
            EXPECT_EQ(F, 0.0f) << k.F << " " << k.D;
        }
    }
}

TEST(TemporalDepthFilterTest, BorderFillCopiesTheNearestValueOutwards) {
    const int n = 12;
    FilterDepthImage depth = filled(n, n, 0.0f), confidence = filled(n, n, 0.5f);
    depth.row(5)[5] = 700.0f;
    TemporalDepthFilter::fillBorder(depth, confidence);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) {
            // The single value reaches two pixels at each end of its row and of its column, and
            // those copies in turn fill the four 2 x 2 corners. That makes 25 set pixels, 24 of
            // them copies.
            const bool rowFilled = r == 0 || r == 1 || r == 5 || r == n - 2 || r == n - 1;
            const bool colFilled = c == 0 || c == 1 || c == n - 2 || c == n - 1;
            const bool set =
                (r == 5 && c == 5) || (c == 5 && (r < 2 || r >= n - 2)) || (rowFilled && colFilled);
            EXPECT_EQ(depth.row(r)[c], set ? 700.0f : 0.0f) << c << "," << r;
            const bool border = set && !(r == 5 && c == 5);
            // Only copied pixels lose their confidence; the source pixel and the pixels left empty
            // keep 0.5.
            EXPECT_FLOAT_EQ(confidence.row(r)[c], border ? 0.0039f : 0.5f) << c << "," << r;
        }
    // An empty confidence image is left alone; the depth is still filled.
    FilterDepthImage none, d2 = filled(n, n, 0.0f);
    d2.row(5)[5] = 700.0f;
    TemporalDepthFilter::fillBorder(d2, none);
    EXPECT_EQ(d2.row(0)[5], 700.0f);
    EXPECT_EQ(none.width, 0);
}

TEST(TemporalDepthFilterTest, MotionMovesTheStateAndANewViewSizeStartsAFreshState) {
    const int w = 40, h = 30;
    const kv::GrayCameraImage camera = cameraImage(w, h);
    TemporalDepthFilter filter;
    FilterDepthImage depth = filled(w, h, 0.0f);
    depth.row(15)[20] = 1000.0f;
    // Three agreeing runs give the weights 0, 0.5 and 0.75. A weight of 0.75 outlasts one miss,
    // which the check after the motion needs.
    for (int i = 0; i < 3; ++i) filter.warp(depth, camera, identity());  // fused, W 0.75
    // The camera moves 3.125 cm to the right (fx 32: one pixel at 1 m): the point moves left.
    kv::Affine3x4 right = identity();
    // One pixel at 1000 mm is 1000 / 32 = 31.25 mm, written in metres as the pose expects.
    right.translation()[0] = 1000.0f / 32.0f * 0.001f;
    // An empty measurement makes every change below come from the motion and the miss alone.
    FilterDepthImage none = filled(w, h, 0.0f);
    filter.warp(none, camera, right);
    const TemporalFusionState& s = *filter.fusion();
    EXPECT_EQ(s.fusedDepth.row(15)[20], 0.0f);
    EXPECT_NEAR(s.fusedDepth.row(15)[19], 1000.0f, 1e-3);
    EXPECT_FLOAT_EQ(s.weights.row(15)[19], 0.25f) << "carried 0.75, then one miss";
    filter.warp(none, camera, right);
    EXPECT_EQ(s.fusedDepth.row(15)[19], 0.0f) << "a second miss empties it";
    EXPECT_TRUE(std::isnan(s.weights.row(15)[19]));

    FilterDepthImage small = filled(20, 16, 0.0f), conf = filled(20, 16, 0.0f);
    small.row(8)[8] = 900.0f;
    // The smaller frame replaces the fusion state, so the reference s must not be used from here
    // on and the state is fetched again.
    filter.warp(small, cameraImage(20, 16), right);
    ASSERT_EQ(filter.fusion()->width, 20);
    EXPECT_EQ(filter.fusion()->fusedDepth.row(8)[8], 900.0f);
    // No value is checked; the call shows that filter accepts the new size right after the switch.
    filter.filter(small, conf);
}

}  // namespace
}  // namespace norvik
