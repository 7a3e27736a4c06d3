#include "passthrough/views/depth_reprojection.h"

#include <cmath>

#include <gtest/gtest.h>

namespace norvik {
namespace {

ReprojectionImage filled(int w, int h, float value) {
    ReprojectionImage image;
    image.allocate(w, h);
    for (int r = 0; r < h; ++r) std::fill(image.row(r), image.row(r) + w, value);
    return image;
}

kv::Affine3x4 moved(float x, float y) {
    kv::Affine3x4 p;
    p.setIdentity();
    p.translation()[0] = x;
    p.translation()[1] = y;
    return p;
}

const VL::Intrinsics kCamera(100, 90, 80.0f, 80.0f, 50.0f, 45.0f, 0, 0, 0, 0, 0);

TEST(DepthReprojectionTest, IdentityReproducesTheSourceAndFillsOnlyItsHoles) {
    ReprojectionImage source = filled(100, 90, 0.0f);
    for (int r = 0; r < 90; ++r)
        for (int c = 0; c < 100; ++c) source.row(r)[c] = 900.0f + 2.0f * r + c;
    source.row(45)[50] = 0.0f;  // a hole in the interior
    kv::Affine3x4 identity;
    identity.setIdentity();
    for (bool iterative : {true, false}) {
        ReprojectionImage out;
        reprojectDepth(kCamera, out, source, identity, iterative);
        ASSERT_EQ(out.width, 100);
        for (int r = 2; r < 88; ++r)
            for (int c = 2; c < 98; ++c)
                if (source.row(r)[c] > 0.0f) {
                    ASSERT_FLOAT_EQ(out.row(r)[c], source.row(r)[c]) << c << "," << r;
                }
        // The hole takes the mean of its window: symmetric neighbours, so the missing value.
        EXPECT_NEAR(out.row(45)[50], 900.0f + 90.0f + 50.0f, 1e-2) << iterative;
        // The unmoved border rows and columns are filled from the interior.
        EXPECT_GT(out.row(0)[0], 0.0f) << iterative;
    }
}

TEST(DepthReprojectionTest, IterativeFillOfOneHoleAndOfAnEmptySource) {
    ReprojectionImage source = filled(120, 120, 0.0f);
    for (int r = 55; r < 58; ++r)
        for (int c = 55; c < 58; ++c)
            source.row(r)[c] = r == 56 && c == 56 ? 0.0f : 100.0f * (r - 54) + (c - 54);
    ReprojectionImage out;
    fillHolesIterative(source, out);
    double sum = 0;
    for (int r = 55; r < 58; ++r)
        for (int c = 55; c < 58; ++c) sum += source.row(r)[c];
    EXPECT_NEAR(out.row(56)[56], sum / 8.0, 1e-3) << "the 3 x 3 window mean";
    // Sweeps 0 to 10 reach one pixel each, the later row windows 40 more each.
    EXPECT_GT(out.row(56)[56 + 11 + 40], 0.0f);
    EXPECT_EQ(out.row(56 + 13)[56], 0.0f);

    const ReprojectionImage empty = filled(60, 50, 0.0f);
    fillHolesIterative(empty, out);
    ASSERT_EQ(out.width, 60);
    for (int r = 0; r < 50; ++r)
        for (int c = 0; c < 60; ++c) ASSERT_EQ(out.row(r)[c], 0.0f);
}

TEST(DepthReprojectionTest, DirectionalFillFollowsTheAxisOfTheMotion) {
    // One value per line at its centre; 7 x 7 filling reaches 3 pixels, the propagation the rest.
    ReprojectionImage source = filled(100, 90, 0.0f);
    source.row(45)[50] = 1000.0f;
    struct Case {
        float tx, ty;
        bool alongColumns;
    };
    for (const Case& k : {Case{0.01f, 0.0f, false}, Case{-0.01f, 0.0f, false}, Case{0.0f, 0.03f, true},
                          Case{0.0f, -0.03f, true}}) {
        ReprojectionImage out;
        reprojectDepth(kCamera, out, source, moved(k.tx, k.ty), false);
        // The content moves by -t: the propagation runs the same way, so pixels before the value
        // along that axis are NaN and those after it carry it.
        int nanCount = 0, carried = 0;
        for (int r = 0; r < 90; ++r)
            for (int c = 0; c < 100; ++c) {
                nanCount += std::isnan(out.row(r)[c]);
                carried += out.row(r)[c] > 0.0f;
            }
        EXPECT_GT(nanCount, 0);
        if (k.alongColumns) {
            // Only the columns near the value carry depth, over many rows.
            for (int r = 0; r < 90; ++r) EXPECT_FALSE(out.row(r)[10] > 0.0f);
        } else {
            for (int c = 0; c < 100; ++c) EXPECT_FALSE(out.row(10)[c] > 0.0f);
        }
        EXPECT_GT(carried, 7 * 20) << k.tx << " " << k.ty;
        // Lines are propagated in the direction opposite to the camera's motion.
        const float before = k.alongColumns ? out.row(5)[50] : out.row(45)[5];
        const float after = k.alongColumns ? out.row(85)[50] : out.row(45)[95];
        const bool forwards = (k.alongColumns ? -k.ty : -k.tx) > 0.0f;
        EXPECT_TRUE(std::isnan(forwards ? before : after)) << k.tx << " " << k.ty;
        EXPECT_GT(forwards ? after : before, 0.0f) << k.tx << " " << k.ty;
    }
}

}  // namespace
}  // namespace norvik
