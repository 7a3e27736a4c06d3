/*
 * Drives two layout stages through compute and checks which plane records come out as published
 * and which as removed. The run helper wraps a time in seconds as a depth-frame state, so each
 * test sets the stage's clock by hand. The tracker stage remembers its planes between calls, so
 * the order of runs on one stage matters, and a case that needs a clean start makes a new stage or
 * calls reset.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "roomlayout/pass_through_layout_stage.h"
#include "roomlayout/tracker_layout_stage.h"

namespace kv {
namespace {

PlaneRecord record(std::int32_t kind, std::uint64_t id, PlaneEquation plane, double time) {
    PlaneRecord r;
    r.kind = kind;
    r.id = id;
    r.plane = plane;
    r.timestamp = time;
    // The id doubles as the x of the single polygon point, so a test can tell whose polygon
    // survived a merge.
    r.polygon = {{static_cast<float>(id), 0, 0}};
    return r;
}

LayoutStage::State depthTime(double seconds) {
    auto state = std::make_shared<TrackerLayoutStage::TrackerLayoutStageState>();
    state->depthFrameMetadata.sensorKind = 0;
    state->depthFrameMetadata.timestamp = seconds;
    // With no exposure, its start, middle and end are the same instant.
    state->depthFrameMetadata.exposureDuration = 0.0;
    return state;
}

struct StageOutput {
    std::vector<PlaneRecord> published, removed;
};

StageOutput run(LayoutStage& stage, const std::vector<PlaneRecord>& records, double now) {
    StageOutput out;
    stage.compute(records, depthTime(now), out.published, out.removed);
    return out;
}

const PlaneEquation kFloor{0, 1, 0, -1.0};

TEST(PassThroughLayoutStage, PublishesEveryRecordAsItCame) {
    PassThroughLayoutStage stage;
    const std::vector<PlaneRecord> records = {record(1, 7, kFloor, 1.0),
                                              record(2, kUnassignedPlaneId, {}, 2.0)};
    // The leftover record in removed must be gone afterwards, which shows that compute empties its
    // outputs.
    std::vector<PlaneRecord> published, removed = {record(0, 1, kFloor, 0)};
    stage.compute(records, stage.process({}, nullptr, nullptr), published, removed);
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[0].id, 7u);
    EXPECT_EQ(published[1].kind, 2);
    EXPECT_TRUE(removed.empty());
}

TEST(TrackerLayoutStage, NumbersNewPlanesAndMergesMatchingOnes) {
    TrackerLayoutStage stage;
    // The same plane twice in one run: records of one run never match each other.
    StageOutput first =
        run(stage, {record(0, 99, kFloor, 1.0), record(0, 99, kFloor, 1.0), record(1, 5, kFloor, 1.0)}, 1.0);
    // Three records go in and two come out: the one of kind 1 is dropped. The two floors take ids
    // 0 and 1 in place of their own 99, so the next id is 2.
    ASSERT_EQ(first.published.size(), 2u);
    EXPECT_EQ(stage.nextPlaneId, 2u);

    struct Case {
        const char* name;
        PlaneEquation plane;
        bool matches;
    };
    // The floor has d = -1.0, so -1.4 is 0.4 m away and -1.6 is 0.6 m away. The perpendicular
    // plane has the floor's d, so only its direction can rule it out.
    const std::vector<Case> cases = {{"tilted a little, 0.4 m away", {0, 1, 0.1, -1.4}, true},
                                     {"parallel, 0.6 m away", {0, 1, 0, -1.6}, false},
                                     {"perpendicular", {0, 0, 1, -1.0}, false}};
    for (const Case& c : cases) {
        TrackerLayoutStage fresh;
        run(fresh, {record(0, 0, kFloor, 1.0)}, 1.0);
        const StageOutput second = run(fresh, {record(0, 3, c.plane, 2.0)}, 2.0);
        bool merged = false;
        // Without a merge the old plane may be listed too, so the time 2.0 picks out the record of
        // the second run. A merged record has the new time but keeps the old id, equation and
        // polygon, hence x = 0 and not 3.
        for (const PlaneRecord& p : second.published)
            if (p.timestamp == 2.0) {
                merged = p.id == 0;
                if (merged) {
                    EXPECT_EQ(p.plane.d, -1.0) << c.name;
                    EXPECT_EQ(p.polygon[0][0], 0.0f) << c.name;
                }
            }
        EXPECT_EQ(merged, c.matches) << c.name;
    }
}

TEST(TrackerLayoutStage, WithdrawsPlanesUnseenForFiveSeconds) {
    TrackerLayoutStage stage;
    run(stage, {record(0, 0, kFloor, 10.0), record(0, 0, {1, 0, 0, -3.0}, 10.1)}, 10.1);
    // The ages are now 4.95 s and 4.85 s, both under the limit. At 15.0 the first plane is exactly
    // 5.0 s old and goes, while the second, at 4.9 s, stays.
    const StageOutput kept = run(stage, {}, 14.95);
    EXPECT_EQ(kept.published.size(), 2u);
    const StageOutput later = run(stage, {}, 15.0);
    ASSERT_EQ(later.published.size(), 1u);
    ASSERT_EQ(later.removed.size(), 1u);
    EXPECT_EQ(later.removed[0].kind, 0);
    // The floor had b = 1, so a removed record comes without its plane and polygon.
    EXPECT_EQ(later.removed[0].plane.b, 0.0);
    EXPECT_TRUE(later.removed[0].polygon.empty());
    stage.reset();
    // Numbering starts again at 0, and the plane left over from before the reset is not published.
    const StageOutput afterReset = run(stage, {record(0, 8, kFloor, 20.0)}, 20.0);
    ASSERT_EQ(afterReset.published.size(), 1u);
    EXPECT_EQ(afterReset.published[0].id, 0u);
}

TEST(TrackerLayoutStage, NeedsATrackerWithADepthFrame) {
    TrackerLayoutStage stage;
    EXPECT_EQ(stage.prepare({}, nullptr, nullptr), nullptr);
}

}  // namespace
}  // namespace kv
