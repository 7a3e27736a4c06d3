/*
 * Drives RoomLayoutAssembler with hand-made grounds, walls and camera poses and checks which
 * planes it publishes, withdraws and goes on holding. The tests build a state with runState, pass
 * it with records through the compute helper, and inspect both output lists along with
 * groundPlanes and wallPlanes, which carry over from one call to the next. A wall's segment key
 * identifies it between calls, while its id is handed out by the stage. The closing pipeline test
 * runs the stage among fake ones with a PlaneStore listening, to see that withdrawals arrive
 * there.
 */
#include "roomlayout/room_layout_assembler.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>

#include "fake_stages.h"
#include "fake_tracker.h"
#include "roomlayout/plane_store.h"
#include "roomlayout/room_layout_pipeline.h"
#include "roomlayout/geometric_estimator_state.h"

namespace kv {
namespace {

using State = RoomLayoutAssembler::RoomLayoutAssemblerState;

constexpr double kPi = 3.14159265358979323846;

// Camera to world with the viewing direction at the heading (degrees from +z towards +x) and
// looking down by the elevation (y points down).
Affine3x4 lookingPose(double headingDegrees, double elevationDegrees) {
    const double h = headingDegrees * kPi / 180.0, e = elevationDegrees * kPi / 180.0;
    // Heading 0 and elevation 0 give (0, 0, 1), heading 90 gives (1, 0, 0). The cross product for
    // x vanishes when looking straight up or down, so elevations of 90 degrees cannot be used.
    const Eigen::Vector3d z(std::sin(h) * std::cos(e), std::sin(e), std::cos(h) * std::cos(e));
    const Eigen::Vector3d x = Eigen::Vector3d(0, 1, 0).cross(z).normalized();
    const Eigen::Vector3d y = z.cross(x);
    Affine3x4 pose;
    // The matrix is stored column by column: the x, y and z axes in entries 0 to 8, then the
    // translation, so m[10] is the camera's y.
    for (int i = 0; i < 3; ++i) {
        pose.m[i] = static_cast<float>(x[i]);
        pose.m[3 + i] = static_cast<float>(y[i]);
        pose.m[6 + i] = static_cast<float>(z[i]);
        pose.m[9 + i] = 0.0f;
    }
    return pose;
}

std::shared_ptr<State> runState(double cameraY, int headings) {
    auto state = std::make_shared<State>();
    // Headings 5, 15, 25 and so on fall in the middle of the 10 degree bins, so each pose adds a
    // bin of its own, and 30 degrees down is steep enough to count.
    for (int k = 0; k < headings; ++k) state->keyframePoses.push_back(lookingPose(5.0 + 10.0 * k, 30.0));
    state->cameraPose.setIdentity();
    state->cameraPose.m[10] = static_cast<float>(cameraY);
    return state;
}

// The plane satisfies -y + d = 0, so it lies at y = d, below a camera at y = 0 when d is positive.
PlaneRecord ground(double d) {
    PlaneRecord record;
    record.kind = kPlaneKindGround;
    record.plane = {0, -1, 0, d};
    return record;
}

// A 1 m square wall with its unit normal at the heading (degrees in the x-z plane from +x
// towards +z) through the centre.
PlaneRecord wall(std::uint64_t key, double headingDegrees, Eigen::Vector3f centre, float score) {
    const double h = headingDegrees * kPi / 180.0;
    const Eigen::Vector3f n(static_cast<float>(std::cos(h)), 0.0f, static_cast<float>(std::sin(h)));
    const Eigen::Vector3f u(-n.z(), 0.0f, n.x()), v(0.0f, 1.0f, 0.0f);
    PlaneRecord record;
    record.kind = kPlaneKindWall;
    // The offset puts the centre on the plane: heading 0 through (2, 0, 0) gives (1, 0, 0, -2).
    record.plane = {n.x(), n.y(), n.z(), -n.dot(centre)};
    record.score = score;
    record.segmentKeys = {test::FakeWorld::keyOf({1, 2}, key)};
    // The vertical offset changes fastest, so corners 0 and 1 share one end of the wall and
    // corners 2 and 3 the other. The segment test relies on this order.
    for (float su : {-0.5f, 0.5f})
        for (float sv : {-0.5f, 0.5f}) {
            const Eigen::Vector3f p = centre + su * u + sv * v;
            record.polygon.push_back({p.x(), p.y(), p.z()});
        }
    return record;
}

struct StageOutput {
    std::vector<PlaneRecord> published, removed;
};

StageOutput compute(RoomLayoutAssembler& stage, const std::vector<PlaneRecord>& records,
                    const LayoutStage::State& state) {
    StageOutput run;
    stage.compute(records, state, run.published, run.removed);
    return run;
}

// Sorted, so that the comparisons do not depend on the order of publication.
std::vector<std::uint64_t> idsOf(const std::vector<PlaneRecord>& records) {
    std::vector<std::uint64_t> ids;
    for (const PlaneRecord& r : records) ids.push_back(r.id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

TEST(RoomLayoutAssembler, HeadingCoverage) {
    EXPECT_NEAR(RoomLayoutAssembler::headingCoverage(runState(0, 4)->keyframePoses), 40.00111, 1e-4);
    EXPECT_EQ(RoomLayoutAssembler::headingCoverage({}), 0.0f);
    // +z with v.y = 0.5 (26.6 degrees down) and -x; a level view and one 5 degrees down count
    // for nothing, and two poses in one bin count once.
    const float bin = 10.000277519226074f;
    EXPECT_FLOAT_EQ(RoomLayoutAssembler::headingCoverage({lookingPose(0, std::atan(0.5) * 180 / kPi),
                                                          lookingPose(270, 30), lookingPose(268, 40)}),
                    2 * bin);
    EXPECT_EQ(RoomLayoutAssembler::headingCoverage({lookingPose(90, 0), lookingPose(90, 5)}), 0.0f);
    // A heading just short of the full turn must still land in a bin.
    EXPECT_FLOAT_EQ(RoomLayoutAssembler::headingCoverage({lookingPose(359.999, 30)}), bin);
}

TEST(RoomLayoutAssembler, GroundPublicationTable) {
    // The height rel is the ground's d minus the camera's y, for example 1.6 - 1.0 = 0.6. A height
    // of 0.6 fails with 40 degrees of coverage but passes with 13 bins, about 130 degrees, while
    // 2.3 fails with 40.
    struct Case {
        double cameraY;
        int headings;
        bool published;
    } cases[] = {
        {0.0, 4, true},    // rel 1.6, coverage 40
        {1.0, 4, false},   // rel 0.6
        {1.0, 13, true},   // coverage above 120
        {0.0, 3, true},    // three bins make 30.0008
        {0.0, 2, false},   // coverage 20
        {0.0, 0, false},   // no keyframes
        {-0.7, 4, false},  // rel 2.3
    };
    for (const Case& c : cases) {
        RoomLayoutAssembler stage;
        const StageOutput run = compute(stage, {ground(1.6)}, runState(c.cameraY, c.headings));
        ASSERT_EQ(run.published.size(), c.published ? 1u : 0u) << c.cameraY << " " << c.headings;
        if (c.published) {
            EXPECT_EQ(run.published[0].id, 0u);
        }
        // The ground is held in each case, published or not, so a later call can publish it
        // without a new record.
        EXPECT_EQ(stage.groundPlanes.size(), 1u);
    }
}

TEST(RoomLayoutAssembler, HeldGroundMovesOnlyDownwards) {
    RoomLayoutAssembler stage;
    compute(stage, {ground(1.6)}, runState(0, 4));
    EXPECT_EQ(compute(stage, {ground(1.5)}, runState(0, 4)).published.at(0).plane.d, 1.6);
    EXPECT_EQ(compute(stage, {ground(std::nan(""))}, runState(0, 4)).published.at(0).plane.d, 1.6);
    const StageOutput lower = compute(stage, {ground(1.7)}, runState(0, 4));
    EXPECT_EQ(lower.published.at(0).plane.d, 1.7);
    EXPECT_EQ(lower.published.at(0).id, 0u);
    EXPECT_EQ(stage.nextPlaneId, 1u);
}

TEST(RoomLayoutAssembler, BlendingKeepsTheIdAndMixesNearbyWalls) {
    RoomLayoutAssembler stage;
    PlaneRecord held = wall(1, 0, {2, 0, 0}, 1.0f);
    held.id = 7;

    PlaneRecord near = wall(1, 10, {2.1f, 0, 0}, 0.0f);
    stage.blendWithHeldPlane(near, held);
    EXPECT_EQ(near.id, 7u);
    const double h = 10 * kPi / 180;
    // The new wall weighs 0.1 and the held one 0.9: a = 0.1 * 0.98481 + 0.9 = 0.99848. The mixed
    // normal is not scaled back to unit length, which would give a = 0.99985 and miss the
    // tolerance. The score mixes alike: 0.1 * 0 + 0.9 * 1 = 0.9.
    EXPECT_NEAR(near.plane.a, 0.1 * std::cos(h) + 0.9, 1e-6);
    EXPECT_NEAR(near.plane.c, 0.1 * std::sin(h), 1e-6);
    EXPECT_NEAR(near.score, 0.9, 1e-6);
    // The corners have to move onto the mixed plane, or polygon and equation would disagree.
    for (const Point3f& p : near.polygon)
        EXPECT_NEAR(near.plane.a * p[0] + near.plane.b * p[1] + near.plane.c * p[2] + near.plane.d, 0.0,
                    1e-5);

    // At 40 degrees apart the normals are too different to mix: the wall takes over the id but
    // keeps its own plane and score.
    PlaneRecord far = wall(1, 40, {2, 0, 0}, 0.5f);
    const PlaneEquation before = far.plane;
    stage.blendWithHeldPlane(far, held);
    EXPECT_EQ(far.id, 7u);
    EXPECT_EQ(far.plane.a, before.a);
    EXPECT_EQ(far.plane.c, before.c);
    EXPECT_EQ(far.score, 0.5f);
}

// A score of 0.3 is enough to be published and 0.2 is not. The weak wall still gets id 3 and stays
// in wallPlanes, so it can gain strength in later calls; its removal record carries id and kind
// but no corners.
TEST(RoomLayoutAssembler, WeakWallsAreWithdrawnButHeld) {
    RoomLayoutAssembler stage;
    const StageOutput run = compute(stage,
                                    {ground(1.6), wall(1, 0, {2, 0, 0}, 1.0f), wall(2, 90, {0, 0, 3}, 0.3f),
                                     wall(3, 180, {-2, 0, 0}, 0.2f)},
                                    runState(0, 4));
    // Ground 0, walls 1 to 3 in record order.
    EXPECT_EQ(idsOf(run.published), (std::vector<std::uint64_t>{0, 1, 2}));
    ASSERT_EQ(run.removed.size(), 1u);
    EXPECT_EQ(run.removed[0].id, 3u);
    EXPECT_EQ(run.removed[0].kind, kPlaneKindWall);
    EXPECT_TRUE(run.removed[0].polygon.empty());
    EXPECT_EQ(stage.wallPlanes.size(), 3u);
}

// The planes are 0.1 m apart and count as one wall even though the squares do not overlap, with z
// from -0.5 to 0.5 against 1 to 2. Unlike a weak wall, the covered one is also dropped from
// wallPlanes.
TEST(RoomLayoutAssembler, CoplanarWallWithTheSmallerIdIsCovered) {
    RoomLayoutAssembler stage;
    const StageOutput run = compute(
        stage, {ground(1.6), wall(1, 0, {2, 0, 0}, 0.8f), wall(2, 0, {2.1f, 0, 1.5f}, 0.8f)}, runState(0, 4));
    EXPECT_EQ(idsOf(run.published), (std::vector<std::uint64_t>{0, 2}));
    EXPECT_EQ(idsOf(run.removed), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(stage.wallPlanes.size(), 1u);
}

// Wall 1 has the highest score and sets the axes. Wall 2 at 20 degrees turns to 0, wall 3 at 160
// turns to 180 and so keeps its facing side, wall 4 at 70 turns to 90, and wall 5 at 45 is too far
// from either axis and stays. The centres lie far apart so that no wall covers another.
TEST(RoomLayoutAssembler, WallsSnapToTheBestWallAndItsPerpendicular) {
    RoomLayoutAssembler stage;
    const StageOutput run = compute(
        stage,
        {ground(1.6), wall(1, 0, {5, 0, 0}, 1.0f), wall(2, 20, {0, 0, 9}, 0.9f),
         wall(3, 160, {-7, 0, 0}, 0.9f), wall(4, 70, {0, 0, -11}, 0.9f), wall(5, 45, {20, 0, 20}, 0.9f)},
        runState(0, 4));
    ASSERT_EQ(run.published.size(), 6u);
    for (const PlaneRecord& r : run.published) {
        if (r.kind != kPlaneKindWall) continue;
        const std::uint64_t key = r.segmentKeys[0].words[2];
        // Indexed by the wall's key, which the helper's segment key carries in words[2]; entry 0
        // is a filler, as keys start at 1.
        const double expectedA[] = {0, 1, 1, -1, 0, std::cos(kPi / 4)};
        const double expectedC[] = {0, 0, 0, 0, 1, std::sin(kPi / 4)};
        EXPECT_NEAR(r.plane.a, expectedA[key], 1e-6) << key;
        EXPECT_NEAR(r.plane.c, expectedC[key], 1e-6) << key;
        for (const Point3f& p : r.polygon)
            EXPECT_NEAR(r.plane.a * p[0] + r.plane.b * p[1] + r.plane.c * p[2] + r.plane.d, 0.0, 1e-4);
    }
    // The held walls keep their measured geometry.
    EXPECT_NEAR(stage.wallPlanes.at(test::FakeWorld::keyOf({1, 2}, 2)).plane.a, std::cos(20 * kPi / 180),
                1e-6);
}

TEST(RoomLayoutAssembler, WallsFollowTheirMapSegment) {
    RoomLayoutAssembler stage;
    auto state = runState(0, 4);
    state->segments = std::make_shared<std::vector<MapSegment>>();
    state->segmentKeys = std::make_shared<std::vector<SegmentKey>>();
    // The segment now runs along z at x = 2: the wall's normal is ±x.
    state->segments->push_back({{2.0f, 0.0f, -1.0f}, {2.0f, 0.0f, 1.0f}});
    // Must equal the key that wall(1, ...) puts in its record, and sit at the same index as its
    // segment, for the wall to find it.
    state->segmentKeys->push_back(test::FakeWorld::keyOf({1, 2}, 1));
    compute(stage, {ground(1.6), wall(1, 10, {2, 0, 0}, 1.0f)}, state);
    // The held plane is checked, so the correction from the 10 degree tilt has to reach the stored
    // wall and not just the published copy.
    const PlaneRecord& held = stage.wallPlanes.begin()->second;
    EXPECT_NEAR(held.plane.a, 1.0, 1e-6);
    EXPECT_EQ(held.plane.b, 0.0);
    EXPECT_NEAR(held.plane.c, 0.0, 1e-6);
    ASSERT_EQ(held.polygon.size(), 4u);
    // Same width and height, with the first and third corners one height below the others.
    EXPECT_NEAR(held.polygon[2][2] - held.polygon[0][2], 1.0, 1e-5);
    EXPECT_NEAR(held.polygon[0][1] - held.polygon[1][1], 1.0, 1e-5);
}

TEST(RoomLayoutAssembler, WallsForgottenWithoutGroundAreWithdrawn) {
    RoomLayoutAssembler stage;
    const StageOutput first = compute(
        stage, {ground(1.6), wall(1, 0, {2, 0, 0}, 1.0f), wall(2, 90, {0, 0, 3}, 1.0f)}, runState(0, 4));
    EXPECT_EQ(first.published.size(), 3u);
    // The camera now stands 0.6 m above the ground: no ground, so the walls go.
    const StageOutput second = compute(stage, {}, runState(1.0, 4));
    EXPECT_TRUE(second.published.empty());
    // The ground is missing from the removed list too: it goes unpublished without being
    // withdrawn.
    EXPECT_EQ(idsOf(second.removed), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_TRUE(stage.wallPlanes.empty());
    // Seen again later, they come back under new ids.
    const StageOutput third = compute(stage, {wall(1, 0, {2, 0, 0}, 1.0f)}, runState(0, 4));
    // The ground returns as 0 without a new record because it was held throughout. Ids 1 and 2 are
    // spent, so the wall gets 3.
    EXPECT_EQ(idsOf(third.published), (std::vector<std::uint64_t>{0, 3}));
}

TEST(RoomLayoutAssembler, ResetRestartsIds) {
    RoomLayoutAssembler stage;
    compute(stage, {ground(1.6), wall(1, 0, {2, 0, 0}, 1.0f)}, runState(0, 4));
    stage.reset();
    EXPECT_TRUE(stage.groundPlanes.empty());
    EXPECT_TRUE(stage.wallPlanes.empty());
    // With no ground held the wall is withdrawn at once, and its removal record shows that
    // numbering began again at 0.
    EXPECT_EQ(compute(stage, {wall(9, 0, {2, 0, 0}, 1.0f)}, runState(0, 4)).removed.at(0).id, 0u);
}

TEST(RoomLayoutAssembler, PrepareTakesPosesFromTheTracker) {
    RoomLayoutAssembler stage;
    EXPECT_EQ(stage.prepare({1}, nullptr, nullptr), nullptr);

    test::FakeTrackerDataSource tracker;
    tracker.fake.addAnchor({1, 2}, test::identityTransform(0, 0, 0));
    tracker.cameraTime = -1.0;
    // Without a camera time a request for {1} gets no state, while the request for {2} on the next
    // line still does.
    EXPECT_EQ(stage.prepare({1}, &tracker, nullptr), nullptr);
    ASSERT_NE(stage.prepare({2}, &tracker, nullptr), nullptr);

    tracker.cameraTime = 3.0;
    tracker.cameraRecord.pose.setIdentity();
    tracker.cameraRecord.pose.m[10] = 0.25f;
    tracker.cameraRecord.secondPose.setIdentity();
    tracker.cameraRecord.secondPose.m[10] = 1.0f;
    tracker.cameraRecord.thirdPose.setIdentity();
    tracker.cameraRecord.thirdPose.m[10] = 0.5f;
    auto geometric = std::make_shared<GeometricEstimatorState>();
    geometric->segments = std::make_shared<std::vector<MapSegment>>(1);
    geometric->segmentKeys = std::make_shared<std::vector<SegmentKey>>(1);
    // Statuses 1 and 4 take pose alone. Status 0 combines it with secondPose, 0.25 + 1.0 = 1.25,
    // and status 2 with thirdPose, 0.25 + 0.5 = 0.75; the rotations are identities, so the heights
    // simply add. Other statuses give a NaN pose instead of no state.
    struct Case {
        std::int32_t status;
        float y;
    } cases[] = {{1, 0.25f}, {4, 0.25f}, {0, 1.25f}, {2, 0.75f}, {3, NAN}, {-1, NAN}};
    for (const Case& c : cases) {
        tracker.cameraRecord.status = c.status;
        const auto state = std::dynamic_pointer_cast<State>(stage.prepare({1}, &tracker, geometric));
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(state->keyframePoses.size(), 1u);
        // Compares pointers: the state shares the geometric estimator's segments instead of
        // copying them.
        EXPECT_EQ(state->segments, geometric->segments);
        if (std::isnan(c.y)) {
            EXPECT_TRUE(state->cameraPose.hasNan());
        } else {
            EXPECT_FLOAT_EQ(state->cameraPose.translation()[1], c.y) << c.status;
        }
    }
}

TEST(RoomLayoutAssembler, SegmentKeyHash) {
    SegmentKey key;
    key.words[0] = 1;
    key.words[1] = 2;
    key.words[2] = (std::uint64_t(3) << 32) | 0xFFFFFFFFu;  // halves 3 and -1
    // Not part of the hash, as the second key below confirms.
    key.words[3] = 99;
    // pi(1, 2) = 8; pi(-1, 3) wraps to 6; pi(8, 6) = 111.
    EXPECT_EQ(hashSegmentKey(key), 111u);
    SegmentKey other = key;
    other.words[3] = 5;
    EXPECT_EQ(hashSegmentKey(other), hashSegmentKey(key));
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

TEST(RoomLayoutAssemblerPipeline, WallsForgottenWithoutGroundLeaveThePlaneStore) {
    auto script = std::make_shared<test::FakeStageScript>();
    StageFactories factories = test::fakeStageFactories(script);
    // Puts the real assembler in place of the fake second stage; the other stages stay scripted.
    factories.makeStageTwo = [](std::int32_t) { return std::make_unique<RoomLayoutAssembler>(); };
    RoomLayoutPipeline pipeline(0, 0, Json::object(), factories);
    PlaneStore store;
    pipeline.setListener(&store);

    auto tracker = std::make_shared<test::FakeTrackerDataSource>();
    // The same four headings as runState(0, 4), about 40 degrees of coverage, enough to publish a
    // ground 1.6 m below the camera.
    for (int k = 0; k < 4; ++k) {
        const Affine3x4 pose = lookingPose(5.0 + 10.0 * k, 30.0);
        RigidTransform anchorPose;
        for (int i = 0; i < 12; ++i) anchorPose.m[i] = pose.m[i];
        tracker->fake.addAnchor({1, static_cast<std::uint64_t>(k)}, anchorPose);
    }
    tracker->cameraTime = 1.0;
    tracker->cameraRecord.status = 1;
    tracker->cameraRecord.pose.setIdentity();

    // One entry for each run: the first finds a ground and two walls, the second nothing, so what
    // changes then comes from the camera height alone.
    script->found = {{ground(1.6), wall(1, 0, {2, 0, 0}, 1.0f), wall(2, 90, {0, 0, 3}, 1.0f)}, {}};
    std::vector<PublishedPlane> planes;
    pipeline.run(tracker, {1, 2}, true);
    store.applyPendingEvents();
    store.snapshot(planes);
    EXPECT_EQ(planes.size(), 3u);

    tracker->cameraRecord.pose.m[10] = 1.0f;  // 0.6 m above the ground
    pipeline.run(tracker, {1, 2}, true);
    store.applyPendingEvents();
    store.snapshot(planes);
    // The walls are withdrawn from the store, but the ground, which gets no removal, remains
    // there.
    ASSERT_EQ(planes.size(), 1u);
    EXPECT_EQ(planes[0].kind, kPlaneKindGround);
}

}  // namespace
}  // namespace kv
