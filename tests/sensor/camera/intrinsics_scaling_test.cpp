/*
 * Checks how pinhole and fisheye intrinsics are rescaled to a new image size. Both kinds run
 * through the same table, since their focal lengths and principal point must follow the same rules
 * while the distortion stays as it is. Unusable input must give a record of size 0 x 0 with NaN
 * parameters, and an unchanged size must give the input back exactly.
 */
#include "sensor/camera/intrinsics_scaling.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kv {
namespace {

// All five distortion values differ so that a swapped pair shows. The constructor takes them as
// k1, k2, k3, p1, p2.
VL::Intrinsics vga() {
    return VL::Intrinsics(640, 480, 500, 510, 320, 240, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f);
}

KBIntrinsicsBlock fisheye() {
    KBIntrinsicsBlock k;
    k.fx = 500;
    k.fy = 510;
    k.cx = 320;
    k.cy = 240;
    k.k1 = 0.1f;
    k.k2 = 0.2f;
    k.k3 = 0.3f;
    k.k4 = 0.4f;
    k.width = 640;
    k.height = 480;
    return k;
}

struct ScaleCase {
    int width, height, mode;
    float fx, fy, cx, cy;
};

// From 640 x 480 (fx 500, fy 510, cx 320, cy 240).
const ScaleCase kScaleCases[] = {
    {320, 240, kPlainScale, 250, 255, 160, 120},
    {320, 240, kQuarterPixelShift, 250, 255, 160.25f, 120.25f},
    {160, 120, kQuarterPixelShift, 125, 127.5f, 80.25f, 60.25f},
    {480, 360, kQuarterPixelShift, 500, 510, 320, 240},  // a shrink by less than two keeps the values
    {480, 360, kPlainScale, 375, 382.5f, 240, 180},
    {1280, 960, kPlainScale, 1000, 1020, 640, 480},
    {1280, 960, kQuarterPixelShift, 500, 510, 320, 240},
    {320, 480, kQuarterPixelShift, 250, 510, 160.25f, 240.25f},  // the width ratio decides
    {640, 240, kQuarterPixelShift, 500, 510, 320, 240},
};

TEST(ScaleIntrinsicsForSize, ModesAndTheHalvingThreshold) {
    for (const auto& c : kScaleCases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " mode " << c.mode);
        // Each axis scales by its own ratio. Halving the width with the shift gives cx = 320 * 0.5
        // + 0.25 = 160.25. In that mode the width ratio alone decides whether anything changes:
        // 480 / 640 = 0.75 keeps all four values, and so does 640 x 240 although its height is
        // halved. For 320 x 480 the height ratio is 1, yet cy still gets the shift and becomes
        // 240.25.
        const VL::Intrinsics k = scaleIntrinsicsForSize(vga(), c.width, c.height, c.mode);
        EXPECT_EQ(k.width, c.width);
        EXPECT_EQ(k.height, c.height);
        EXPECT_FLOAT_EQ(k.fx, c.fx);
        EXPECT_FLOAT_EQ(k.fy, c.fy);
        EXPECT_FLOAT_EQ(k.cx, c.cx);
        EXPECT_FLOAT_EQ(k.cy, c.cy);
        // Distortion applies to coordinates already divided by the focal length, so it does not
        // depend on the image size and must match exactly.
        EXPECT_EQ(k.k1, 0.1f);
        EXPECT_EQ(k.k2, 0.2f);
        EXPECT_EQ(k.k3, 0.3f);
        EXPECT_EQ(k.p1, 0.4f);
        EXPECT_EQ(k.p2, 0.5f);

        const KBIntrinsicsBlock b = scaleKBIntrinsicsForSize(fisheye(), c.width, c.height, c.mode);
        EXPECT_EQ(b.width, c.width);
        EXPECT_EQ(b.height, c.height);
        EXPECT_FLOAT_EQ(b.fx, c.fx);
        EXPECT_FLOAT_EQ(b.fy, c.fy);
        EXPECT_FLOAT_EQ(b.cx, c.cx);
        EXPECT_FLOAT_EQ(b.cy, c.cy);
        EXPECT_EQ(b.k1, 0.1f);
        EXPECT_EQ(b.k4, 0.4f);
    }
}

TEST(ScaleIntrinsicsForSize, SameSizeIsUnchangedAndInvalidGivesUnknown) {
    VL::Intrinsics odd = vga();
    // An uneven centre would expose rounding, or a quarter pixel added when the size stays the
    // same.
    odd.cx = 321.123f;
    for (int mode : {0, 1}) {
        const VL::Intrinsics same = scaleIntrinsicsForSize(odd, 640, 480, mode);
        EXPECT_EQ(same.cx, 321.123f);
        EXPECT_EQ(same.fx, 500.0f);

        VL::Intrinsics bad = vga();
        bad.k2 = std::nanf("");
        // A NaN in one distortion coefficient, a default record and a zero width each make the
        // whole result unknown, even though the requested size is valid.
        for (const VL::Intrinsics& input :
             {bad, VL::Intrinsics(), VL::Intrinsics(0, 480, 1, 1, 1, 1, 0, 0, 0, 0, 0)}) {
            const VL::Intrinsics k = scaleIntrinsicsForSize(input, 320, 240, mode);
            EXPECT_EQ(k.width, 0);
            EXPECT_EQ(k.height, 0);
            for (float v : {k.fx, k.fy, k.cx, k.cy, k.k1, k.k2, k.k3, k.p1, k.p2}) EXPECT_TRUE(std::isnan(v));
        }
    }
}

TEST(ScaleKBIntrinsicsForSize, UnusableBlocksGiveUnknown) {
    // Each copy breaks one thing only, so every check is reached on its own. Unlike a NaN, the
    // zero focal length is finite and needs a test of its own.
    KBIntrinsicsBlock zeroFocal = fisheye(), nanK = fisheye(), noHeight = fisheye(), infinite = fisheye();
    zeroFocal.fy = 0;
    nanK.k3 = std::nanf("");
    noHeight.height = 0;
    infinite.cx = INFINITY;
    for (const auto& input : {zeroFocal, nanK, noHeight, infinite, KBIntrinsicsBlock()}) {
        const KBIntrinsicsBlock b = scaleKBIntrinsicsForSize(input, 320, 240, kPlainScale);
        EXPECT_EQ(b.width, 0);
        EXPECT_EQ(b.height, 0);
        for (float v : {b.fx, b.fy, b.cx, b.cy, b.k1, b.k2, b.k3, b.k4}) EXPECT_TRUE(std::isnan(v));
    }
    const KBIntrinsicsBlock same = scaleKBIntrinsicsForSize(fisheye(), 640, 480, kQuarterPixelShift);
    EXPECT_EQ(same.cx, 320.0f);
    EXPECT_EQ(same.width, 640);
}

}  // namespace
}  // namespace kv
