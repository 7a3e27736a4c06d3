/*
 * Checks that the VL::Matrix4 identity times itself is still the identity.
 */
#include <gtest/gtest.h>

#include "VL/Matrix4.h"

TEST(Matrix4, IdentityProduct) {
    const VL::Matrix4 i = VL::Matrix4::identity();
    EXPECT_TRUE((i * i).isApprox(i));
}
