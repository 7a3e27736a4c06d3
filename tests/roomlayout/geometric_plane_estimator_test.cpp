#include "roomlayout/geometric_plane_estimator.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <cstring>
#include <random>

#include "fake_tracker.h"
#include "roomlayout/plane_store.h"
#include "roomlayout/room_layout_pipeline.h"

namespace kv {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr AnchorId kAnchor{1, 1};

// A tracker whose camera stands at the origin (y down) above a floor at y = 1.6.
struct MapFixture : ::testing::Test {
    test::FakeTrackerDataSource tracker;
    std::shared_ptr<Anchor> anchor = tracker.fake.addAnchor(kAnchor, test::identityTransform());
    std::mt19937 rng{17};
    std::uint64_t nextKey = 1;

    void SetUp() override {
        tracker.cameraRecord.status = 1;
        tracker.cameraRecord.pose.setIdentity();
        tracker.cameraTime = 1.0;
    }
    float jitter(float sigma) { return std::normal_distribution<float>(0.0f, sigma)(rng); }
    void addPoint(double x, double y, double z) {
        anchor->points.push_back({test::FakeWorld::keyOf(kAnchor, 0, nextKey++), {x, y, z}});
    }
    void addSegment(std::array<double, 3> p0, std::array<double, 3> p1, float noise = 0.0f) {
        SegmentLandmark segment;
        // Words 2 differ too little to matter here: the estimator tells segments apart by word 3.
        segment.key = test::FakeWorld::keyOf(kAnchor, 7, nextKey++);
        for (int i = 0; i < 3; ++i) {
            segment.endpoints[0][i] = p0[i] + jitter(noise);
            segment.endpoints[1][i] = p1[i] + jitter(noise);
        }
        anchor->segments.push_back(segment);
    }
    // Floor points at 1.6 and a table at 0.8, 1 cm noise.
    void addFloorAndTable() {
        std::uniform_real_distribution<double> spread(-1.5, 1.5);
        for (int k = 0; k < 300; ++k) addPoint(spread(rng), 1.6 + jitter(0.01f), spread(rng));
        for (int k = 0; k < 100; ++k) addPoint(0.3 * spread(rng), 0.8 + jitter(0.01f), 0.3 * spread(rng));
    }
    // Horizontal segments at four heights along a wall from a to b, and vertical ones between.
    void addWall(std::array<double, 2> a, std::array<double, 2> b) {
        for (double y : {0.2, 0.6, 1.0, 1.4}) addSegment({a[0], y, a[1]}, {b[0], y, b[1]}, 0.01f);
        for (int k = 0; k <= 6; ++k) {
            const double s = k / 6.0;
            const double x = a[0] + s * (b[0] - a[0]), z = a[1] + s * (b[1] - a[1]);
            addSegment({x, 0.1, z}, {x, 1.5, z}, 0.01f);
        }
    }
    std::vector<PlaneRecord> run(GeometricPlaneEstimator& estimator, const PlaneKinds& kinds) {
        return estimator.compute(kinds, estimator.prepare(kinds, &tracker));
    }
};

TEST_F(MapFixture, FindsTheGroundAndTwoPerpendicularWalls) {
    addFloorAndTable();
    addWall({2.0, -2.0}, {2.0, 2.0});  // x = 2
    addWall({-2.0, 3.0}, {1.8, 3.0});  // z = 3
    GeometricPlaneEstimator estimator;
    const std::vector<PlaneRecord> records = run(estimator, {1, 2});
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].kind, kPlaneKindGround);
    EXPECT_EQ(records[0].id, kUnassignedPlaneId);
    EXPECT_NEAR(records[0].plane.d, 1.6, 0.03);
    EXPECT_EQ(records[0].plane.b, -1.0);

    // Facing the camera at the origin: (-1, 0, 0, 2) and (0, 0, -1, 3).
    const double expected[2][4] = {{-1, 0, 0, 2}, {0, 0, -1, 3}};
    for (int w = 0; w < 2; ++w) {
        const PlaneRecord& wall = records[1 + w];
        EXPECT_EQ(wall.kind, kPlaneKindWall);
        ASSERT_EQ(wall.segmentKeys.size(), 1u);
        const double length = std::hypot(wall.plane.a, wall.plane.b, wall.plane.c);
        const double cosine =
            (wall.plane.a * expected[w][0] + wall.plane.b * expected[w][1] + wall.plane.c * expected[w][2]) /
            length;
        // The refit leaves the normal's sign to the eigen-solver.
        EXPECT_LT(std::acos(std::min(1.0, std::fabs(cosine))) * 180 / kPi, 2.0) << w;
        EXPECT_NEAR((cosine < 0 ? -wall.plane.d : wall.plane.d) / length, expected[w][3], 0.02) << w;
        ASSERT_EQ(wall.polygon.size(), 4u);
        for (const Point3f& p : wall.polygon) EXPECT_LT(std::fabs(signedPlaneDistance(wall.plane, p)), 1e-4);
        // Bottom corners below the top ones (y down), spanning the wall's height.
        EXPECT_GT(wall.polygon[0][1] - wall.polygon[1][1], 1.2f);
    }
    const double dot = records[1].plane.a * records[2].plane.a + records[1].plane.c * records[2].plane.c;
    EXPECT_LT(std::fabs(dot), std::sin(2 * kPi / 180));
    // The walls are asked for first now.
    const std::vector<PlaneRecord> reversed = run(estimator, {2, 1});
    ASSERT_EQ(reversed.size(), 3u);
    EXPECT_EQ(reversed[0].kind, kPlaneKindWall);
    EXPECT_EQ(reversed[1].kind, kPlaneKindWall);
    EXPECT_EQ(reversed[2].kind, kPlaneKindGround);
}

