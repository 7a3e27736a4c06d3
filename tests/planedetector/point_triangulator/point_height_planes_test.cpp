/*
 * Checks the way from the global height histogram to announced planes, without matching any
 * images. A fixture builds one keyframe with points at chosen pixels, and offer puts a point's
 * estimate in the bin of its height. The tests then call the footprint veto, the peak search, the
 * plane update and the claiming of entries one at a time. Expected bins rest on the fixture's
 * range: 1.211 m falls in (1.211 + 2) / 0.02, bin 160.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../support/rendered_room.h"
#include "sensor/visual/visual_logger.h"
#include "../detector_test_images.h"
#include "planedetector/point_triangulator/reference_point_triangulator.h"

namespace kv {
namespace {

using Mode = ReferencePointTriangulator;

struct Recorder : DetectedPlaneListener {
    std::vector<std::pair<bool, HorizontalPlane>> calls;
    void planeAdded(const HorizontalPlane& p) override { calls.push_back({true, p}); }
    void planeUpdated(const HorizontalPlane& p) override { calls.push_back({false, p}); }
    void planeRemoved(std::uint64_t) override {}
};

// A mode with one keyframe whose points sit at the given pixels, and a global histogram of 0.02 m
// bins from -2 m.
struct PlaneFixture {
    Mode mode{PatchTrackingPlaneDetectorSettings()};
    Recorder recorder;
    std::int64_t key = 0;

    explicit PlaneFixture(const std::vector<std::array<float, 2>>& pixels) {
        mode.setListener(&recorder);
        mode.globalHistogram.reset(new Mode::GlobalHeightHistogram(-2.0f, 2.0f, 0.02f));
        GrayCameraImage image = test::grayImage(640, 480, test::PinholeCamera().intrinsics());
        image.info.cameraModelCode = 4;
        image.info.presentationTimestamp = 5.0;
        mode.currentFrame =
            std::make_shared<Mode::FrameData>(image, test::roomPathPose(0), GrayCameraImage());
        // Tests address points by their index in pixels, so the keyframe has to start with no
        // points of its own; the selection is therefore set before addReferenceKeyframe runs.
        mode.settings.sampleSelection = 9;
        key = mode.addReferenceKeyframe();
        auto& reference = *mode.references.begin()->second;
        for (const auto& pixel : pixels) {
            Mode::ReferencePoint point;
            point.pixel = pixel;
            reference.points.push_back(point);
        }
        mode.initReferencePointPatches(reference);
    }
    // Puts point p's estimate at height h into the global bin of h.
    void offer(int p, float h, float variance = 0.001f) {
        const auto& reference = *mode.references.begin()->second;
        // The pixel's ray is cut with the horizontal plane at h, so the x and z offered below fit
        // the camera, and the footprint of several points follows from their pixels.
        const Point3f x = intersectPixelRayWithHeight(
            reference.image, reference.pose, reference.points[p].pixel[0], reference.points[p].pixel[1], h);
        const int row = static_cast<int>((h - mode.globalHistogram->min) / mode.globalHistogram->step);
        mode.globalHistogram->offer(row, {key, p}, x[0], x[2], h, variance);
    }
    // Repeats the row formula of offer with the constructor's range written out; the two must
    // change together.
    int binOf(float h) const { return static_cast<int>((h + 2.0f) / 0.02f); }
};

// Two points always form a line, and a third on the same image row does not help; one from row 420
// opens a triangle. A single point is not vetoed.
TEST(PointTriangulatorPlanes, ElongatedFootprintsAreVetoed) {
    // One image row meets the floor along a line.
    PlaneFixture f({{100, 300}, {300, 300}, {500, 300}, {300, 420}});
    const float h = 1.21f;
    struct Case {
        std::vector<int> points;
        bool elongated;
    };
    for (const Case& c :
         {Case{{0}, false}, Case{{0, 1}, true}, Case{{0, 1, 2}, true}, Case{{0, 1, 3}, false}}) {
        Mode::GlobalHeightBin bin;
        for (int p : c.points) {
            Mode::ReferencePointKey key{f.key, p};
            // All entries store the same position 0, 0, yet the expected verdicts differ, so the
            // footprint has to come from the keys, by way of the points' pixels.
            bin[key] = Mode::ReferencePointEstimate{key, 0, 0, h, 0.001f};
        }
        EXPECT_EQ(f.mode.isElongatedFootprint(bin), c.elongated) << c.points.size() << " entries";
    }
}

// Points stand five to a row, so i = 7 lands at (220, 280). Ten entries in a bin give no peak and
// twenty give one, so the required count lies above 10 and no higher than 20.
TEST(PointTriangulatorPlanes, PeaksNeedTheMinimumCount) {
    for (int count : {10, 20}) {
        std::vector<std::array<float, 2>> pixels;
        for (int i = 0; i < count; ++i) pixels.push_back({200.0f + 10 * (i % 5), 250.0f + 30 * (i / 5)});
        PlaneFixture f(pixels);
        for (int i = 0; i < count; ++i) f.offer(i, 1.211f);
        std::vector<std::int32_t> peaks;
        f.mode.findHistogramPeaks(peaks);
        EXPECT_EQ(peaks.size(), count == 20 ? 1u : 0u) << count;
    }
}

struct BarRecorder : VisualLogSink {
    std::map<std::string, std::shared_ptr<RgbaCameraImage>> images;
    void showRgbaImage(std::shared_ptr<RgbaCameraImage> image, std::string window) override {
        images[window] = image;
    }
};

// Counts are drawn full at 50 entries, the smoothed weights at 100: 20 entries give bars of 160
// and 80 pixels, the peak's row recoloured up to the bar's end.
TEST(PointTriangulatorPlanes, HistogramWindowsScaleCountsAndWeightsApart) {
    std::vector<std::array<float, 2>> pixels;
    for (int i = 0; i < 20; ++i) pixels.push_back({200.0f + 10 * (i % 5), 250.0f + 30 * (i / 5)});
    PlaneFixture f(pixels);
    for (int i = 0; i < 20; ++i) f.offer(i, 1.211f);
    f.mode.settings.showDebugImages = true;
    BarRecorder recorder;
    VisualLogger& logger = VisualLogger::instance();
    const int savedVerbosity = logger.verbosity;
    logger.setSink(&recorder);
    logger.verbosity = 2;
    std::vector<std::int32_t> peaks;
    f.mode.findHistogramPeaks(peaks);
    // The logger is a shared instance, so its sink and verbosity are reset before the first
    // ASSERT, which may leave the test early. A sink left in place would point at a recorder that
    // no longer exists.
    logger.setSink(nullptr);
    logger.verbosity = savedVerbosity;
    ASSERT_EQ(peaks, (std::vector<std::int32_t>{f.binOf(1.211f)}));
    const int row = peaks[0];
    for (const auto& expected : {std::make_pair("Global Histogram Number Samples", 160),
                                 std::make_pair("Global Histogram Weights", 80)}) {
        ASSERT_EQ(recorder.images.count(expected.first), 1u) << expected.first;
        const RgbaCameraImage& image = *recorder.images[expected.first];
        ASSERT_EQ(image.width, 400);
        // Two neighbouring pixels fix where a bar ends: 20 of 50 entries on a width of 400 is 160,
        // so column 159 is coloured and column 160 is black.
        const auto lit = [&](int x) {
            const auto& p = image.row(row)[x];
            return p.x != 0 || p.y != 0 || p.z != 0;
        };
        EXPECT_TRUE(lit(expected.second - 1)) << expected.first;
        EXPECT_FALSE(lit(expected.second)) << expected.first;
    }
}

// 1.03 is 0.03 from plane 0 and 0.05 from plane 1, so plane 0 is updated, or nothing is announced
// when matched planes are not to be updated. 1.14 is 0.06 from the nearest and becomes a new plane
// with id 2. 1.04 lies nominally midway and goes to plane 0.
TEST(PointTriangulatorPlanes, PeaksMakeOrUpdateTheNearestPlane) {
    const std::vector<std::array<float, 2>> triangle = {{200, 300}, {400, 300}, {300, 400}};
    struct Case {
        float peak;
        bool updateMatched;
        int expectedCalls;
        bool added;
        std::uint64_t id;
    };
    // Known planes at 1.00 and 1.08 m.
    const std::vector<Case> cases = {{1.03f, true, 1, false, 0},
                                     {1.03f, false, 0, false, 0},
                                     {1.14f, true, 1, true, 2},
                                     {1.04f, true, 1, false, 0}};
    for (const Case& c : cases) {
        PlaneFixture f(triangle);
        f.mode.settings.updateMatchedPlane = c.updateMatched;
        for (float known : {1.0f, 1.08f}) {
            for (int p = 0; p < 3; ++p) f.offer(p, known);
            f.mode.updatePlanes({f.binOf(known)});
        }
        ASSERT_EQ(f.mode.planes.size(), 2u);
        // Drops the announcements of the two known planes, so the calls counted below come from
        // the tested peak alone.
        f.recorder.calls.clear();
        for (int p = 0; p < 3; ++p) f.offer(p, c.peak, 0.0005f);
        f.mode.updatePlanes({f.binOf(c.peak)});
        ASSERT_EQ(static_cast<int>(f.recorder.calls.size()), c.expectedCalls) << c.peak;
        if (c.expectedCalls == 0) continue;
        EXPECT_EQ(f.recorder.calls[0].first, c.added) << c.peak;
        EXPECT_EQ(f.recorder.calls[0].second.id, c.id) << c.peak;
        const HorizontalPlane& p = f.recorder.calls[0].second;
        EXPECT_NEAR(p.offset, c.peak, 1e-6);
        EXPECT_EQ(p.pose.m[10], static_cast<float>(p.offset));
        EXPECT_EQ(p.footprint.size(), 3u);
        EXPECT_GT(p.extentX, 0.0f);
    }
}

// Bin 160 covers 1.20 to 1.22 m, while the claimed plane lies at 1.2211, just past its edge.
// Points 0 to 2 are 0.0111 m away and stay; point 3 shares their bin but has to leave, so
// agreement is measured from the plane and not from the bin.
TEST(PointTriangulatorPlanes, ClaimingKeepsAgreeingPointsInThePeakOnly) {
    PlaneFixture f({{200, 300}, {400, 300}, {300, 400}, {320, 350}});
    for (int p = 0; p < 3; ++p) f.offer(p, 1.21f);
    // Point 3 lies in the peak's bin but 0.021 m from the plane, beyond the agreement tolerance.
    f.offer(3, 1.2f + 0.0001f);
    const int b = f.binOf(1.21f);
    ASSERT_EQ(f.binOf(1.2001f), b);
    // Point 0 also holds an estimate elsewhere, which the claim removes.
    f.offer(0, 0.5f);
    f.mode.claimPeakEntries(b, 1.2211f);
    EXPECT_EQ(f.mode.globalHistogram->bins[b].size(), 3u);
    EXPECT_EQ(f.mode.globalHistogram->bins[b].count({f.key, 3}), 0u);
    EXPECT_EQ(f.mode.globalHistogram->bins[f.binOf(0.5f)].size(), 0u);
}

}  // namespace
}  // namespace kv
