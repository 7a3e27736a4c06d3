/*
 * Drives the matcher one stage at a time, often by writing its state directly, then runs it whole
 * over a rendered room. Frames become reference keyframes; matching a reference with the current
 * frame gives cost curves, whose minima vote into a height histogram. Peaks of that histogram
 * select inlier samples, and converged points are clustered into planes. The scene tests take the
 * full path and check that one floor yields a plane at its height, twice the same, and that a
 * uniform floor yields none near it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "VL/VisualLogging.h"
#include "sensor/visual/visual_logger.h"
#include "planedetector/primitives/inverse_variance_fusion.h"
#include "planedetector/patch_tracking_plane_detector.h"
#include "planedetector/sample_matcher/reference_sample_matcher.h"
#include "../../support/rendered_room.h"
#include "../../support/scene_walks.h"

namespace kv {
namespace {

using Matcher = ReferenceSampleMatcher;

const test::PinholeCamera kSmallCamera{225, 225, 160, 120, 320, 240};

GrayCameraImage timedImage(double time, int width = 320, int height = 240) {
    return test::toCameraImage(test::noiseTexture(width, height, 5), kSmallCamera, time, false);
}

// Identity pose moved by x along the first axis: elements are stored by column, so index 9 starts
// the translation.
Affine3x4 at(float x) {
    Affine3x4 pose;
    pose.setIdentity();
    pose.m[9] = x;
    return pose;
}

TEST(ReferenceSampleMatcher, ReferencesByMotionAndLifetime) {
    struct Case {
        const char* name;
        float second;
        std::size_t references;
    };
    // The distance limit is exclusive: a second reference needs more than 0.1 m of movement, not
    // just 0.1 m.
    for (const Case& c : {Case{"still", 0.0f, 1}, Case{"exactly 0.1 m", 0.1f, 1}, Case{"0.11 m", 0.11f, 2}}) {
        Matcher matcher{PatchTrackingPlaneDetectorSettings()};
        matcher.process(timedImage(10.0), at(0), nullptr);
        matcher.process(timedImage(10.1), at(c.second), nullptr);
        EXPECT_EQ(matcher.references.size(), c.references) << c.name;
    }

    // Two references past their lifetime leave on consecutive frames; the last makes a new one.
    Matcher matcher{PatchTrackingPlaneDetectorSettings()};
    matcher.process(timedImage(10.0), at(0), nullptr);
    matcher.process(timedImage(10.1), at(0.2f), nullptr);
    ASSERT_EQ(matcher.references.size(), 2u);
    // The references are now 5.2 s and 5.1 s old and both out of date, but one frame removes just
    // the older, so the entry keyed 10100 stays. Keys are times in milliseconds.
    matcher.process(timedImage(15.2), at(0.2f), nullptr);
    EXPECT_EQ(matcher.references.size(), 1u);
    EXPECT_EQ(matcher.latestReference->first, 10100);
    matcher.process(timedImage(15.3), at(0.2f), nullptr);
    ASSERT_EQ(matcher.references.size(), 1u);
    EXPECT_EQ(matcher.references.begin()->first, 15300);

    // A moved frame of a taken millisecond makes no reference; the stored one stays the latest.
    Matcher same{PatchTrackingPlaneDetectorSettings()};
    same.process(timedImage(10.0001), at(0), nullptr);
    // 10.0001 s and 10.0004 s both become key 10000, so 0.5 m of movement cannot add an entry.
    same.process(timedImage(10.0004), at(0.5f), nullptr);
    EXPECT_EQ(same.references.size(), 1u);
    EXPECT_EQ(same.latestReference, same.references.begin());
}

TEST(ReferenceSampleMatcher, IgnoresFramesTooSmallForTheGridOrWithoutTime) {
    struct Case {
        int width, height;
        double time;
        bool taken;
    };
    // 265 x 185 is the smallest accepted size; one pixel less in either direction, or an unknown
    // time, leaves the matcher without a reference.
    for (const Case& c : {Case{265, 185, 10.0, true}, Case{264, 185, 10.0, false},
                          Case{265, 184, 10.0, false}, Case{320, 240, unknownDouble(), false}}) {
        Matcher matcher{PatchTrackingPlaneDetectorSettings()};
        matcher.process(timedImage(c.time, c.width, c.height), at(0), nullptr);
        EXPECT_EQ(matcher.references.size(), c.taken ? 1u : 0u) << c.width << " x " << c.height;
    }
}

// Entry i sits at height 0.5 + 0.02 * i. Entry 3 is therefore at 0.56 m, bin 28 of a grid from 0
// with step 0.02, and entry 7 at 0.64 m, bin 32.
std::vector<Matcher::HeightCost> curveOf(const std::vector<float>& costs) {
    std::vector<Matcher::HeightCost> curve;
    for (std::size_t i = 0; i < costs.size(); ++i) curve.push_back({0.5f + 0.02f * i, costs[i]});
    return curve;
}

TEST(ReferenceSampleMatcher, VotesTheClearMinimaOfACostCurve) {
    struct Case {
        const char* name;
        std::vector<float> costs;
        // -1 keeps both minima of a curve, 0 just the cheapest. Kept candidates are keyed by cost,
        // so of two equal minima the first alone stays, though both vote.
        int candidatesPerSample;
        // Votes by bin of the grid from 0 with step 0.02, and the kept heights.
        std::vector<std::pair<int, float>> votes;
        std::vector<float> kept;
    };
    const float f = 0.02f;
    // A vote weighs the curve's lowest cost divided by the minimum's own cost. The 1.5 in the
    // names is a factor on that lowest cost, not a distance: with 0.005 the limit is 0.0075, so
    // 0.0074 votes with about 0.68 and 0.0076 does not vote. A zero cost must vote 1 rather than
    // the NaN of 0 / 0.
    const std::vector<Case> cases = {
        {"six entries", {f, f, f, 0.001f, f, f}, 1, {}, {}},
        {"minimum in the first three", {0.001f, f, f, f, f, f, f, f}, 1, {}, {}},
        {"a second minimum within 1.5 m",
         {f, f, f, 0.005f, f, f, f, 0.0074f, 0.00823f, f, f, f},
         -1,
         {{28, 1.0f}, {32, 0.005f / 0.0074f}},
         {0.56f, 0.64f}},
        {"one beyond 1.5 m", {f, f, f, 0.005f, f, f, f, 0.0076f, f, f, f}, -1, {{28, 1.0f}}, {0.56f}},
        {"a zero cost", {f, f, f, 0.0f, f, f, f}, 1, {{28, 1.0f}}, {0.56f}},
        {"equal minima both vote",
         {f, f, f, 0.001f, f, f, f, 0.001f, f, f, f},
         -1,
         {{28, 1.0f}, {32, 1.0f}},
         {0.56f}},
        {"0 keeps one",
         {f, f, f, 0.0014f, f, f, f, 0.001f, f, f, f},
         0,
         {{28, 0.001f / 0.0014f}, {32, 1.0f}},
         {0.64f}},
    };
    for (const Case& c : cases) {
        PatchTrackingPlaneDetectorSettings settings;
        settings.candidatesPerSample = c.candidatesPerSample;
        Matcher matcher(settings);
        matcher.heightGrid = std::make_unique<HeightGrid>(0.0f, 2.0f, 0.02f);
        Matcher::PairHistogram pair{0, 0.0f, 2.0f, 0.02f, std::vector<float>(100, 0.0f)};
        Matcher::CandidateMap kept;
        EXPECT_TRUE(matcher.voteCostCurve(curveOf(c.costs), pair, kept)) << c.name;
        std::vector<float> expected(100, 0.0f);
        for (const auto& vote : c.votes) expected[vote.first] = vote.second;
        for (int i = 0; i < 100; ++i) EXPECT_FLOAT_EQ(pair.bins[i], expected[i]) << c.name << " bin " << i;
        std::vector<float> heights;
        for (const auto& entry : kept) heights.push_back(entry.second.height);
        ASSERT_EQ(heights.size(), c.kept.size()) << c.name;
        for (std::size_t i = 0; i < heights.size(); ++i) EXPECT_FLOAT_EQ(heights[i], c.kept[i]) << c.name;
    }
    Matcher matcher{PatchTrackingPlaneDetectorSettings()};
    matcher.heightGrid = std::make_unique<HeightGrid>(0.0f, 2.0f, 0.02f);
    Matcher::PairHistogram pair{0, 0.0f, 2.0f, 0.02f, std::vector<float>(100, 0.0f)};
    Matcher::CandidateMap kept;
    // A curve without one known cost counts as failed, unlike a short curve or one with no usable
    // minimum, which returns true without voting.
    EXPECT_FALSE(matcher.voteCostCurve(curveOf(std::vector<float>(9, unknownFloat())), pair, kept));
}

TEST(ReferenceSampleMatcher, PeaksAreStrictLocalMaximaLowestBinFirst) {
    PatchTrackingPlaneDetectorSettings settings;
    settings.peaksPerUpdate = 3;
    settings.minPeakWeight = 2.5f;
    Matcher matcher(settings);
    matcher.heightGrid = std::make_unique<HeightGrid>(0.0f, 0.4f, 0.02f);
    // Smoothed, bins 5 and 12 peak at 2.5 each and bin 16 at 2.0.
    matcher.heightGrid->bins[5] = 2.5f;
    matcher.heightGrid->bins[12] = 2.5f;
    matcher.heightGrid->bins[16] = 2.0f;
    // Smoothing leaves the three bins at their own values, since they are at least four apart and
    // the weights reach two. Heights are bin centres: (5 + 0.5) * 0.02 = 0.11. A weight equal to
    // the minimum of 2.5 passes, while 2.51 removes both peaks.
    const Matcher::PeakMap peaks = matcher.pickGlobalPeaks();
    ASSERT_EQ(peaks.size(), 2u);
    EXPECT_FLOAT_EQ(peaks.at(5), 0.11f);
    EXPECT_FLOAT_EQ(peaks.at(12), 0.25f);
    matcher.settings.minPeakWeight = 2.51f;
    EXPECT_TRUE(matcher.pickGlobalPeaks().empty());
}

TEST(ReferenceSampleMatcher, InliersAndTheRepeatedPairHistogram) {
    PatchTrackingPlaneDetectorSettings settings;
    settings.sampleCount = 1;
    Matcher matcher(settings);
    // This call just creates the reference, whose candidates are then replaced by hand.
    matcher.process(timedImage(10.0), at(0), nullptr);
    Matcher::ReferenceKeyframe& reference = *matcher.references.begin()->second;
    // The lower-cost candidate 0.06 m off the peak, the other 0.03 m: the second is the inlier.
    reference.candidates = {{{0.001f, {1.06f, 0.001f}}, {0.002f, {1.03f, 0.002f}}}};
    EXPECT_EQ(matcher.selectInlierSamples(reference, {{50, 1.0f}}), (Matcher::Inliers{{0, 1.03f}}));
    EXPECT_TRUE(matcher.selectInlierSamples(reference, {}).empty());
    // 0.0625 is a power of two, so 1.0625 - 1.0 is exact and the check really tests a distance
    // equal to the tolerance, which is accepted.
    matcher.settings.inlierTolerance = 0.0625f;
    reference.candidates = {{{0.001f, {1.0625f, 0.001f}}}};
    EXPECT_EQ(matcher.selectInlierSamples(reference, {{50, 1.0f}}).size(), 1u);

    // A pair matched twice in one frame: its second votes leave the sum with the stored entry.
    const auto& frames = [] {
        test::RoomOptions options;
        const test::RenderedRoom room(options);
        std::vector<GrayCameraImage> out;
        for (int k : {0, 10})
            out.push_back(test::toCameraImage(room.render(kSmallCamera, test::roomPathPose(k), k),
                                              kSmallCamera, test::roomFrameTime(k), false));
        return out;
    }();
    Matcher voting{PatchTrackingPlaneDetectorSettings()};
    voting.process(frames[0], test::roomPathPose(0), nullptr);
    // Setting the current frame directly, without process(), lets the test decide how often the
    // pair is matched.
    voting.currentFrame = std::make_shared<Matcher::FrameData>(frames[1], test::roomPathPose(10));
    Matcher::ReferenceKeyframe& first = *voting.references.begin()->second;
    voting.histogramPass(first);
    const float once = std::accumulate(voting.heightGrid->bins.begin(), voting.heightGrid->bins.end(), 0.0f);
    ASSERT_GT(once, 0.0f);
    voting.histogramPass(first);
    EXPECT_EQ(voting.pairHistograms.size(), 1u);
    // Six seconds later a pass of a reference without samples expires the pair.
    GrayCameraImage late = frames[1];
    late.info.presentationTimestamp += 6.0;
    voting.currentFrame = std::make_shared<Matcher::FrameData>(late, test::roomPathPose(10));
    Matcher::ReferenceKeyframe empty(*voting.currentFrame);
    voting.histogramPass(empty);
    // Expiry takes the stored entry out of the grid. The bins return to exactly zero only if that
    // entry accounts for whatever both passes left there; votes added but not stored would remain.
    for (float bin : voting.heightGrid->bins) EXPECT_EQ(bin, 0.0f);
}

TEST(ReferenceSampleMatcher, FusionConvergesOnTheThirdEstimate) {
    float mean = 1.0f, variance = 0.0004f;
    // Variances combine as 1 / (1/a + 1/b): two of 0.0004 give 0.0002, and a further 0.0001 gives
    // 1 / 15000, about 6.67e-5.
    fuseInverseVariance(mean, variance, 1.0f, 0.0004f);
    EXPECT_FLOAT_EQ(variance, 0.0002f);
    fuseInverseVariance(mean, variance, 1.0f, 0.0001f);
    EXPECT_NEAR(variance, 6.6667e-5f, 1e-8f);
}

TEST(ReferenceSampleMatcher, HeightModesAndClusters) {
    // Modes sort by support, then by height. At equal support a height 0.001 from a stored one is
    // dropped and the stored one stays, while 0.0012 away is kept; (4, 1.001) survives because its
    // support differs.
    Matcher::HeightModeSet set;
    set.insert({5, 1.0f});
    set.insert({5, 1.001f});
    set.insert({4, 1.001f});
    set.insert({5, 0.9f});
    set.insert({5, 1.0012f});
    ASSERT_EQ(set.modes().size(), 4u);
    EXPECT_EQ(set.modes()[0].support, 4u);
    EXPECT_EQ(set.modes()[1].height, 0.9f);
    EXPECT_EQ(set.modes()[2].height, 1.0f);
    EXPECT_EQ(set.modes()[3].height, 1.0012f);

    std::vector<float> heights;
    for (int i = 0; i < 10; ++i) heights.push_back(1.2f + 0.001f * i);
    heights.push_back(0.5f);
    const Matcher::HeightModeSet a = Matcher::meanShiftHeights(heights, 10, 100, 0.001f);
    // A second run on the same input must give exactly equal heights, so any random choice inside
    // has to be repeatable.
    const Matcher::HeightModeSet b = Matcher::meanShiftHeights(heights, 10, 100, 0.001f);
    ASSERT_EQ(a.modes().size(), b.modes().size());
    for (std::size_t i = 0; i < a.modes().size(); ++i) EXPECT_EQ(a.modes()[i].height, b.modes()[i].height);

    // Ten points near 1.2 m make a plane, nine do not.
    for (std::size_t count : {9u, 10u}) {
        Matcher matcher{PatchTrackingPlaneDetectorSettings()};
        for (std::int32_t i = 0; i < static_cast<std::int32_t>(count); ++i)
            matcher.convergedPoints[{1, i}] = {{1, i}, 0.0f, 0.0f, 1.2f + 0.002f * i, 5e-5f};
        // One key gives no plane even with ten points; two keys do. The plane then takes in all
        // ten points, not just the two named, at their mean height 1.2 + 0.002 * 4.5 = 1.209.
        matcher.extractPlanes({{1, 0}});
        EXPECT_TRUE(matcher.planes.empty());
        matcher.extractPlanes({{1, 0}, {1, 1}});
        EXPECT_EQ(matcher.planes.empty(), count == 9u);
        if (!matcher.planes.empty()) {
            EXPECT_EQ(matcher.planes[0].members.size(), 10u);
            EXPECT_NEAR(matcher.planes[0].height, 1.209f, 1e-4f);
        }
    }
}

// Keeps the last image posted to each window, so that a test can look it up by title afterwards.
class RecordingSink : public VisualLogSink {
  public:
    std::map<std::string, std::shared_ptr<RgbaCameraImage>> posts;
    void showRgbaImage(std::shared_ptr<RgbaCameraImage> image, std::string window) override {
        posts[window] = std::move(image);
    }
};

TEST(ReferenceSampleMatcher, DebugWindows) {
    RecordingSink sink;
    VisualLogger::instance().setSink(&sink);
    VL::setVisualLoggingVerbosity(2);
    PatchTrackingPlaneDetectorSettings settings;
    settings.showDebugImages = true;
    Matcher matcher(settings);
    matcher.process(timedImage(1234567.891), at(0), nullptr);
    matcher.heightGrid->bins[100] = unknownFloat();
    matcher.heightGrid->bins[101] = 400.0f;
    // A smaller current image: the match image is black where it has no pixels.
    matcher.process(timedImage(1234568.0, 300, 200), at(0.2f), nullptr);
    // The sink is a local object, so the shared logger must let go of it before the function ends.
    // This comes ahead of the checks because a failed ASSERT returns at once.
    VisualLogger::instance().setSink(nullptr);
    VL::setVisualLoggingVerbosity(0);

    // Titles carry the reference's time in milliseconds, not that of the current frame.
    const std::string key = "[1234567891]";
    ASSERT_EQ(sink.posts.count("Horizontal Planes " + key), 1u);
    const RgbaCameraImage& match = *sink.posts["Horizontal Planes " + key];
    EXPECT_EQ(match.width, 640);
    EXPECT_EQ(match.height, 240);
    // The images stand side by side, 320 columns each. Column 630 is column 310 of the current
    // image, which is just 300 x 200, so the pixel lies outside it.
    EXPECT_EQ(match.row(230)[630].x, 0);
    ASSERT_EQ(sink.posts.count("Reference Matching Costs " + key), 1u);
    EXPECT_EQ(sink.posts["Reference Matching Costs " + key]->width, 250);
    ASSERT_EQ(sink.posts.count("Global Histogram"), 1u);
    const RgbaCameraImage& bars = *sink.posts["Global Histogram"];
    EXPECT_EQ(bars.width, 400);
    EXPECT_EQ(bars.height, 200);
    // Scale 800: NaN draws a full bar, 400 half of one.
    EXPECT_EQ(bars.row(100)[399].x, 160);
    // Row 101 shows bin 101: 400 / 800 of 400 columns is 200, so column 199 is the last one drawn.
    EXPECT_EQ(bars.row(101)[199].x, 160);
    EXPECT_EQ(bars.row(101)[200].x, 0);
    EXPECT_EQ(sink.posts.count("Inlier Samples " + key), 1u);
}

// Returns the planes held after the last frame, not those seen on the way. Each call uses a fresh
// matcher, so two runs share no matcher state and can be compared.
std::vector<Matcher::ClusterPlane> runScene(bool flat, int frames) {
    test::RoomOptions options;
    options.floorHeight = 1.21;
    options.flatFloor = flat;
    const std::vector<cv::Mat>& images = test::roomPathImages(options, kSmallCamera, frames);
    PatchTrackingPlaneDetectorSettings settings;
    settings.mode = 2;
    Matcher matcher(settings);
    for (int k = 0; k < frames; ++k) {
        const Affine3x4 pose = test::roomPathPose(k);
        matcher.process(test::toCameraImage(images[k], kSmallCamera, test::roomFrameTime(k), false), pose,
                        nullptr);
    }
    return matcher.planes;
}

// The first cluster plane comes on frame 28.
constexpr int kSceneFrames = test::sceneWalkFrames(40, 31);

TEST(ReferenceSampleMatcherScene, AClusterPlaneLiesOnTheFloorTheSameWayTwice) {
    const std::vector<Matcher::ClusterPlane> first = runScene(false, kSceneFrames);
    ASSERT_FALSE(first.empty());
    double best = 1.0;
    for (const auto& plane : first) best = std::min(best, std::fabs(plane.height - 1.21));
    EXPECT_LE(best, 0.02);
    std::printf("mode 2, floor 1.21 m: %zu cluster planes, nearest error %.4f m\n", first.size(), best);
    const std::vector<Matcher::ClusterPlane> second = runScene(false, kSceneFrames);
    ASSERT_EQ(first.size(), second.size());
    for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].height, second[i].height);
}

TEST(ReferenceSampleMatcherScene, AUniformFloorGivesNoPlaneNearIt) {
    // Planes at other heights are allowed and an empty result passes too.
    for (const auto& plane : runScene(true, kSceneFrames)) EXPECT_GT(std::fabs(plane.height - 1.21), 0.1);
}

}  // namespace
}  // namespace kv
