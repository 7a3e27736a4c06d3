/*
 * Checks the value types for extrinsics, fisheye intrinsics and white balance gains. Unset floats
 * hold one particular NaN, setters store what they are given without normalising or range checks,
 * and copies stay independent of their source.
 */
#include "VL/Extrinsics.h"
#include "VL/KBIntrinsics.h"
#include "VL/WhiteBalanceGains.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

// Compares bits because NaN is unequal to itself, and because the sign bit and payload must match
// too, which std::isnan would not tell.
bool isUnknown(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, 4);
    return b == 0xFFC00000u;
}

TEST(Extrinsics, DefaultsAreUnknown) {
    const VL::Extrinsics e;
    for (float v : {e.getTx(), e.getTy(), e.getTz(), e.getQx(), e.getQy(), e.getQz(), e.getQw()})
        EXPECT_TRUE(isUnknown(v));
    const VL::KBIntrinsics kb;
    EXPECT_EQ(kb.getWidth(), 0);
    EXPECT_EQ(kb.getHeight(), 0);
    for (float v :
         {kb.getFx(), kb.getFy(), kb.getCx(), kb.getCy(), kb.getK1(), kb.getK2(), kb.getK3(), kb.getK4()})
        EXPECT_TRUE(isUnknown(v));
    const VL::WhiteBalanceGains g;
    for (float v : {g.getRedGain(), g.getGreenGain(), g.getBlueGain()}) EXPECT_TRUE(isUnknown(v));
}

TEST(Extrinsics, CopiesHoldTheirOwnValues) {
    VL::Extrinsics a;
    a.setExtrinsics(1, 2, 3, 0.5f, 0.5f, 0.5f, 2);  // a non-unit quaternion is kept as given
    VL::Extrinsics b(a);
    // Changing the copy and then reading the source would reveal storage shared between the two.
    b.setExtrinsics(9, 9, 9, 9, 9, 9, 9);
    EXPECT_EQ(a.getTx(), 1);
    EXPECT_EQ(a.getQw(), 2);
    VL::Extrinsics c;
    c = a;
    c = c;  // self-assignment
    EXPECT_EQ(c.getTz(), 3);
    EXPECT_EQ(c.getQx(), 0.5f);

    VL::KBIntrinsics k;
    k.setKBIntrinsics(-1, 2, 3, 4, 5, 6, 7, 8, 640, 480);
    VL::KBIntrinsics k2 = k;
    k2.setKBIntrinsics(0, 0, 0, 0, 0, 0, 0, 0, 1, 1);
    EXPECT_EQ(k.getFx(), -1);
    EXPECT_EQ(k.getK4(), 8);
    EXPECT_EQ(k.getHeight(), 480);
    k = k;
    EXPECT_EQ(k.getWidth(), 640);

    VL::WhiteBalanceGains g;
    g.setWhiteBalanceGains(1.5f, 1, NAN);
    VL::WhiteBalanceGains g2(g);
    g2.setWhiteBalanceGains(0, 0, 0);
    EXPECT_EQ(g.getRedGain(), 1.5f);
    // Uses std::isnan because the NAN passed in need not have the bit pattern that isUnknown
    // demands.
    EXPECT_TRUE(std::isnan(g.getBlueGain()));
}

}  // namespace
