/*
 * Runs the map queries against a fake tracker whose anchors, landmarks, frames and keyframes each
 * test sets up by hand. Landmarks are given relative to an anchor, and the queries move them by
 * that anchor's pose into one common frame. Point queries replace what the output lists held,
 * while anchor poses are appended. The last tests call the world's reference direction lookup
 * directly, following its fallback from the current frame to the keyframes and its throws when a
 * record is missing.
 */
#include "roomlayout/tracker_world_queries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "fake_tracker.h"

namespace kv {
namespace {

using test::FakeTrackerDataSource;
using test::FakeWorld;
using test::identityTransform;

const AnchorId kA{1, 1};
const AnchorId kB{2, 7};
const AnchorId kMissing{9, 9};

TEST(TrackerWorldQueries, MapPointsSkipUnknownAnchorsKeepingListsAligned) {
    FakeTrackerDataSource source;
    auto a = source.fake.addAnchor(kA, identityTransform(1, 0, 0));
    auto b = source.fake.addAnchor(kB, identityTransform(0, 0, 5));
    a->points.push_back({FakeWorld::keyOf(kA, 1), {0, 1, 0}});
    // This anchor is not in the world, so the point has no pose to be moved by and must vanish
    // together with its key.
    a->points.push_back({FakeWorld::keyOf(kMissing, 2), {0, 2, 0}});
    // A landmark kept by one anchor but given in the frame of another.
    a->points.push_back({FakeWorld::keyOf(kB, 3), {0, 3, 0}});
    b->points.push_back({FakeWorld::keyOf(kB, 4), {0, 4, 0}});

    // Both lists start with stale content of different lengths, one point and five keys, and must
    // both end with three entries.
    std::vector<Point3f> points = {{7, 7, 7}};
    std::vector<SegmentKey> keys(5);
    queryMapPoints(source, points, &keys);
    ASSERT_EQ(points.size(), 3u);
    ASSERT_EQ(keys.size(), points.size());
    // Sorting by the landmark number in words[2] frees the checks from the order in which anchors
    // are visited.
    std::vector<std::pair<std::uint64_t, Point3f>> got;
    for (size_t i = 0; i < points.size(); ++i) got.push_back({keys[i].words[2], points[i]});
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got[0].second, (Point3f{1, 1, 0}));
    // Landmark 3 is stored with kA, but its key names kB, so kB's shift of 5 in z applies: (0, 3,
    // 0) becomes (0, 3, 5), not (1, 3, 0).
    EXPECT_EQ(got[1].second, (Point3f{0, 3, 5}));
    EXPECT_EQ(got[2].second, (Point3f{0, 4, 5}));
    EXPECT_STREQ(source.fake.world.queryLabel, pointQueryLabel);

