/*
 * Checks a plane equation ax + by + cz + d = 0 and the record that holds it: validity, defaults,
 * copy and move, text form and line intersection. A record is valid only if both its kind and its
 * plane are. Intersection is compared with Eigen and also put back into the equation itself.
 */
#include "planes/plane_record.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <limits>

namespace kv {
namespace {

TEST(PlaneEquation, ValidityTable) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::nan("");
    // The limit on the normal lies between 1e-15 and 2e-15, and d may be infinite but not NaN.
    // Opposite infinities sum to NaN yet have an infinite length, so a check on length alone would
    // accept the last row.
    struct Case {
        PlaneEquation plane;
        bool valid;
    } cases[] = {
        {{0, 0, 0, 1}, false},   {{1e-15, 0, 0, 0}, false},  {{2e-15, 0, 0, 5}, true},
        {{0, -1, 0, inf}, true}, {{0, -1, 0, nan}, false},   {{0, 0, -1e-14, 0}, true},
        {{inf, 0, 0, 0}, true},  {{inf, -inf, 0, 0}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.plane.isValid(), c.valid)
            << c.plane.a << " " << c.plane.b << " " << c.plane.c << " " << c.plane.d;
    }
}

TEST(PlaneRecord, ValidityFollowsKindAndPlane) {
    PlaneRecord record;
    record.plane = {0, -1, 0, 1.5};
    EXPECT_TRUE(record.isValid());
    record.kind = 7;
    EXPECT_TRUE(record.isValid());
    record.kind = kPlaneKindUnknown;
    EXPECT_FALSE(record.isValid());
    record.kind = kPlaneKindGround;
    record.plane = {0, 0, 0, 1.5};
    EXPECT_FALSE(record.isValid());
}

TEST(PlaneRecord, Defaults) {
    PlaneRecord record;
    // Kind 0 is a usable kind, not the unknown one. The default id is 2^64 - 1, while score and
    // timestamp are NaN, which equals nothing and so needs isnan.
    EXPECT_EQ(record.kind, 0);
    EXPECT_EQ(record.id, 18446744073709551615ull);
    EXPECT_EQ(record.plane.a, 0.0);
    EXPECT_EQ(record.plane.d, 0.0);
    EXPECT_TRUE(std::isnan(record.score));
    EXPECT_TRUE(std::isnan(record.timestamp));
    EXPECT_TRUE(record.polygon.empty() && record.segmentKeys.empty() && record.auxiliaryKeys.empty());
}

TEST(PlaneRecord, MoveTakesTheListsOver) {
    PlaneRecord record;
    record.polygon = {{1, 2, 3}};
    record.segmentKeys.resize(2);
    PlaneRecord copy = record;
    EXPECT_EQ(copy.polygon, record.polygon);
    PlaneRecord moved = std::move(record);
    EXPECT_EQ(moved.polygon.size(), 1u);
    EXPECT_EQ(moved.segmentKeys.size(), 2u);
    EXPECT_TRUE(record.polygon.empty());
}

TEST(PlaneEquation, Text) {
    // Normal and distance are divided by the normal's length, here 2, so d = 3 prints as 1.5; abcd
    // keeps the raw values. A zero normal has no length to divide by and prints as invalid.
    EXPECT_EQ(PlaneEquation({0, -2, 0, 3}).toString(),
              "[normal=0.000 -1.000 0.000] [distToOrigin=1.500] [abcd=0.000, -2.000, 0.000, 3.000]");
    EXPECT_EQ(PlaneEquation({0, 0, 0, 3}).toString(), "[INVALID]");
}

TEST(PlaneEquation, IntersectLineAgreesWithEigen) {
    // The plane is y = 2 and the points run from y = 0 to 4, so the hit is halfway.
    EXPECT_EQ(PlaneEquation({0, -1, 0, 2}).intersectLine({0, 0, 0}, {0, 4, 0}), (Point3f{0, 2, 0}));

    struct Case {
        PlaneEquation plane;
        Point3f p1, p2;
    } cases[] = {
        {{0, -1, 0, 1.6}, {0.3f, -0.2f, 1.0f}, {0.5f, 2.0f, 3.0f}},
        {{0.2, -0.9, 0.1, 0.7}, {-1, 0, 2}, {1, 3, -1}},
        {{1, 0, 0, -0.25}, {-2, 1, 1}, {3, 1.5f, 0.5f}},
    };
    for (const Case& c : cases) {
        const Eigen::Vector3f p1(c.p1[0], c.p1[1], c.p1[2]);
        const Eigen::Vector3f p2(c.p2[0], c.p2[1], c.p2[2]);
        // The second plane's normal has length about 0.93. Scaling the equation does not move the
        // intersection, so no unit normal is needed.
        const Eigen::Hyperplane<float, 3> plane(
            Eigen::Vector3f(float(c.plane.a), float(c.plane.b), float(c.plane.c)), float(c.plane.d));
        const Eigen::Vector3f expected =
            Eigen::ParametrizedLine<float, 3>::Through(p1, p2).intersectionPoint(plane);
        const Point3f got = c.plane.intersectLine(c.p1, c.p2);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], expected[i], 1e-5f);
        EXPECT_NEAR(c.plane.a * got[0] + c.plane.b * got[1] + c.plane.c * got[2] + c.plane.d, 0.0, 1e-5);
    }
}

}  // namespace
}  // namespace kv
