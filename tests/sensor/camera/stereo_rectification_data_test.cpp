/*
 * Pins the state of a default-constructed rectification result: matrices and focal length are NaN,
 * widths are 0, lists are empty and the owned pointer is null, so a result that was never computed
 * can't pass for an identity.
 */
#include "sensor/camera/stereo_rectification_data.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(StereoRectificationData, DefaultsAreUnknownAndEmpty) {
    const kv::StereoRectificationData d;
    // NaN compares unequal even to itself, so these checks need isnan rather than EXPECT_EQ.
    for (double v : d.rectifiedFromRawCamera0.m) EXPECT_TRUE(std::isnan(v));
    for (double v : d.rectifiedFromRawCamera1.m) EXPECT_TRUE(std::isnan(v));
    for (double v : d.rectifyingHomography0) EXPECT_TRUE(std::isnan(v));
    for (double v : d.rectifyingHomography1) EXPECT_TRUE(std::isnan(v));
    EXPECT_EQ(d.rectifiedIntrinsics.width, 0);
    EXPECT_TRUE(std::isnan(d.rectifiedIntrinsics.fx));
    EXPECT_EQ(d.secondIntrinsics.width, 0);
    EXPECT_TRUE(d.rectifiedExtrinsics.empty());
    EXPECT_TRUE(d.cameraPinholeIntrinsics.empty());
    EXPECT_TRUE(d.cameraKBIntrinsics.empty());
    EXPECT_TRUE(d.cameraExtrinsics.empty());
    EXPECT_EQ(d.ownedObject, nullptr);
    EXPECT_EQ(d.preprocessorInteger64, 0);
}

}  // namespace