    points.clear();
    // The key list is optional.
    queryMapPoints(source, points, nullptr);
    EXPECT_EQ(points.size(), 3u);
}

TEST(TrackerWorldQueries, ReliableSegments) {
    // The selector picks the limit, 0 for first and 1 for second, and both uncertainties are held
    // against it. In the fourth row the limit is 0.5, so 0.6 fails although first = 9.0 would have
    // let it pass. A NaN uncertainty does not count as over the limit, and a NaN limit turns the
    // check off. A minimum of -1 refuses even 1000 observations.
    struct Case {
        const char* name;
        std::int32_t selector;
        double first, second;
        double u0, u1;
        std::uint64_t observations;
        std::int32_t minObservations;
        bool onlyReliable;
        bool kept;
    } cases[] = {
        {"within the limit, NaN uncertainty", 0, 0.5, 9.0, 0.4, std::nan(""), 3, 3, true, true},
        {"one value over the limit", 0, 0.5, 9.0, 0.4, 0.6, 3, 3, true, false},
        {"too few observations", 0, 0.5, 9.0, 0.4, 0.4, 2, 3, true, false},
        {"second limit selected", 1, 9.0, 0.5, 0.4, 0.6, 3, 3, true, false},
        {"second limit selected, within", 1, 0.1, 0.5, 0.4, 0.4, 3, 3, true, true},
        {"no limit", 0, std::nan(""), 0.1, 5.0, 5.0, 3, 3, true, true},
        {"negative minimum skips every segment", 0, 0.5, 0.5, 0.1, 0.1, 1000, -1, true, false},
        {"all segments when not only reliable", 0, 0.5, 0.5, 9.0, 9.0, 0, 3, false, true},
    };
    for (const Case& c : cases) {
        FakeTrackerDataSource source;
        source.settings = {c.minObservations, c.selector, c.first, c.second};
        auto a = source.fake.addAnchor(kA, identityTransform(0, 1, 0));
        SegmentLandmark segment;
        segment.key = FakeWorld::keyOf(kA, 11);
        segment.endpoints = {{{0, 0, 0}, {1, 0, 0}}};
        segment.firstUncertainty = c.u0;
        segment.secondUncertainty = c.u1;
        a->segments.push_back(segment);
        // With zero observations the segment gets no entry at all, so the last row also shows that
        // a missing count does no harm when the reliability filter is off.
        if (c.observations != 0) source.fake.world.observationCounts[segment.key] = c.observations;

        std::vector<MapSegment> segments;
        std::vector<SegmentKey> keys;
        queryMapLineSegments(source, segments, c.onlyReliable, &keys);
        ASSERT_EQ(segments.size(), c.kept ? 1u : 0u) << c.name;
        ASSERT_EQ(keys.size(), segments.size()) << c.name;
        if (c.kept) {
            // Both endpoints are shifted by the anchor's (0, 1, 0).
            EXPECT_EQ(segments[0].p0, (Point3f{0, 1, 0}));
            EXPECT_EQ(segments[0].p1, (Point3f{1, 1, 0}));
            EXPECT_EQ(keys[0], segment.key);
        }
    }
}

TEST(TrackerWorldQueries, AnchorPosesAppendAndQueriesRunOnTheWorldQueue) {
    FakeTrackerDataSource source;
    source.fake.addAnchor(kA, identityTransform(1, 2, 3));
    source.fake.addAnchor(kB, identityTransform(4, 5, 6));
    bool onQueue = false;
    std::vector<Affine3x4> poses;
    queryAnchorPoses(source, poses);
    // The flag is read right after this call, so the test relies on visitWorld returning only once
    // the callback has run.
    visitWorld(source.fake.world, source.settings, "probe",
               [&](const MapSettings&, World& world) { onQueue = world.queue->isCurrentWorker(); });
    EXPECT_TRUE(onQueue);
    // The list is not cleared in between: two anchors queried twice give four poses.
    queryAnchorPoses(source, poses);
    ASSERT_EQ(poses.size(), 4u);
    std::vector<float> xs;
    // m[9] is the x translation, 1 for kA and 4 for kB.
    for (const Affine3x4& p : poses) xs.push_back(p.m[9]);
    std::sort(xs.begin(), xs.end());
    EXPECT_EQ(xs, (std::vector<float>{1, 1, 4, 4}));
}

TEST(TrackerWorldQueries, CameraPoseAsksForTheTime) {
    FakeTrackerDataSource source;
    source.cameraRecord.pose.setIdentity();
    source.cameraTime = 12.5;
    // Starting from NaN shows that the 12.5 was written by the call.
    double time = std::nan("");
    EXPECT_EQ(cameraPose(source, &time).m[0], 1.0f);
    EXPECT_EQ(time, 12.5);
    // The time argument may be left out.
    EXPECT_EQ(cameraPose(source).m[4], 1.0f);
}

TEST(WorldReferenceDirection, CurrentFrameThenNewestKeyframe) {
    const double nan = std::nan("");
    FakeWorld fake;
    World& world = fake.world;
    world.currentFrameId = 50;
    fake.setFrame(50, false, {0, -1, 0});
    EXPECT_EQ(world.referenceDirection(), (Direction3d{0, -1, 0})) << "known current direction wins";

    auto anchor = fake.addAnchor(kA, identityTransform());
    anchor->referenceDirection = {0, 0, 1};
    world.currentAnchor = anchor;
    // The second argument marks the frame as anchored. Its own direction (0, -1, 0) is then
    // ignored in favour of the current anchor's.
    fake.setFrame(50, true, {0, -1, 0});
    EXPECT_EQ(world.referenceDirection(), (Direction3d{0, 0, 1})) << "an anchored frame takes its anchor's";

    // An unknown direction in the current frame sends the lookup on to the keyframes; with none of
    // those the answer stays NaN.
    fake.setFrame(50, false, {nan, 0, 0});
    EXPECT_TRUE(std::isnan(world.referenceDirection()[0])) << "no keyframes";

    auto other = fake.addAnchor(kB, identityTransform());
    other->referenceDirection = {1, 0, 0};
    // The keyframes are added out of id order, so the result must come from comparing ids. 40 has
    // no anchor id and 35 names an unknown anchor, so 30 wins. It is anchored, so it gives kB's
    // (1, 0, 0) and not its own (9, 9, 9).
    fake.addKeyframe(10, kA, false, {0, 0.5, 0.5});
    fake.addKeyframe(30, kB, true, {9, 9, 9});
    fake.addKeyframe(20, kA, false, {0.7, 0, 0});
    fake.addKeyframe(40, AnchorId{}, false, {2, 2, 2});
    fake.addKeyframe(35, kMissing, true, {3, 3, 3});
    EXPECT_EQ(world.referenceDirection(), (Direction3d{1, 0, 0}))
        << "largest id with a known direction; no anchor id and an unknown anchor are skipped";

    // Now keyframe 30 has no known direction either, and the next lower id, 20, answers with its
    // own.
    other->referenceDirection = {nan, 0, 0};
    EXPECT_EQ(world.referenceDirection(), (Direction3d{0.7, 0, 0}));
}

// Three lookups fail in turn: the current frame's record, the keyframe's anchor entry and the
// keyframe's frame record. Each step supplies what the one before lacked, so the next lookup is
// reached.
TEST(WorldReferenceDirection, MissingFrameRecordsThrow) {
    FakeWorld fake;
    fake.world.currentFrameId = 5;
    try {
        fake.world.referenceDirection();
        FAIL() << "expected std::out_of_range";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid unordered_map<K, T> key");
    }
    // The NaN matters: a known direction would be returned at once and the keyframes never looked
    // at.
    fake.setFrame(5, false, {std::nan(""), 0, 0});
    fake.world.keyframeIds.push_back(3);
    EXPECT_THROW(fake.world.referenceDirection(), std::out_of_range) << "keyframe without its entry";
    fake.world.keyframeAnchors[3] = kA;
    EXPECT_THROW(fake.world.referenceDirection(), std::out_of_range) << "keyframe without its frame record";
}

}  // namespace
}  // namespace kv
