/*
 * Checks the conversions between a translation with a quaternion and a 3x4 pose, using Eigen as
 * the reference. Going to a pose, one function refuses non-finite input and the other computes
 * with it regardless. Going back, the rotation part may be slightly off a true rotation, and one
 * non-finite element makes all seven results NaN.
 */
#include "sensor/camera/extrinsics_pose.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <limits>

namespace {

using kv::Affine3x4;
using kv::ExtrinsicsValues;

// Stores the rotation column by column in m[0] to m[8] and the translation in m[9] to m[11], so
// row 2 of column 1 lands at 2 + 3 * 1 = 5.
Affine3x4 poseOf(const Eigen::Matrix3d& r, const Eigen::Vector3d& t) {
    Affine3x4 p;
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row) p.m[row + 3 * c] = static_cast<float>(r(row, c));
    for (int i = 0; i < 3; ++i) p.m[9 + i] = static_cast<float>(t[i]);
    return p;
}

bool allNan(const ExtrinsicsValues& e) {
    for (float v : {e.tx, e.ty, e.tz, e.qx, e.qy, e.qz, e.qw})
        if (!std::isnan(v)) return false;
    return true;
}

TEST(ExtrinsicsPose, PoseFromExtrinsicsMatchesEigen) {
    const Eigen::Quaterniond q =
        Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, -2, 0.5).normalized()));
    const ExtrinsicsValues e{0.1f,
                             -0.2f,
                             0.3f,
                             static_cast<float>(q.x()),
                             static_cast<float>(q.y()),
                             static_cast<float>(q.z()),
                             static_cast<float>(q.w())};
    // The reference is rebuilt from the rounded float values, so both sides start from the same
    // input. Eigen's constructor takes w first, whereas ExtrinsicsValues stores it last.
    const Eigen::Matrix3d r = Eigen::Quaterniond(e.qw, e.qx, e.qy, e.qz).toRotationMatrix();
    for (const Affine3x4& p : {kv::poseMatrixFromExtrinsics(e), kv::pose3x4FromExtrinsics(e)}) {
        for (int c = 0; c < 3; ++c)
            for (int row = 0; row < 3; ++row)
                EXPECT_NEAR(p.m[row + 3 * c], r(row, c), 1e-6) << row << "," << c;
        EXPECT_EQ(p.m[9], 0.1f);
        EXPECT_EQ(p.m[11], 0.3f);
    }
}

TEST(ExtrinsicsPose, IdentityAndNonFiniteValues) {
    const Affine3x4 id = kv::pose3x4FromExtrinsics(ExtrinsicsValues{0, 0, 0, 0, 0, 0, 1});
    const float expected[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(id.m[i], expected[i]);

    // One infinite translation component is enough for pose3x4FromExtrinsics to return NaN in all
    // twelve elements, including the rotation, which was valid.
    const ExtrinsicsValues infinite{std::numeric_limits<float>::infinity(), 0, 0, 0, 0, 0, 1};
    for (float v : kv::pose3x4FromExtrinsics(infinite).m) EXPECT_TRUE(std::isnan(v));
    EXPECT_TRUE(std::isinf(kv::poseMatrixFromExtrinsics(infinite).m[9]));  // computed, no checks
}

TEST(ExtrinsicsPose, ExtrinsicsFromPoseGivesTheUnitQuaternionOfTheNearestRotation) {
    const Eigen::Matrix3d r =
        Eigen::AngleAxisd(1.2, Eigen::Vector3d(0.3, 0.4, -0.2).normalized()).toRotationMatrix();
    // The skew makes the columns neither unit length nor orthogonal, yet the quaternion must still
    // have length 1 and the translation must pass through exactly.
    Eigen::Matrix3d skewed = r;
    skewed(0, 1) += 0.01;  // slightly off a rotation
    skewed(2, 0) -= 0.005;
    const ExtrinsicsValues e = kv::extrinsicsFromPose3x4(poseOf(skewed, Eigen::Vector3d(1, 2, 3)));
    EXPECT_EQ(e.tx, 1);
    EXPECT_EQ(e.tz, 3);
    EXPECT_NEAR(std::sqrt(e.qx * e.qx + e.qy * e.qy + e.qz * e.qz + e.qw * e.qw), 1.0, 1e-6);

    const ExtrinsicsValues exact = kv::extrinsicsFromPose3x4(poseOf(r, Eigen::Vector3d(0, 0, 0)));
    // Rotations are compared instead of quaternions because q and -q describe the same rotation,
    // so the sign may differ.
    const Eigen::Matrix3d back =
        Eigen::Quaterniond(exact.qw, exact.qx, exact.qy, exact.qz).toRotationMatrix();
    EXPECT_TRUE(back.isApprox(r, 1e-5));
}

TEST(ExtrinsicsPose, ExtrinsicsFromPoseWithNonFiniteElementsIsUnknown) {
    const Affine3x4 good = poseOf(Eigen::Matrix3d::Identity(), Eigen::Vector3d(1, 2, 3));
    // Indices 9 to 11 are the translation, so a bad offset must also make the quaternion unknown.
    for (int i = 0; i < 12; ++i) {
        for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()}) {
            Affine3x4 p = good;
            p.m[i] = bad;
            EXPECT_TRUE(allNan(kv::extrinsicsFromPose3x4(p))) << i << " " << bad;
        }
    }
    EXPECT_TRUE(allNan(kv::extrinsicsFromPose3x4(Affine3x4{})));
}

TEST(ExtrinsicsPose, CombineFlags) {
    EXPECT_EQ(kv::combineFlags(0x5, 0x12), 0x17u);
}

}  // namespace