TEST_F(MapFixture, SeedAngleFromVertical) {
    for (double degrees : {79.9, 80.1}) {
        anchor->segments.clear();
        const double t = degrees * kPi / 180;
        addSegment({2.0, 0.8 - 1.5 * std::cos(t), -1.5 * std::sin(t)},
                   {2.0, 0.8 + 1.5 * std::cos(t), 1.5 * std::sin(t)});
        for (int k = 0; k <= 10; ++k) addSegment({2.0, 0.1, -1.5 + 0.3 * k}, {2.0, 1.5, -1.5 + 0.3 * k});
        GeometricPlaneEstimator estimator;
        EXPECT_EQ(run(estimator, {2}).size(), degrees > 80 ? 1u : 0u) << degrees;
    }
}

TEST_F(MapFixture, NoWallWithoutSupportOrCandidates) {
    addSegment({2.0, 1.0, -1.5}, {2.0, 1.0, 1.5});
    GeometricPlaneEstimator estimator;
    EXPECT_TRUE(run(estimator, {2}).empty()) << "a lone segment spans no height";

    // Many inliers, but more than a tenth as many segment ends behind the wall.
    addWall({2.0, -2.0}, {2.0, 2.0});
    ASSERT_EQ(run(estimator, {2}).size(), 1u);
    for (int k = 0; k < 4; ++k) addSegment({3.0, 0.1, 0.3 * k}, {3.0, 1.5, 0.3 * k});
    EXPECT_TRUE(run(estimator, {2}).empty());
}

TEST_F(MapFixture, CollinearSeedsGiveOneWall) {
    // Two seeds on one line at x = 2 with vertical support segments: both hypotheses see the
    // same support, so only their lengths set the scores apart.
    struct Case {
        double secondHalfLength;
        std::uint64_t secondWord2;
        int expected;  // index of the emitted seed, -1 for none
    } cases[] = {
        {1.5, 7, 0},  // equal scores: the earlier seed stays
        {1.6, 7, 1},  // the longer seed scores higher
        {1.4, 7, 0},
        // Word 2 takes no part in a key here: both seeds are one segment, and whichever wins
        // suppresses that key.
        {1.5, 8, -1},
    };
    for (const Case& c : cases) {
        anchor->segments.clear();
        for (int k = 0; k <= 10; ++k) addSegment({2.0, 0.1, -1.5 + 0.3 * k}, {2.0, 1.5, -1.5 + 0.3 * k});
        addSegment({2.0, 1.0, -1.5}, {2.0, 1.0, 1.5});
        const SegmentKey first = anchor->segments.back().key;
        addSegment({2.0, 0.8, -c.secondHalfLength}, {2.0, 0.8, c.secondHalfLength});
        SegmentKey second = anchor->segments.back().key;
        if (c.secondWord2 != second.words[2]) {
            second = first;
            second.words[2] = c.secondWord2;
            anchor->segments.back().key = second;
        }
        GeometricPlaneEstimator estimator;
        const std::vector<PlaneRecord> walls = run(estimator, {2});
        if (c.expected < 0) {
            EXPECT_TRUE(walls.empty()) << c.secondHalfLength;
            continue;
        }
        ASSERT_EQ(walls.size(), 1u) << c.secondHalfLength;
        ASSERT_EQ(walls[0].segmentKeys.size(), 1u);
        EXPECT_EQ(walls[0].segmentKeys[0], c.expected == 0 ? first : second) << c.secondHalfLength;
    }
}

TEST_F(MapFixture, OtherKindsQueryNothing) {
    addFloorAndTable();
    addWall({2.0, -2.0}, {2.0, 2.0});
    GeometricPlaneEstimator estimator;
    EXPECT_TRUE(run(estimator, {0}).empty());
    EXPECT_EQ(std::strlen(tracker.fake.world.queryLabel), 0u);
    EXPECT_EQ(estimator.prepare({1}, nullptr), nullptr);
}

TEST_F(MapFixture, GroundWindowFollowsTheCameraUntilReset) {
    addFloorAndTable();
    GeometricPlaneEstimator estimator;
    tracker.cameraRecord.pose.m[10] = 1.65f;  // the floor lies above the window now
    EXPECT_TRUE(run(estimator, {1}).empty());
    tracker.cameraRecord.pose.m[10] = 0.0f;
    EXPECT_TRUE(run(estimator, {1}).empty()) << "the window stays until reset";
    estimator.reset();
    EXPECT_EQ(run(estimator, {1}).size(), 1u);
}

