/*
 * Checks how matching costs over trial heights become height candidates, and how candidates are
 * fused into histograms. The first tests feed in hand-written costs; the others render a floor at
 * 1.21 m, let processFrame make a keyframe of the first view and call single steps against a
 * second view. Points carry their own candidates and histograms, while globalHistogram is shared
 * by all of them, so a test sets up the keyframe first and then reads these fields directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "../../support/rendered_room.h"
#include "planedetector/point_triangulator/reference_point_triangulator.h"

namespace kv {
namespace {

using Mode = ReferencePointTriangulator;
using Costs = std::vector<std::pair<float, float>>;

const test::PinholeCamera kCamera;
constexpr float kFloor = 1.21f;

Costs curve(std::initializer_list<float> costs) {
    Costs out;
    float h = 1.0f;
    for (float c : costs) out.emplace_back(c, h += 0.01f);
    return out;
}

// Index 3 of seven costs has three neighbours on each side that rise outwards, so it is accepted.
// The drop from 2.5 to 2.4 breaks the rise, and indices 2 and 4 in the next two curves leave just
// two neighbours on one side, too few even though they hold the lowest cost.
TEST(PointTriangulatorSearch, AcceptsOnlyClearLocalMinima) {
    PatchTrackingPlaneDetectorSettings settings;
    Mode cosine(settings);
    const Costs valley = curve({5, 4, 3, 2, 3, 4, 5});
    EXPECT_TRUE(cosine.isAcceptedLocalMinimum(3, valley, 2.0f));
    EXPECT_FALSE(cosine.isAcceptedLocalMinimum(3, curve({5, 4, 3, 2, 2.5f, 2.4f, 5}), 2.0f));
    EXPECT_FALSE(cosine.isAcceptedLocalMinimum(2, curve({5, 4, 2, 3, 4, 5, 6, 7}), 2.0f));
    EXPECT_FALSE(cosine.isAcceptedLocalMinimum(4, curve({9, 8, 7, 6, 5, 6, 7}), 5.0f));
    // 0.5 against a lowest 0.4 elsewhere: too far for the cosine's margin, close enough for L1's.
    const Costs twoValleys = curve({20, 10, 5, 0.5f, 5, 10, 20, 30, 20, 10, 0.4f, 10, 20, 30});
    EXPECT_FALSE(cosine.isAcceptedLocalMinimum(3, twoValleys, 0.4f));
    settings.patchComparison = 0;
    Mode l1(settings);
    EXPECT_TRUE(l1.isAcceptedLocalMinimum(3, twoValleys, 0.4f));
    // NaN inside the window neither breaks the rise nor raises the largest cost.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(cosine.isAcceptedLocalMinimum(3, curve({5, 4, nan, 2, 3, 4, 5}), 2.0f));
}

// Two of five entries survive. The range includes its lower end -2 and excludes its upper end 2, a
// NaN height is dropped, and a cost of the largest float marks an entry that has no usable result,
// although its height 1.2 is valid.
TEST(PointTriangulatorSearch, CandidatesFromCostsKeepTheRangeAndSkipUnrefinedEntries) {
    Mode mode{PatchTrackingPlaneDetectorSettings()};
    mode.globalHistogram.reset(new Mode::GlobalHeightHistogram(-2.0f, 2.0f, 0.02f));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const auto candidates = mode.candidatesFromCosts(
        {{0.1f, -2.0f}, {0.2f, 2.0f}, {0.3f, nan}, {std::numeric_limits<float>::max(), 1.2f}, {0.4f, 1.2f}});
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0].height, -2.0f);
    EXPECT_EQ(candidates[1].cost, 0.4f);
    // The bounds lie two 0.02 m bins either side. The sum is formed in double and then narrowed,
    // as a float sum could round differently and fail the exact comparison.
    EXPECT_EQ(candidates[1].upper, static_cast<float>(double(1.2f) + 0.04));
    EXPECT_EQ(candidates[1].lower, static_cast<float>(double(1.2f) - 0.04));
}

// A reference of the rendered floor and a target 0.2 m further along.
struct FloorPair {
    std::unique_ptr<Mode> mode;
    std::shared_ptr<Mode::ReferenceKeyframe> reference;
    std::shared_ptr<Mode::FrameData> target;

    explicit FloorPair(PatchTrackingPlaneDetectorSettings settings = {}) {
        test::RoomOptions options;
        options.floorHeight = kFloor;
        const test::RenderedRoom room(options);
        mode = std::make_unique<Mode>(settings);
        const Affine3x4 pose0 = test::roomPathPose(0), pose1 = test::roomPathPose(20);
        mode->processFrame(test::toCameraImage(room.render(kCamera, pose0, 1), kCamera, 10.0, false),
                           GrayCameraImage(), pose0, GrayCameraImage());
        reference = mode->references.begin()->second;
        target = std::make_shared<Mode::FrameData>(
            test::toCameraImage(room.render(kCamera, pose1, 2), kCamera, 11.0, false), pose1,
            GrayCameraImage());
        // Building the frame leaves its gradient planes empty, and the analytic alignment cannot
        // work on a target without them.
        computeScaledSobelPlanes(target->image, target->gradientX, target->gradientY);
    }
};

TEST(PointTriangulatorSearch, DenseSearchFindsTheFloorAndKeepsCandidatesPerSample) {
    // With 1 a sample keeps at most one candidate and with 0 none; with -1 the test asks only that
    // some sample kept one.
    for (int perSample : {1, 0, -1}) {
        PatchTrackingPlaneDetectorSettings settings;
        settings.candidatesPerSample = perSample;
        FloorPair pair(settings);
        pair.mode->matchReferencePoints(*pair.reference, *pair.target);
        std::size_t most = 0, near = 0, points = 0;
        for (const auto& point : pair.reference->points) {
            if (!point.denseSearched) continue;
            ++points;
            most = std::max(most, point.candidates.size());
            if (perSample == 1 && point.candidates.size() == 1 &&
                std::fabs(point.candidates[0].height - kFloor) < 0.02f)
                ++near;
        }
        // Without searched points the share below would hold trivially as 0 >= 0. It uses whole
        // numbers, so 22 points need 66 / 4 = 16 near the floor.
        ASSERT_GT(points, 10u);
        if (perSample == 1) {
            EXPECT_EQ(most, 1u);
            EXPECT_GE(near, points * 3 / 4);
        }
        if (perSample == 0) {
            EXPECT_EQ(most, 0u);
        }
        if (perSample == -1) {
            EXPECT_GE(most, 1u);
        }
    }
}

TEST(PointTriangulatorSearch, RefinementConvergesOnTheFloorAndFailedStartsGiveNoCandidate) {
    FloorPair pair;
    Mode::ReferencePoint& point = pair.reference->points[22];
    point.candidates = {{kFloor + 0.03f, 0, 0, 0}};
    Costs out;
    pair.mode->refineHeightCandidates(out, *pair.reference, *pair.target, 22);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(out[0].second, kFloor, 0.01);
    EXPECT_LT(out[0].first, std::numeric_limits<float>::max());

    // A target too small for the warped patch: the first linearisation fails.
    GrayCameraImage tiny;
    tiny.allocate(40, 30);
    tiny.info = pair.target->image.info;
    Mode::FrameData small(tiny, pair.target->pose, GrayCameraImage());
    out.clear();
    pair.mode->refineHeightCandidates(out, *pair.reference, small, 22);
    // A failed start still leaves an entry, with the largest float as its cost.
    // candidatesFromCosts drops it, which keeps the marker from being fused as a real height.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].first, std::numeric_limits<float>::max());
    EXPECT_TRUE(pair.mode->candidatesFromCosts(out).empty());
}

TEST(PointTriangulatorSearch, UnboundDistanceGivesNoCost) {
    PatchTrackingPlaneDetectorSettings settings;
    // No distance is bound to 7, so the cost is NaN and cannot pass for a good match; 2 is bound
    // and must give a small cost at the true height.
    settings.patchComparison = 7;
    FloorPair pair(settings);
    EXPECT_TRUE(std::isnan(pair.mode->patchMatchingCost(22, *pair.reference, *pair.target, kFloor)));
    settings.patchComparison = 2;
    FloorPair bound(settings);
    EXPECT_LT(bound.mode->patchMatchingCost(22, *bound.reference, *bound.target, kFloor), 0.05f);
}

// The second frame reuses the reference's own image and with it the timestamp, which makes the
// pair simultaneous. The variance expected below, 0.0004, is the square of 0.02 m.
TEST(PointTriangulatorFusion, SameTimeCandidatesUseTheStereoSigmaAndAreAlwaysOffered) {
    FloorPair pair;
    Mode::FrameData sameTime(pair.reference->image, test::secondCameraPose(pair.reference->pose),
                             GrayCameraImage());
    // Bounds below the histogram start at bin 0.
    pair.mode->fuseCandidateHeights(*pair.reference, sameTime, {{kFloor, kFloor + 0.01f, -5.0f, 0.1f}}, 3);
    const auto& bins = pair.reference->points[3].histogram->bins;
    const Mode::GlobalHeightHistogram& global = *pair.mode->globalHistogram;
    // The cast rounds down here, as kFloor lies above min. The row also indexes the point's own
    // bins, so both histograms have to share their minimum and step.
    const int row = static_cast<int>((kFloor - global.min) / global.step);
    EXPECT_EQ(bins[0].observations.size(), 1u);
    EXPECT_EQ(bins[static_cast<std::size_t>(row)].variance, 0.0004f);
    // The bins run through the one holding upper.
    EXPECT_EQ(bins[static_cast<std::size_t>(row + 1)].observations.size(), 1u);
    EXPECT_EQ(bins[static_cast<std::size_t>(row + 2)].observations.size(), 0u);
    // Every fused bin is offered; all carry the same mean, so one estimate is held.
    std::size_t offers = 0;
    for (const auto& bin : global.bins) offers += bin.count({pair.reference->timeMs(), 3});
    EXPECT_EQ(offers, 1u);
    EXPECT_EQ(global.bins[static_cast<std::size_t>(row)].count({pair.reference->timeMs(), 3}), 1u);
    // The same pair of frames again adds nothing.
    pair.mode->histogramChanged = false;
    // histogramChanged was cleared just above, so it would show any change made by this repeat.
    // One pair of frames must not count twice for the same point.
    pair.mode->fuseCandidateHeights(*pair.reference, sameTime, {{kFloor, kFloor + 0.01f, -5.0f, 0.1f}}, 3);
    EXPECT_EQ(bins[0].observations.size(), 1u);
    EXPECT_FALSE(pair.mode->histogramChanged);
}

// Each method gets a fresh pair, so no state carries over. A number without a method, here 9, must
// answer NaN for both values.
TEST(PointTriangulatorFusion, EveryMethodTriangulatesTheFloorHeight) {
    for (int method : {0, 1, 2, 3}) {
        FloorPair pair;
        const auto estimate = pair.mode->estimateHeightByPerturbedTriangulation(
            method, 22, kFloor, *pair.reference, *pair.target);
        EXPECT_NEAR(estimate.first, kFloor, 0.02) << method;
        EXPECT_GT(estimate.second, 0.0f) << method;
    }
    FloorPair pair;
    const auto none =
        pair.mode->estimateHeightByPerturbedTriangulation(9, 22, kFloor, *pair.reference, *pair.target);
    EXPECT_TRUE(std::isnan(none.first) && std::isnan(none.second));
}

}  // namespace
}  // namespace kv
