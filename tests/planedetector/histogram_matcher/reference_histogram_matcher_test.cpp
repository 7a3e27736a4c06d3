/*
 * Exercises the mode 3 plane matcher, which keeps reference frames, gathers height estimates for
 * their sample points, collects these in one global histogram and reports a horizontal plane at a
 * histogram peak. The first tests feed noise images or hand-made estimates straight into the
 * matcher's members, so each rule shows with small numbers. The scene tests send rendered room
 * frames through the whole detector or the matcher, and the last test reads debug windows back
 * from a sink. Frame times are given in seconds but become millisecond keys such as 10000, which
 * tie a reference to its histogram entries. Rendered frames are shared between tests, while
 * matchers and detectors are built anew for each run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "VL/VisualLogging.h"
#include "sensor/visual/visual_logger.h"
#include "planedetector/patch_tracking_plane_detector.h"
#include "planedetector/histogram_matcher/reference_histogram_matcher.h"
#include "../../support/rendered_room.h"
#include "../../support/scene_walks.h"

namespace kv {
namespace {

using Matcher = ReferenceHistogramMatcher;
using Curve = std::vector<std::pair<float, float>>;

// The principal point (160, 120) is the exact middle of the 320 x 240 image, which is why the
// expected sample positions below are symmetric about (160.5, 120.5).
const test::PinholeCamera kSmallCamera{225, 225, 160, 120, 320, 240};

GrayCameraImage timedImage(const cv::Mat& pixels, double time) {
    return test::toCameraImage(pixels, kSmallCamera, time, false);
}

cv::Mat noise(std::uint64_t seed) {
    return test::noiseTexture(kSmallCamera.width, kSmallCamera.height, seed);
}

// The pose array is column-major: elements 0 to 8 hold the three rotation columns and 9 to 11 the
// translation.
Affine3x4 identityAt(float x, float y, float z) {
    Affine3x4 pose;
    pose.setIdentity();
    pose.m[9] = x;
    pose.m[10] = y;
    pose.m[11] = z;
    return pose;
}

// Fills only the four elements that a turn about y changes. Column 0 becomes (cos, 0, -sin) and
// column 2 becomes (sin, 0, cos); the rest stays identity and the position stays at the origin, so
// a new reference can only come from the angle.
Affine3x4 turnedAboutY(float degrees) {
    const float a = degrees * static_cast<float>(M_PI / 180.0);
    Affine3x4 pose = identityAt(0, 0, 0);
    pose.m[0] = std::cos(a);
    pose.m[2] = -std::sin(a);
    pose.m[6] = std::sin(a);
    pose.m[8] = std::cos(a);
    return pose;
}

struct Call {
    HorizontalPlane plane;
};

// Collects new planes in the order they are reported and fails the running test on an update or a
// removal, so attaching it also checks that mode 3 only adds.
class RecordingListener : public DetectedPlaneListener {
  public:
    std::vector<HorizontalPlane> added;
    void planeAdded(const HorizontalPlane& plane) override { added.push_back(plane); }
    void planeUpdated(const HorizontalPlane&) override { ADD_FAILURE() << "mode 3 never updates a plane"; }
    void planeRemoved(std::uint64_t) override { ADD_FAILURE() << "mode 3 never removes a plane"; }
};

struct ReferenceCase {
    const char* name;
    Affine3x4 second;
    std::size_t references;
};

// The first frame becomes a reference because there is none yet, so a count of 1 means the second
// pose was judged too close. With the default limits of 0.1 m and 15 degrees, a move of exactly
// 0.1 m is still too small, while 0.11 m or 16 degrees gives a second reference.
TEST(ReferenceHistogramMatcher, AddsReferencesOnPoseChangeOnly) {
    const ReferenceCase cases[] = {
        {"still", identityAt(0, 0, 0), 1},      {"exactly the distance", identityAt(0.1f, 0, 0), 1},
        {"0.11 m", identityAt(0.11f, 0, 0), 2}, {"14 degrees", turnedAboutY(14.0f), 1},
        {"16 degrees", turnedAboutY(16.0f), 2},
    };
    for (const ReferenceCase& c : cases) {
        Matcher matcher{PatchTrackingPlaneDetectorSettings()};
        matcher.process(timedImage(noise(1), 10.0), identityAt(0, 0, 0), nullptr);
        matcher.process(timedImage(noise(2), 10.1), c.second, nullptr);
        EXPECT_EQ(matcher.references.size(), c.references) << c.name;
        // References are ordered by time, so the newest is the last map entry. The stored iterator
        // must point there whether or not the second frame was added.
        EXPECT_EQ(matcher.latestReference, std::prev(matcher.references.end())) << c.name;
    }
}

// The default lifetime is 5 s and the comparison is strict: at 15.0 s the reference from 10.0 s is
// exactly 5000 ms old and stays, and at 15.001 s it is 5001 ms old and goes.
TEST(ReferenceHistogramMatcher, DropsAReferenceOnlyAfterItsLifetime) {
    Matcher matcher{PatchTrackingPlaneDetectorSettings()};
    matcher.process(timedImage(noise(1), 10.0), identityAt(0, 0, 0), nullptr);
    ASSERT_EQ(matcher.references.count(10000), 1u);
    // Plants one global entry belonging to point 3 of reference 10000. Without it the last check
    // could not show that expiry also clears the histogram of entries whose reference no longer
    // exists.
    matcher.globalHistogram->offer(100, {10000, 3}, 0, 0, 1.0f, 1e-5f);
    // The pose does not change, so this frame does not become a reference itself and the count of
    // one below is still the old reference.
    matcher.process(timedImage(noise(2), 15.0), identityAt(0, 0, 0), nullptr);
    EXPECT_EQ(matcher.references.count(10000), 1u);
    EXPECT_EQ(matcher.globalHistogram->bins[100].size(), 1u);
    // The next frame expires it and, having no reference left, makes itself the new one.
    matcher.process(timedImage(noise(3), 15.001), identityAt(0, 0, 0), nullptr);
    EXPECT_EQ(matcher.references.count(10000), 0u);
    EXPECT_EQ(matcher.references.size(), 1u);
    EXPECT_TRUE(matcher.globalHistogram->bins[100].empty());
}

TEST(ReferenceHistogramMatcher, IgnoresFramesWithoutTimeOrTooSmallForTheSamples) {
    Matcher matcher{PatchTrackingPlaneDetectorSettings()};
    matcher.process(timedImage(noise(1), unknownDouble()), identityAt(0, 0, 0), nullptr);
    // The gradient cells need 70 % of the image plus half a patch on each side.
    const cv::Mat tiny = test::noiseTexture(60, 40, 3);
    // With a patch of 25 pixels the 60 x 40 image fails in both directions: 42 + 24 = 66 columns
    // and 28 + 24 = 52 rows would be needed.
    matcher.process(test::toCameraImage(tiny, kSmallCamera, 10.0, false), identityAt(0, 0, 0), nullptr);
    EXPECT_TRUE(matcher.references.empty());
    // The global histogram is only created once a frame is accepted, so code that runs before that
    // must expect a null pointer.
    EXPECT_EQ(matcher.globalHistogram, nullptr);
    matcher.process(timedImage(noise(1), 10.0), identityAt(0, 0, 0), nullptr);
    EXPECT_EQ(matcher.references.size(), 1u);
}

// Sixteen samples form a 4 x 4 grid numbered along each row first. Index 6 is column 2 of row 1,
// which gives the pixel (160.5 + 30, 120.5 - 20) = (190.5, 100.5).
TEST(ReferenceHistogramMatcher, GridSamplesRowByRow) {
    PatchTrackingPlaneDetectorSettings settings;
    settings.sampleSelection = 0;
    settings.sampleCount = 16;
    Matcher matcher(settings);
    matcher.process(timedImage(noise(1), 10.0), identityAt(0, 0, 0), nullptr);
    const auto& points = matcher.references.begin()->second->points;
    ASSERT_EQ(points.size(), 16u);
    const float xs[] = {-90, -30, 30, 90}, ys[] = {-60, -20, 20, 60};
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(points[i].pixel[0], 160.5f + xs[i % 4]);
        EXPECT_EQ(points[i].pixel[1], 120.5f + ys[i / 4]);
        // 625 is 25 x 25, one value for each pixel of the default patch. This must hold before the
        // first patch pixel is read below.
        ASSERT_EQ(points[i].patchValues.size(), 625u);
        // The patch's first value is the pixel 12 up and 12 left of the sample.
        EXPECT_EQ(points[i].patchPixels[0][0], points[i].pixel[0] - 12.0f);
    }
}

// The 25 default samples come from 5 x 5 cells, one sample per cell. On a flat image all scores
// tie, and a tie keeps the pixel scanned first, so the result shows exactly where each cell
// begins.
TEST(ReferenceHistogramMatcher, GradientSamplesTakeEachCellsFirstStrongestPixel) {
    Matcher matcher{PatchTrackingPlaneDetectorSettings()};
    cv::Mat flat(240, 320, CV_8U, cv::Scalar(90));
    matcher.process(timedImage(flat, 10.0), identityAt(0, 0, 0), nullptr);
    const auto& uniform = matcher.references.begin()->second->points;
    ASSERT_EQ(uniform.size(), 25u);
    // Cells of 44.8 x 33.6 pixels from (48.5, 36.5): every cell's top-left pixel.
    EXPECT_EQ(uniform[0].pixel, (std::array<float, 2>{48.5f, 36.5f}));
    // Index 6 is cell (1, 1), which starts at 48 + 44.8 = 92.8 and 36 + 33.6 = 69.6. The first
    // whole pixel inside is (93, 70), and its centre is (93.5, 70.5).
    EXPECT_EQ(uniform[6].pixel, (std::array<float, 2>{93.5f, 70.5f}));

    // A bright pixel in cell (1, 1): its four direct neighbours score 510^2, the one above first.
    Matcher dotted{PatchTrackingPlaneDetectorSettings()};
    cv::Mat dot(240, 320, CV_8U, cv::Scalar(0));
    // The matrix is addressed as row, then column, so the dot is at x = 110, y = 90. The scan
    // reaches row 89 before rows 90 and 91, so among the equal neighbours the pixel above wins.
    dot.at<std::uint8_t>(90, 110) = 255;
    dotted.process(timedImage(dot, 10.0), identityAt(0, 0, 0), nullptr);
    EXPECT_EQ(dotted.references.begin()->second->points[6].pixel, (std::array<float, 2>{110.5f, 89.5f}));
}

// A bin holds at most one entry per point, keyed by reference time and point index. An offer
// returns whether it changed the bin, and only a strictly smaller variance replaces an existing
// entry.
TEST(ReferenceHistogramMatcher, OfferKeepsTheSmallestVariancePerPoint) {
    Matcher::GlobalHeightHistogram histogram(-2.0f, 2.0f, 0.02f);
    ASSERT_EQ(histogram.count(), 200);
    struct Step {
        int bin;
        float variance;
        bool changed;
    };
    // The steps share one histogram, so their order matters: 1e-4 is stored, 2e-4 and a second
    // 1e-4 lose, and 5e-5 wins. NaN is refused, as are bins -1 and 200, which lie just outside 0
    // to 199. Bin 6 accepts even a variance of 1 because it has no entry for this point yet.
    const Step steps[] = {
        {5, 1e-4f, true},           {5, 2e-4f, false},  {5, 1e-4f, false},   {5, 5e-5f, true},
        {5, unknownFloat(), false}, {-1, 1e-6f, false}, {200, 1e-6f, false}, {6, 1.0f, true}};
    for (const Step& s : steps) EXPECT_EQ(histogram.offer(s.bin, {7, 1}, 0, 0, 0, s.variance), s.changed);
    EXPECT_EQ(histogram.bins[5].at({7, 1}).variance, 5e-5f);
    // A second reference in the same bin shows that the removal below is selective: it empties bin
    // 6 but leaves this entry in bin 5.
    histogram.offer(5, {8, 1}, 0, 0, 0, 1.0f);
    histogram.removeReference(7);
    EXPECT_EQ(histogram.bins[5].size(), 1u);
    EXPECT_TRUE(histogram.bins[6].empty());
}

// Turns costs into a curve of height and cost that starts at 0.5 m and rises by 0.02 m per entry.
// Index 3 therefore stands for 0.56 m and index 7 for 0.64 m, the two heights expected below.
Curve curveOf(const std::vector<float>& costs) {
    Curve curve;
    for (std::size_t i = 0; i < costs.size(); ++i) curve.emplace_back(0.5f + 0.02f * i, costs[i]);
    return curve;
}

// A candidate must be a clear dip among its neighbours and cost at most about 0.01 more than the
// best one. For example, 0.0125 against 0.001 is 0.0115 too much and is dropped. The survivors are
// ordered by cost, not by height, and cut to the allowed number, where 0 and negative settings
// still keep one.
TEST(ReferenceHistogramMatcher, CandidateMinima) {
    const float nan = unknownFloat();
    struct Case {
        const char* name;
        std::vector<float> costs;
        int candidatesPerSample;
        std::vector<float> heights;
    };
    const std::vector<Case> cases = {
        {"six entries", {0.02f, 0.02f, 0.02f, 0.001f, 0.02f, 0.02f}, 1, {}},
        {"clear minimum", {0.02f, 0.02f, 0.02f, 0.001f, 0.02f, 0.02f, 0.02f}, 1, {0.56f}},
        {"equal minima keep the lower height",
         {0.02f, 0.02f, 0.02f, 0.001f, 0.02f, 0.02f, 0.02f, 0.001f, 0.02f, 0.02f, 0.02f},
         2,
         {0.56f}},
        {"NaN neighbours", {nan, nan, nan, 0.001f, nan, nan, nan}, 1, {}},
        {"more than 0.01 above the least",
         {0.02f, 0.02f, 0.02f, 0.0125f, 0.02f, 0.02f, 0.02f, 0.001f, 0.02f, 0.02f, 0.02f},
         2,
         {0.64f}},
        {"a shallow dip", {0.005f, 0.005f, 0.005f, 0.00499f, 0.005f, 0.005f, 0.005f}, 1, {}},
        {"the lowest cost first",
         {0.02f, 0.02f, 0.02f, 0.004f, 0.02f, 0.02f, 0.02f, 0.003f, 0.02f, 0.02f, 0.02f},
         2,
         {0.64f, 0.56f}},
        {"0 keeps one",
         {0.02f, 0.02f, 0.02f, 0.004f, 0.02f, 0.02f, 0.02f, 0.003f, 0.02f, 0.02f, 0.02f},
         0,
         {0.64f}},
        {"-1 keeps one",
         {0.02f, 0.02f, 0.02f, 0.004f, 0.02f, 0.02f, 0.02f, 0.003f, 0.02f, 0.02f, 0.02f},
         -1,
         {0.64f}},
    };
    for (const Case& c : cases) {
        PatchTrackingPlaneDetectorSettings settings;
        settings.candidatesPerSample = c.candidatesPerSample;
        Matcher matcher(settings);
        // No frame is processed here, so the global histogram that an accepted frame would have
        // created is supplied by hand.
        matcher.globalHistogram.reset(new Matcher::GlobalHeightHistogram(-2.0f, 2.0f, 0.02f));
        const Curve kept = matcher.candidateMinima(curveOf(c.costs));
        ASSERT_EQ(kept.size(), c.heights.size()) << c.name;
        for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_FLOAT_EQ(kept[i].first, c.heights[i]) << c.name;
    }
}

// An observation goes into the bin of its height and into as many bins on either side as the last
// argument says. Height 0.55 falls into bin 5, so a reach of 1 also fills bins 4 and 6 but not 7.
TEST(ReferenceHistogramMatcher, PointHistogramRecordsEachKeyOnce) {
    Matcher::PointHeightHistogram histogram;
    histogram.min = 0.0f;
    histogram.max = 1.0f;
    histogram.step = 0.1f;
    histogram.bins.resize(10);
    const Matcher::ObservationKey key{1, 2, 3};
    EXPECT_TRUE(histogram.addObservation(key, 0.55f, 0.55f, 0.01f, 1));
    EXPECT_EQ(histogram.bins[4].observations.size(), 1u);
    EXPECT_EQ(histogram.bins[6].observations.size(), 1u);
    EXPECT_TRUE(histogram.bins[7].observations.empty());
    // The same key is refused the second time, which keeps a frame that is matched twice from
    // counting twice. The next call is refused for another reason: height 1.5 lies outside the
    // range of 0 to 1.
    EXPECT_FALSE(histogram.addObservation(key, 0.55f, 0.55f, 0.01f, 1));
    EXPECT_FALSE(histogram.addObservation({1, 2, 4}, 1.5f, 0.55f, 0.01f, 1));
    // A NaN estimate poisons the bin until the next observation replaces it.
    EXPECT_TRUE(histogram.addObservation({1, 3, 3}, 0.55f, unknownFloat(), unknownFloat(), 1));
    EXPECT_TRUE(std::isnan(histogram.bins[5].mean));
    // With a reach of 0 only bin 5 gets the new estimate. Bin 4 still holds the NaN that the
    // previous observation spread to it, as the last check of this block confirms.
    EXPECT_TRUE(histogram.addObservation({1, 4, 3}, 0.55f, 0.5f, 0.02f, 0));
    EXPECT_EQ(histogram.bins[5].mean, 0.5f);
    EXPECT_EQ(histogram.bins[5].variance, 0.02f);
    EXPECT_TRUE(std::isnan(histogram.bins[4].mean));

    // A single value gives no usable estimate, so the mean is NaN as well. For 1 and 3 the squared
    // deviations sum to 2 and are divided by n - 1 = 1, which gives the variance 2.
    EXPECT_TRUE(std::isnan(meanAndVariance({1.0f}).first));
    EXPECT_EQ(meanAndVariance({1.0f, 3.0f}), (std::pair<float, float>{2.0f, 2.0f}));
}

// A matcher with one reference of three points, each with a sharp estimate at the given bin.
struct PlaneFixture {
    std::unique_ptr<Matcher> matcher;
    // Overrides the sampling of the given settings so that the reference has 25 grid points
    // whatever the test chose. Processing one frame creates both reference 10000 and the global
    // histogram, which the helpers below dereference without a check.
    explicit PlaneFixture(const PatchTrackingPlaneDetectorSettings& settings = {}) {
        PatchTrackingPlaneDetectorSettings s = settings;
        s.sampleSelection = 0;
        s.sampleCount = 25;
        matcher = std::make_unique<Matcher>(s);
        matcher->process(timedImage(noise(1), 10.0), identityAt(0, 0, 0), nullptr);
    }
    Matcher::ReferencePoint& point(int i) { return matcher->references.begin()->second->points[i]; }
    // Point i holds an estimate of height h in its own bin and in the global one.
    void estimate(int i, float h, float variance = 1e-5f) {
        // With the default range from -2 m in steps of 0.02 m, height 1.01 gives 3.01 / 0.02 =
        // 150.5 and so bin 150. Most tests use bin centres like this one, which keeps rounding
        // from moving a height into the next bin.
        const int bin =
            static_cast<int>((h - matcher->globalHistogram->min) / matcher->globalHistogram->step);
        Matcher::PointHeightBin& own = point(i).histogram->bins[bin];
        own.mean = h;
        own.variance = variance;
        // The key names the reference, a made-up matching frame at 10100 ms and the point, so
        // estimating a point again in the same bin replaces its entry.
        own.observations[{10000, 10100, i}] = {{10000, 10100, i}, h, variance};
        // The global entry must agree with the point's own bin, since claiming a point clears its
        // estimates in both places. The offer only takes effect if the bin has no entry for this
        // point with an equal or smaller variance.
        matcher->globalHistogram->offer(bin, {10000, i}, 0.1f * i, 1.0f, h, variance);
    }
};

// Heights -1.99 and 1.99 fall into bins 0 and 199, the two ends of the range, and are left out of
// the count although their estimates are sharp. Height 1.01 falls into bin 150 and counts.
TEST(ReferenceHistogramMatcher, ConsistentPointsNeverCountTheOuterBins) {
    PlaneFixture f;
    f.estimate(0, -1.99f);
    f.estimate(1, 1.99f);
    f.estimate(2, 1.01f);
    const std::vector<float> counts = f.matcher->histogramFromConsistentPoints();
    EXPECT_EQ(counts.front(), 0.0f);
    EXPECT_EQ(counts.back(), 0.0f);
    EXPECT_EQ(counts[150], 1.0f);
    // Too wide to lie within 0.03 m of the centre at 1.65 sigma.
    f.estimate(3, 1.01f, 1e-3f);
    // A variance of 1e-3 is a sigma of about 0.032 m, so 1.65 sigma is about 0.052 m and the point
    // does not count. The usual 1e-5 gives about 0.005 m, well inside the 0.03 m limit.
    EXPECT_EQ(f.matcher->histogramFromConsistentPoints()[150], 1.0f);
}

TEST(ReferenceHistogramMatcher, PlanesClaimTheirPointsAndAreNumberedOnce) {
    PatchTrackingPlaneDetectorSettings settings;
    // The default weight limit of 10 is lowered so that a handful of points is enough for a plane.
    settings.minPeakWeight = 0.5f;
    PlaneFixture f(settings);
    RecordingListener listener;
    f.matcher->setListener(&listener);
    for (int i = 0; i < 3; ++i) f.estimate(i, 1.01f);
    // Point 3 also lies in bin 150 but 0.025 m off, with little weight; point 0 also has an estimate
    // elsewhere.
    f.estimate(3, 1.005f, 1.0f);
    // Moves only the global height, so this entry sits in bin 150 although its value is 0.025 m
    // from the bin centre. Its variance of 1 gives it so little weight that the plane offset still
    // comes out at 1.01.
    f.matcher->globalHistogram->bins[150][{10000, 3}].height = 1.035f;
    f.estimate(0, 0.51f);
    f.matcher->addPlanes({150});
    ASSERT_EQ(listener.added.size(), 1u);
    const HorizontalPlane& plane = listener.added[0];
    EXPECT_EQ(plane.id, 0u);
    EXPECT_NEAR(plane.offset, 1.01, 1e-6);
    EXPECT_EQ(plane.normal, (std::array<double, 3>{0.0, -1.0, 0.0}));
    // Read as columns, the plane's axes are (1, 0, 0), (0, 0, -1) and (0, 1, 0). This is a
    // right-handed frame whose third axis points against the plane normal.
    const float axes[9] = {1, 0, 0, 0, 0, -1, 0, 1, 0};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(plane.pose.m[i], axes[i]);
    EXPECT_EQ(plane.pose.m[11], 1.0f);
    EXPECT_TRUE(std::isnan(plane.extentX));
    EXPECT_EQ(f.point(0).height, 1.01f);
    EXPECT_EQ(f.point(0).heightVariance, 1e-5f);
    // Height 0.51 is bin 125. Once point 0 belongs to the plane at 1.01 m, its competing estimate
    // is gone from its own histogram and from the global one, so it cannot support a second plane.
    EXPECT_TRUE(f.point(0).histogram->bins[125].observations.empty());
    EXPECT_TRUE(f.matcher->globalHistogram->bins[125].empty());
    // Four points had an entry in this bin and three remain. Point 3 was not claimed, so its
    // height variance is still NaN.
    EXPECT_EQ(f.matcher->globalHistogram->bins[150].size(), 3u);
    EXPECT_TRUE(std::isnan(f.point(3).heightVariance));

    // A peak 0.01 m from the known plane is ignored and keeps its entries; farther ones number on.
    f.estimate(5, 1.02f);
    f.matcher->addPlanes({151});
    EXPECT_EQ(listener.added.size(), 1u);
    EXPECT_EQ(f.matcher->globalHistogram->bins[151].size(), 1u);
    f.estimate(6, 0.71f);
    f.estimate(7, 0.31f);
    // Heights 0.71 and 0.31 are bins 135 and 115. The planes take ids 1 and 2 in the order of the
    // list, which shows that the ignored peak used up no id.
    f.matcher->addPlanes({135, 115});
    ASSERT_EQ(listener.added.size(), 3u);
    EXPECT_EQ(listener.added[1].id, 1u);
    EXPECT_EQ(listener.added[2].id, 2u);
    EXPECT_EQ(f.matcher->planeHeights.size(), 3u);
}

// Bin 150 gets four points and bin 151 three, so the stronger peak comes first. Neighbouring bins
// do not suppress each other within one search.
TEST(ReferenceHistogramMatcher, SecondPeakOfOneUpdateMayNeighbourTheFirst) {
    PatchTrackingPlaneDetectorSettings settings;
    settings.minPeakWeight = 0.5f;
    settings.peaksPerUpdate = 2;
    PlaneFixture f(settings);
    for (int i = 0; i < 4; ++i) f.estimate(i, 1.01f);
    for (int i = 4; i < 7; ++i) f.estimate(i, 1.03f);
    EXPECT_EQ(f.matcher->findHistogramPeaks(), (std::vector<std::int32_t>{150, 151}));
}

// The first plane comes on frame 19.
constexpr int kSceneFrames = test::sceneWalkFrames(40, 22);

// The scene's frames, rendered once for every test that runs the path.
const std::vector<std::pair<GrayCameraImage, Affine3x4>>& sceneFrames(bool flat) {
    // One cache slot for the textured floor and one for the flat floor, filled on first use and
    // kept until the program ends. Callers get a reference to the shared frames and must copy a
    // frame before changing it.
    static std::vector<std::pair<GrayCameraImage, Affine3x4>> frames[2];
    auto& out = frames[flat ? 1 : 0];
    if (!out.empty()) return out;
    test::RoomOptions options;
    // 1.21 m is the centre of bin 160, since (1.21 + 2) / 0.02 = 160.5, so small errors do not
    // push the floor into a neighbouring bin.
    options.floorHeight = 1.21;
    options.flatFloor = flat;
    const std::vector<cv::Mat>& images = test::roomPathImages(options, kSmallCamera, kSceneFrames);
    for (int k = 0; k < kSceneFrames; ++k) {
        const Affine3x4 pose = test::roomPathPose(k);
        out.emplace_back(test::toCameraImage(images[k], kSmallCamera, test::roomFrameTime(k), false), pose);
    }
    return out;
}

// Runs the frames through a new detector each time, so plane ids start at 0 again and no state
// carries over between runs. The mask is an empty image because the detector does not pass masks
// on in mode 3.
std::vector<HorizontalPlane> runScene(bool flat) {
    PatchTrackingPlaneDetectorSettings settings;
    settings.mode = 3;
    PatchTrackingPlaneDetector detector(settings);
    RecordingListener listener;
    detector.setListener(&listener);
    for (const auto& frame : sceneFrames(flat))
        detector.process(frame.first, frame.second, GrayCameraImage());
    return listener.added;
}

// Both runs read the same cached frames, so any difference would come from the matcher itself.
// Offsets are compared exactly and poses byte by byte, while the floor height may be off by one
// bin width, 0.02 m.
TEST(ReferenceHistogramMatcherScene, FindsTheFloorTheSameWayTwice) {
    const std::vector<HorizontalPlane> first = runScene(false);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0].id, 0u);
    EXPECT_EQ(first[0].normal, (std::array<double, 3>{0.0, -1.0, 0.0}));
    EXPECT_NEAR(first[0].offset, 1.21, 0.02);
    std::printf("mode 3, floor 1.21 m: %zu planes, first at %.4f m (error %.4f m)\n", first.size(),
                first[0].offset, std::fabs(first[0].offset - 1.21));
    const std::vector<HorizontalPlane> second = runScene(false);
    ASSERT_EQ(first.size(), second.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i].id, second[i].id);
        EXPECT_EQ(first[i].offset, second[i].offset);
        EXPECT_EQ(std::memcmp(first[i].pose.m, second[i].pose.m, sizeof first[i].pose.m), 0);
    }
}

TEST(ReferenceHistogramMatcherScene, AUniformFloorGivesNothing) {
    // The rest of the room may still produce planes, so this only rules out one within 0.1 m of
    // the floor. An empty result passes too.
    for (const HorizontalPlane& plane : runScene(true)) EXPECT_GT(std::fabs(plane.offset - 1.21), 0.1);
}

TEST(ReferenceHistogramMatcherScene, MatchingTheSameFrameTwiceAddsNothing) {
    Matcher matcher{PatchTrackingPlaneDetectorSettings()};
    const auto& frames = sceneFrames(false);
    for (int k = 0; k < 6; ++k) matcher.process(frames[k].first, frames[k].second, nullptr);
    const Matcher::ReferenceKeyframe& reference = *matcher.references.begin()->second;
    // Rebuilds the data of a frame that was already matched. Its time is the same, so its
    // observation keys equal the stored ones and each histogram refuses them.
    const Matcher::FrameData current(frames[5].first, frames[5].second);
    const auto observations = [&] {
        std::size_t n = 0;
        for (const auto& point : reference.points)
            for (const auto& bin : point.histogram->bins)
                for (const auto& entry : bin.observations) n += entry.first.frameTimeMs == current.timeMs;
        return n;
    };
    const std::size_t before = observations();
    // Without this check the test would also pass if frame 5 had never matched at all.
    EXPECT_GT(before, 0u);
    bool changed = false;
    matcher.matchReference(reference, changed, current);
    EXPECT_FALSE(changed);
    EXPECT_EQ(observations(), before);
}

class RecordingSink : public VisualLogSink {
  public:
    std::vector<std::pair<std::string, std::shared_ptr<RgbaCameraImage>>> posts;
    void showRgbaImage(std::shared_ptr<RgbaCameraImage> image, std::string window) override {
        posts.emplace_back(std::move(window), std::move(image));
    }
    // Returns the first image posted under this name, or null. The sink keeps ownership, so the
    // pointer is only valid while the sink exists.
    const RgbaCameraImage* find(const std::string& window) const {
        for (const auto& post : posts)
            if (post.first == window) return post.second.get();
        return nullptr;
    }
};

TEST(ReferenceHistogramMatcher, DebugWindows) {
    RecordingSink sink;
    // The logger is global and keeps a plain pointer to this local sink. Sink and verbosity are
    // put back before the first assertion, because a failed ASSERT returns at once and would leave
    // the pointer dangling for later tests.
    VisualLogger::instance().setSink(&sink);
    VL::setVisualLoggingVerbosity(2);
    PatchTrackingPlaneDetectorSettings settings;
    settings.showDebugImages = true;
    Matcher matcher(settings);
    const auto& frames = sceneFrames(false);
    matcher.process(frames[0].first, frames[0].second, nullptr);
    // A smaller current image: the right half is black where it has no pixels.
    GrayCameraImage small = frames[3].first;
    small.allocate(300, 200);
    std::memset(small.pixels.data, 200, 300 * 200);
    small.info = frames[3].first.info;
    bool changed = false;
    matcher.matchReference(*matcher.references.begin()->second, changed,
                           Matcher::FrameData(small, frames[3].second));
    matcher.findHistogramPeaks();
    VisualLogger::instance().setSink(nullptr);
    VL::setVisualLoggingVerbosity(0);

    ASSERT_NE(sink.find("Sampling Points Ref 10000"), nullptr);
    EXPECT_EQ(sink.find("Sampling Points Ref 10000")->width, 320);
    const RgbaCameraImage* possible = sink.find("Possible Sample Matches [10000]");
    ASSERT_NE(possible, nullptr);
    EXPECT_EQ(possible->width, 640);
    EXPECT_EQ(possible->height, 240);
    // The window shows two 320 pixel halves side by side. Column 630 is column 310 of the current
    // image, beyond its 300 x 200 pixels, while column 330 is its column 10 and shows the fill
    // value 200.
    EXPECT_EQ(possible->row(230)[630].x, 0);
    EXPECT_EQ(possible->row(10)[330].x, 200);
    const RgbaCameraImage* candidates = sink.find("Candidate matches [10000]");
    ASSERT_NE(candidates, nullptr);
    const RgbaCameraImage* costs = sink.find("Reference Matching Costs [10000]");
    ASSERT_NE(costs, nullptr);
    EXPECT_EQ(costs->width, 250);
    // One row for each of the 200 height bins of the default range.
    EXPECT_EQ(costs->height, 200);
    // Bins above the sweep stay black.
    EXPECT_EQ(costs->row(0)[0].w, 255);
    EXPECT_EQ(costs->row(0)[0].x, 0);
    const RgbaCameraImage* counts = sink.find("Global Histogram Number Samples");
    ASSERT_NE(counts, nullptr);
    EXPECT_EQ(counts->width, 400);
    EXPECT_EQ(counts->height, 200);
    ASSERT_NE(sink.find("Global Histogram Weights"), nullptr);
}

}  // namespace
}  // namespace kv