TEST_F(MapFixture, RefitNeedsMoreThanThreeInliersAlongTheWall) {
    // The seed along the wall z = 3 and ten stubs of 0.4 m pointing out of it, each with one end
    // on the wall: twelve inliers over 1.2 m of height, ten of them across the wall. Short
    // segments 25 degrees off the wall add one inlier along it each.
    addSegment({-1.5, 1.0, 3.0}, {1.5, 1.0, 3.0});
    for (int k = 0; k < 10; ++k) {
        const double x = -1.4 + 0.3 * k, y = 0.2 + 1.2 * k / 9;
        addSegment({x, y, 3.0}, {x, y, 2.6});
    }
    const double t = 25.0 * kPi / 180;
    const auto addSlanted = [&](double x, double y) {
        addSegment({x, y, 2.85}, {x + 0.4 * std::cos(t), y, 2.85 - 0.4 * std::sin(t)});
    };
    GeometricPlaneEstimator estimator;
    addSlanted(0.5, 0.5);
    const std::vector<PlaneRecord> three = run(estimator, {2});
    ASSERT_EQ(three.size(), 1u);
    EXPECT_EQ(three[0].plane.a, 0.0);
    EXPECT_EQ(three[0].plane.b, 0.0);
    EXPECT_EQ(three[0].plane.c, -1.0);
    EXPECT_EQ(three[0].plane.d, 3.0);

    // A fourth: the wall moves to the mean of the four, 2.925 m away.
    addSlanted(-0.5, 0.9);
    const std::vector<PlaneRecord> four = run(estimator, {2});
    ASSERT_EQ(four.size(), 1u);
    const PlaneEquation& plane = four[0].plane;
    EXPECT_EQ(plane.b, 0.0);
    EXPECT_GT(std::fabs(plane.c), 0.99);
    EXPECT_NEAR(std::fabs(plane.d / std::hypot(plane.a, plane.c)), 2.925, 2e-3);
}

TEST(WallExtentPolygon, CornersOfProjectedPoints) {
    const PlaneEquation plane{-2, 0, 0, 4};  // x = 2, not unit length
    const auto corners = GeometricPlaneEstimator::wallExtentPolygon(
        {{2.1f, 0.5f, -1.0f}, {1.9f, 1.5f, 1.0f}, {2.0f, 0.2f, 0.0f}}, plane);
    // u = (0, 0, -1) for the normal (-1, 0, 0): smallest e at z = 1.
    const Point3f expected[4] = {{2, 1.5f, 1}, {2, 0.2f, 1}, {2, 1.5f, -1}, {2, 0.2f, -1}};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(corners[i][j], expected[i][j], 1e-6) << i << " " << j;
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

TEST_F(MapFixture, PipelineOfMapStagesPublishesGroundAndWalls) {
    addFloorAndTable();
    addWall({2.0, -2.0}, {2.0, 2.0});
    addWall({-2.0, 3.0}, {1.8, 3.0});
    // Four keyframe anchors looking 30 degrees down at headings 5 to 35 degrees.
    for (int k = 0; k < 4; ++k) {
        const double h = (5.0 + 10.0 * k) * kPi / 180, e = 30.0 * kPi / 180;
        const Eigen::Vector3d z(std::sin(h) * std::cos(e), std::sin(e), std::cos(h) * std::cos(e));
        const Eigen::Vector3d x = Eigen::Vector3d(0, 1, 0).cross(z).normalized(), y = z.cross(x);
        RigidTransform pose = test::identityTransform();
        for (int i = 0; i < 3; ++i) {
            pose.m[i] = x[i];
            pose.m[3 + i] = y[i];
            pose.m[6 + i] = z[i];
        }
        tracker.fake.addAnchor({2, static_cast<std::uint64_t>(k)}, pose);
    }
    auto source = std::shared_ptr<test::FakeTrackerDataSource>(&tracker, [](test::FakeTrackerDataSource*) {});
    RoomLayoutPipeline pipeline(0, 0, Json::object());
    PlaneStore store;
    pipeline.setListener(&store);
    std::vector<PublishedPlane> planes;
    for (int step = 0; step < 2; ++step) {
        pipeline.run(source, {1, 2}, true);
        store.applyPendingEvents();
        store.snapshot(planes);
        ASSERT_EQ(planes.size(), 3u) << step;
    }
    int walls = 0;
    for (const PublishedPlane& plane : planes) {
        if (plane.kind == kPlaneKindGround) {
            EXPECT_NEAR(plane.plane.d, 1.6, 0.03);
        }
        if (plane.kind == kPlaneKindWall) ++walls;
    }
    EXPECT_EQ(walls, 2);
}

}  // namespace
}  // namespace kv
