/*
 * Checks the head speeds that DepthPipelineState derives from two poses and their times, and the
 * decision whether the head moves slowly. Each test puts the previous pose or the speeds straight
 * into the state, so no images are needed. measureHeadMotion has to come before isHeadMotionSlow
 * unless the speeds are set by hand.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "passthrough/pipeline/depth_pipeline_state.h"

namespace norvik {
namespace {

using O = DepthFromStereoOptions;

// A pose turned by degrees about the y axis, at x metres.
kv::Affine3x4 turned(double degrees, float x = 0.0f) {
    const double a = degrees * M_PI / 180.0;
    kv::Affine3x4 p;
    const float c = static_cast<float>(std::cos(a)), s = static_cast<float>(std::sin(a));
    // Nine rotation values, column by column, then the translation, which puts x in m[9].
    const float m[12] = {c, 0, -s, 0, 1, 0, s, 0, c, x, 0, 0};
    std::copy(m, m + 12, p.m);
    return p;
}

struct Motion {
    DepthPipelineState state{nullptr, O()};
    void previous(const kv::Affine3x4& pose, double t) {
        state.previousPose = pose;
        state.previousTimestamp = t;
    }
};

TEST(HeadMotionTest, SpeedsFromSyntheticPoses) {
    struct Case {
        double fromDegrees, toDegrees, dt;
        float moveMetres, degreesPerSecond, metresPerSecond;
    };
    const Case cases[] = {
        {0, 10, 0.5, 0.0f, 20.0f, 0.0f},
        {30, 30, 0.5, 0.1f, 0.0f, 0.2f},
        // Across the half turn the quaternions' signs flip; the turn is still 20 degrees.
        {170, 190, 0.5, 0.0f, 40.0f, 0.0f},
        {179.5, 179.5, 1.0, 0.0f, 0.0f, 0.0f},
    };
    for (const Case& k : cases) {
        Motion m;
        m.previous(turned(k.fromDegrees), 2.0);
        m.state.measureHeadMotion(2.0 + k.dt, turned(k.toDegrees, k.moveMetres));
        EXPECT_NEAR(m.state.angularSpeed, k.degreesPerSecond, 0.05f) << k.fromDegrees << " " << k.toDegrees;
        EXPECT_NEAR(m.state.linearSpeed, k.metresPerSecond, 1e-5f);
    }
}

TEST(HeadMotionTest, MeasuredOncePerRunAndNotForEqualTimes) {
    Motion m;
    m.previous(turned(0), 1.0);
    m.state.measureHeadMotion(1.5, turned(10));
    // Measured again, this would give 40 degrees in 1 s; the speed must stay at the 20 of the
    // first call.
    m.state.measureHeadMotion(2.0, turned(40));
    EXPECT_NEAR(m.state.angularSpeed, 20.0f, 0.05f);
    // Time steps of 0 and -0.5 s give no speed. The speeds stay NaN, and unknown motion is not
    // slow even under huge limits.
    for (double t : {1.0, 0.5}) {
        Motion still;
        still.previous(turned(0), 1.0);
        still.state.measureHeadMotion(t, turned(10, 0.1f));
        EXPECT_TRUE(std::isnan(still.state.angularSpeed));
        EXPECT_TRUE(std::isnan(still.state.linearSpeed));
        EXPECT_FALSE(still.state.isHeadMotionSlow(1e9f, 1e9f));
    }
    Motion first;  // no previous pose
    first.state.measureHeadMotion(1.0, turned(0));
    EXPECT_FALSE(first.state.isHeadMotionSlow(50.0f, 0.5f));
}

TEST(HeadMotionTest, SlowUsesTheMeanWithThePreviousRun) {
    Motion m;
    m.state.angularSpeed = 49.0f;
    m.state.linearSpeed = 0.4f;
    EXPECT_TRUE(m.state.isHeadMotionSlow(50.0f, 0.5f));
    // The limit itself is no longer slow.
    m.state.angularSpeed = 50.0f;
    EXPECT_FALSE(m.state.isHeadMotionSlow(50.0f, 0.5f));
    m.state.angularSpeed = 10.0f;
    // The mean is (10 + 100) / 2 = 55, above 50 although the current speed is low. With 20 below
    // it is 15.
    m.state.previousAngularSpeed = 100.0f;
    m.state.previousLinearSpeed = 0.1f;
    EXPECT_FALSE(m.state.isHeadMotionSlow(50.0f, 0.5f));
    m.state.previousAngularSpeed = 20.0f;
    EXPECT_TRUE(m.state.isHeadMotionSlow(50.0f, 0.5f));
}

}  // namespace
}  // namespace norvik
