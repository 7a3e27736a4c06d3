/*
 * Checks the pinhole intrinsics record: its memory layout, comparison, validity, inversion,
 * rescaling and removal of distortion. Most tests start from a 640 x 480 camera, change one
 * property and look at the effect. Operations that cannot give a usable answer either return the
 * default NaN record or leave the target as it was, and the tests tell these two outcomes apart.
 * Bytes are compared where NaN would defeat ordinary equality.
 */
#include "VL/Intrinsics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

using VL::Intrinsics;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Exposes the sign and payload of a NaN, which a float comparison cannot show.
std::uint32_t bitsOf(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

Intrinsics camera640() {
    return Intrinsics(640, 480, 500, 500, 320, 240, 0, 0, 0, 0, 0);
}

TEST(Intrinsics, ConstructorTakesK3BeforeTangentialButStoresItLast) {
    const Intrinsics k(640, 480, 500, 500, 320, 240, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f);
    // Two 4-byte sizes and nine floats make 8 + 36 = 44 bytes. The constructor receives k3 = 0.3
    // before p1 and p2, but in memory it follows them.
    unsigned char bytes[44];
    std::memcpy(bytes, &k, sizeof bytes);
    std::int32_t w, h;
    float f[9];
    std::memcpy(&w, bytes, 4);
    std::memcpy(&h, bytes + 4, 4);
    std::memcpy(f, bytes + 8, 36);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    const float expected[9] = {500, 500, 320, 240, 0.1f, 0.2f, 0.4f, 0.5f, 0.3f};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(f[i], expected[i]) << i;
}

TEST(Intrinsics, DefaultIsUnknownWithSignedQuietNan) {
    const Intrinsics k;
    EXPECT_EQ(k.width, 0);
    EXPECT_EQ(k.height, 0);
    for (float v : {k.fx, k.fy, k.cx, k.cy, k.k1, k.k2, k.p1, k.p2, k.k3}) EXPECT_EQ(bitsOf(v), 0xFFC00000u);
    EXPECT_FALSE(k.isValid());
    // NaN fields make even a record compared with itself unequal, so == cannot be used to detect
    // the default record.
    EXPECT_FALSE(k == k);
    EXPECT_TRUE(k != k);
}

TEST(Intrinsics, EqualityToleratesFloatEpsilonAbsolute) {
    Intrinsics a = camera640();
    Intrinsics b = a;
    // Float epsilon is about 1.19e-7, so a difference of 1e-7 passes and 2e-7 does not.
    b.k1 = 1e-7f;
    EXPECT_TRUE(a == b);
    b.k1 = 2e-7f;
    EXPECT_FALSE(a == b);
    // Above magnitude 2 the tolerance is below one float step: only identical values match.
    b = a;
    // Near 320 neighbouring floats are about 3e-5 apart, far more than the tolerance, so the very
    // next value already counts as different.
    b.cx = std::nextafter(a.cx, 1000.0f);
    EXPECT_FALSE(a == b);
    b = a;
    b.height = 481;
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(Intrinsics::Zero() == Intrinsics::Zero());
    EXPECT_FALSE(Intrinsics::Zero().isValid());
}

TEST(Intrinsics, Validity) {
    struct Case {
        const char* name;
        Intrinsics k;
        bool valid;
    };
    Intrinsics nanFx = camera640();
    nanFx.fx = kNan;
    Intrinsics infK3 = camera640();
    infK3.k3 = kInf;
    Intrinsics overflow = camera640();
    // Each value is finite, but 3e38 + 3e38 exceeds the float maximum of about 3.4e38. Such a
    // record counts as invalid, whereas zero focal lengths do not.
    overflow.fx = 3e38f;
    overflow.fy = 3e38f;
    Intrinsics zeroFocal = camera640();
    zeroFocal.fx = zeroFocal.fy = 0;
    const Case cases[] = {
        {"identity 1x1", Intrinsics::Identity(1, 1), true},
        {"width 0", Intrinsics::Identity(0, 1), false},
        {"height 0", Intrinsics::Identity(1, 0), false},
        {"NaN fx", nanFx, false},
        {"infinite k3", infK3, false},
        {"overflowing sum", overflow, false},
        {"zero focal lengths", zeroFocal, true},
    };
    for (const Case& c : cases) EXPECT_EQ(c.k.isValid(), c.valid) << c.name;
}

TEST(Intrinsics, DistortionTests) {
    Intrinsics k = camera640();
    EXPECT_TRUE(k.k1k2k3p1p2AreZero());
    k.k1 = 0.1f;
    EXPECT_FALSE(k.k1k2k3p1p2AreZero());
    EXPECT_TRUE(k.k3p1p2AreZero());
    k.p2 = kNan;  // NaN is not zero
    EXPECT_FALSE(k.p1p2AreZero());
    EXPECT_FALSE(k.k3p1p2AreZero());

    Intrinsics a = camera640();
    Intrinsics b = a;
    // The focal length differs widely here, yet the result depends only on the distortion, with
    // the same absolute tolerance as equality.
    b.fx = 1;  // only distortion counts
    b.p2 = 1e-7f;
    EXPECT_TRUE(a.hasSameDistortionAs(b));
    b.p2 = 3e-7f;
    EXPECT_FALSE(a.hasSameDistortionAs(b));
}

TEST(Intrinsics, Inverted) {
    EXPECT_TRUE(Intrinsics::Identity(7, 5).inverted() == Intrinsics::Identity(7, 5));
    const Intrinsics k(640, 480, 500, 400, 320, 240, 0.1f, 0, 0, 0, 0);
    // The inverse maps pixels back to normalised coordinates: fx becomes 1 / 500 and cy becomes
    // -240 / 400 = -0.6. Size and distortion are carried over, and inverting twice returns the
    // start up to rounding.
    const Intrinsics inv = k.inverted();
    EXPECT_FLOAT_EQ(inv.fx, 1.0f / 500);
    EXPECT_FLOAT_EQ(inv.cy, -240.0f / 400);
    EXPECT_EQ(inv.k1, 0.1f);
    const Intrinsics twice = inv.inverted();
    EXPECT_NEAR(twice.fx, 500, 1e-3);
    EXPECT_NEAR(twice.fy, 400, 1e-3);
    EXPECT_NEAR(twice.cx, 320, 1e-3);
    EXPECT_NEAR(twice.cy, 240, 1e-3);
    EXPECT_EQ(k.fx, 500);  // unchanged
}

TEST(Intrinsics, FillFrom) {
    const Intrinsics src(640, 480, 500, 400, 320, 240, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f);
    struct Case {
        Intrinsics::FillingStrategy strategy;
        int w, h;
        float fx, fy, cx, cy;
    };
    // The width ratio scales both axes: 320 / 640 = 0.5 gives fy = 400 * 0.5 = 200 even though 180
    // / 480 is 0.375. Centring then takes half the surplus height off cy, (240 - 180) / 2 = 30,
    // which leaves 90. The last row doubles the size and adds 0.25 to the centre, so cx = 320 * 2
    // + 0.25.
    const Case cases[] = {
        {Intrinsics::ScaleByWidth, 320, 180, 250, 200, 160, 120},  // height ratio unused
        {Intrinsics::ScaleByWidthCenterVertically, 320, 180, 250, 200, 160, 120 - 30},
        {Intrinsics::ScaleByWidthQuarterPixelShift, 1280, 960, 1000, 800, 640.25f, 480.25f},
    };
    for (const Case& c : cases) {
        Intrinsics t = Intrinsics::Identity(1, 1);
        t.fillFrom(c.strategy, src, c.w, c.h);
        EXPECT_EQ(t.width, c.w);
        EXPECT_EQ(t.height, c.h);
        EXPECT_FLOAT_EQ(t.fx, c.fx) << c.strategy;
        EXPECT_FLOAT_EQ(t.fy, c.fy) << c.strategy;
        EXPECT_FLOAT_EQ(t.cx, c.cx) << c.strategy;
        EXPECT_FLOAT_EQ(t.cy, c.cy) << c.strategy;
        EXPECT_TRUE(t.hasSameDistortionAs(src));
    }
    // Source and target are the same object, so writing the new width before computing the ratio
    // would give a scale of 1 and leave fx at 500.
    Intrinsics self = src;
    self.fillFrom(Intrinsics::ScaleByWidth, self, 320, 240);  // source may be the record itself
    EXPECT_FLOAT_EQ(self.fx, 250);
    Intrinsics untouched = Intrinsics::Identity(3, 3);
    untouched.fillFrom(static_cast<Intrinsics::FillingStrategy>(7), src, 320, 240);
    EXPECT_TRUE(untouched == Intrinsics::Identity(3, 3));
}

TEST(Intrinsics, ClosestRoundQVGALike) {
    struct Case {
        int w, h;
        int rw, rh;  // 0 x 0: the default record; -1: the input unchanged
    };
    // Expected sizes are spelled out because no single divisor fits: 1920 x 1080 is divided by 6,
    // 1440 x 1080 by 4.5 and 816 x 612 by 2. Some sizes come back unchanged, while others, such as
    // 1280 x 800, give the default record.
    const Case cases[] = {
        {1920, 1080, 320, 180}, {1280, 800, 0, 0},      {1000, 750, -1, -1},    {648, 486, 324, 243},
        {648, 484, 324, 242},   {1296, 972, 324, 243},  {640, 360, 320, 180},   {640, 480, 320, 240},
        {640, 400, 0, 0},       {1280, 720, 320, 180},  {1280, 960, 320, 240},  {1440, 1080, 320, 240},
        {816, 612, 408, 306},   {2016, 1512, 504, 378}, {2048, 1536, 512, 384}, {320, 240, -1, -1},
    };
    for (const Case& c : cases) {
        const Intrinsics in(c.w, c.h, 1000, 1000, c.w / 2.0f, c.h / 2.0f, 0.1f, 0, 0, 0, 0);
        const Intrinsics out = in.closestRoundQVGALikeIntrinsics();
        if (c.rw < 0) {
            EXPECT_TRUE(out == in) << c.w << "x" << c.h;
        } else if (c.rw == 0) {
            EXPECT_EQ(out.width, 0) << c.w << "x" << c.h;
            EXPECT_TRUE(std::isnan(out.fx));
        } else {
            EXPECT_EQ(out.width, c.rw) << c.w << "x" << c.h;
            EXPECT_EQ(out.height, c.rh) << c.w << "x" << c.h;
            // One scale from the width serves every parameter. For 1920 x 1080 it is 320 / 1920,
            // so cy = 540 / 6 = 90.
            const float s = static_cast<float>(c.rw) / c.w;
            EXPECT_FLOAT_EQ(out.fx, 1000 * s);
            EXPECT_FLOAT_EQ(out.cy, c.h / 2.0f * s);  // the height never enters the scale
            EXPECT_EQ(out.k1, 0.1f);
        }
    }
    const Intrinsics hd(1920, 1080, 1000, 1000, 960, 540, 0, 0, 0, 0, 0);
    const Intrinsics q = hd.closestRoundQVGALikeIntrinsics();
    EXPECT_NEAR(q.fx, 166.667, 1e-3);
    EXPECT_FLOAT_EQ(q.cx, 160);
    EXPECT_FLOAT_EQ(q.cy, 90);
}

TEST(Intrinsics, SetZeroDistortionOnDistortionFreeSource) {
    const Intrinsics src = camera640();
    // These two strategies end one percent below the matching focal length, at 495. The product is
    // formed in double and rounded once, because the comparison below is exact.
    const float shrunk = static_cast<float>(500.0 * 0.99);
    for (auto s : {Intrinsics::MatchHorizontalExtent, Intrinsics::CoverSourceCorners}) {
        Intrinsics t = src;
        t.setZeroDistortion(s, src);
        EXPECT_EQ(t.fx, shrunk) << s;
        EXPECT_EQ(t.fy, shrunk) << s;
    }
    Intrinsics t = src;
    t.setZeroDistortion(Intrinsics::KeepEdgeMidpointsInside, src);
    // This strategy has no one percent reduction, and its result is only required to be close to
    // 500.
    EXPECT_NEAR(t.fx, 500, 1e-3);

    Intrinsics distorted = camera640();
    distorted.k1 = 0.3f;
    t = distorted;
    t.setZeroDistortion(static_cast<Intrinsics::MatchingStrategy>(3), distorted);
    EXPECT_EQ(t.k1, 0.3f);  // unknown strategy: nothing changes
}

// Whether the edge midpoints of the distortion-free target sample inside the distorted source.
bool midpointsInside(const Intrinsics& t, const Intrinsics& s) {
    // Turns a target pixel into a ray, applies k1 and k2, and projects it with the source
    // parameters. Tangential terms and k3 are left out, so the check suits only sources where they
    // are zero or meant to be ignored. The upper bounds are exclusive: a column equal to the width
    // is outside.
    auto inside = [&](float u, float v) {
        const float x = (u - t.cx) / t.fx, y = (v - t.cy) / t.fy;
        const float r2 = x * x + y * y;
        const float f = 1 + s.k1 * r2 + s.k2 * r2 * r2;
        const float us = f * x * s.fx + s.cx, vs = f * y * s.fy + s.cy;
        return us >= 0 && vs >= 0 && us < s.width && vs < s.height;
    };
    return inside(t.cx, 0.5f) && inside(0.5f, t.cy) && inside(t.cx, t.height - 0.5f) &&
           inside(t.width - 0.5f, t.cy);
}

TEST(Intrinsics, KeepEdgeMidpointsInsideFindsWidestFieldOfView) {
    // At a focal length of 500 the left midpoint has x = (0.5 - 320) / 500 = -0.639. The
    // distortion factor there is about 0.927, so it samples source column 24 or so. That leaves
    // room to widen the view, hence a focal length below 500.
    Intrinsics src = camera640();
    src.k1 = -0.2f;  // barrel: the undistorted view is wider
    src.k2 = 0.05f;
    src.p1 = 0.01f;  // ignored by the search
    Intrinsics t = src;
    t.setZeroDistortion(Intrinsics::KeepEdgeMidpointsInside, src);
    EXPECT_TRUE(t.k1k2k3p1p2AreZero());
    EXPECT_LT(t.fx, 500);
    EXPECT_TRUE(midpointsInside(t, src));
    // A focal length one percent smaller must push a midpoint out of the source, which shows that
    // the result is within one percent of the widest view.
    Intrinsics wider = t;
    wider.fx = static_cast<float>(wider.fx * 0.99);
    wider.fy = static_cast<float>(wider.fy * 0.99);
    EXPECT_FALSE(midpointsInside(wider, src));
}

TEST(Intrinsics, SetZeroDistortionRefusesDegenerateInputWithoutLooping) {
    Intrinsics nanSource = camera640();
    nanSource.k1 = std::numeric_limits<float>::quiet_NaN();
    Intrinsics outside = camera640();
    outside.cx = -100;  // principal point left of the image
    Intrinsics selfMapping = camera640();
    // Here x = (0.5 - cx) / fx is 0 whatever fx is, so no focal length can be derived from that
    // point.
    selfMapping.cx = 0.5f;  // the left-edge point maps onto the principal point at every focal length
    struct Case {
        const char* name;
        Intrinsics::MatchingStrategy strategy;
        Intrinsics source;
    };
    const Case cases[] = {
        {"NaN source", Intrinsics::KeepEdgeMidpointsInside, nanSource},
        {"principal point outside", Intrinsics::KeepEdgeMidpointsInside, outside},
        {"zero source", Intrinsics::KeepEdgeMidpointsInside, Intrinsics::Zero()},
        {"self-mapping left edge", Intrinsics::MatchHorizontalExtent, selfMapping},
    };
    for (const Case& c : cases) {
        Intrinsics t = c.source;
        // A nonzero k1 makes an unwanted write visible, since a call that went ahead would clear
        // it.
        t.k1 = 0.25f;
        const Intrinsics before = t;
        t.setZeroDistortion(c.strategy, c.source);
        // Compares bytes because the NaN source would make == report a difference even when
        // nothing was written.
        EXPECT_EQ(std::memcmp(&t, &before, sizeof t), 0) << c.name;
    }
}

TEST(Intrinsics, HorizontalFieldOfView) {
    Intrinsics k(640, 480, 500, 400, 300, 200, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f);
    // Half the width over the tangent of half the angle gives fx = 320 / tan(45 degrees) = 320. fy
    // keeps its ratio to fx, 320 * 400 / 500 = 256. The off-centre cx of 300 stays and does not
    // enter the calculation.
    k.setZeroDistortionAndHorizontalFOV(90);
    EXPECT_FLOAT_EQ(k.fx, 320);
    EXPECT_FLOAT_EQ(k.fy, 320.0f * 400 / 500);
    EXPECT_EQ(k.cx, 300);
    EXPECT_TRUE(k.k1k2k3p1p2AreZero());
}

}  // namespace
