/*
 * Feeds synthetic level layers of points to estimateGroundPlane and checks which height comes back
 * as the ground. The y axis points down, so the lowest surface has the largest y, and a level
 * plane at height h is b = -1, d = h. A zero plane is the answer when no ground is found. The
 * settings object is state as well as input: the estimate is kept in settings.plane, so reusing
 * one object carries a result into the next call.
 */
#include "roomlayout/ground_plane_estimation.h"

#include <gtest/gtest.h>

#include <random>

namespace kv {
namespace {

// The geometric estimator's values with the camera at height 0.
GroundSearchSettings roomSettings() {
    GroundSearchSettings settings;
    settings.binWidth = 0.05f;
    settings.minHeight = 0.0f;
    settings.maxHeight = 2.0f;
    settings.minWindowCount = 0;
    settings.peakFraction = 0.2f;
    return settings;
}

// Appends to points, so several calls stack several layers. The fixed seed repeats a layer from
// run to run, and noise 0 puts the points exactly at y.
void addSurface(std::vector<Point3f>& points, float y, int count, float noise, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> spread(-1.0f, 1.0f);
    std::uniform_real_distribution<float> jitter(-noise, noise);
    for (int k = 0; k < count; ++k) points.push_back({spread(rng), y + jitter(rng), spread(rng)});
}

TEST(GroundPlaneEstimation, NeedsTenPoints) {
    GroundSearchSettings settings = roomSettings();
    std::vector<Point3f> points;
    addSurface(points, 1.51f, 9, 0.0f, 1);
    const PlaneEquation nine = estimateGroundPlane(settings, points, kGroundMethodHeightWindows);
    EXPECT_EQ(nine.b, 0.0);
    EXPECT_EQ(nine.d, 0.0);

    addSurface(points, 1.51f, 1, 0.0f, 2);
    // The stale entry shows that the output is replaced: appending would give 11 entries, not 10.
    std::vector<std::int32_t> window = {42};
    const PlaneEquation ten = estimateGroundPlane(settings, points, kGroundMethodHeightWindows, &window);
    EXPECT_EQ(ten.b, -1.0);
    EXPECT_FLOAT_EQ(static_cast<float>(ten.d), 1.51f);
    EXPECT_EQ(window.size(), 10u);
    EXPECT_EQ(settings.plane.d, ten.d);
}

TEST(GroundPlaneEstimation, LowestWellSupportedSurfaceWins) {
    // A peakFraction of 0.2 and 500 points at 0.81 set the bar at 100, inclusive: floors of 200
    // and 100 points win, while 99 lose to the surface above.
    struct Case {
        int floorPoints;
        double expectedHeight;
    } cases[] = {{200, 1.6}, {100, 1.6}, {99, 0.8}};
    for (const Case& c : cases) {
        std::vector<Point3f> points;
        addSurface(points, 0.81f, 500, 0.004f, 3);
        addSurface(points, 1.61f, c.floorPoints, 0.004f, 4);
        GroundSearchSettings settings = roomSettings();
        const PlaneEquation plane = estimateGroundPlane(settings, points, kGroundMethodHeightWindows);
        EXPECT_NEAR(plane.d, c.expectedHeight + 0.01, 0.005) << c.floorPoints;

        // The refined normal may tilt, so b need not be exactly -1 and the height at x = z = 0 is
        // d / -b.
        settings.refine = true;
        const PlaneEquation refined = estimateGroundPlane(settings, points, kGroundMethodHeightWindows);
        EXPECT_NEAR(refined.d / -refined.b, c.expectedHeight + 0.01, 0.005) << c.floorPoints;
        EXPECT_LT(refined.b, -0.999);

        // At most 700 points exist, so no window can hold 1000, and the result left in settings
        // must not be returned instead.
        settings.minWindowCount = 1000;
        EXPECT_EQ(estimateGroundPlane(settings, points, kGroundMethodHeightWindows).d, 0.0);
    }
}

TEST(GroundPlaneEstimation, EdgeWindowsAreNeverPeaks) {
    // Windows start at 0, 0.025, ..., 1.975; points at 0.01 fill only the first, points at
    // 1.99 only the last two.
    for (float y : {0.01f, 1.99f}) {
        std::vector<Point3f> points;
        addSurface(points, y, 50, 0.0f, 5);
        GroundSearchSettings settings = roomSettings();
        const PlaneEquation plane = estimateGroundPlane(settings, points, kGroundMethodHeightWindows);
        if (y < 1.0f) {
            EXPECT_EQ(plane.d, 0.0);
        } else {
            // The last but one window plateaus with the last one and is a candidate.
            EXPECT_FLOAT_EQ(static_cast<float>(plane.d), 1.99f);
        }
    }
    GroundSearchSettings narrow = roomSettings();
    narrow.maxHeight = 0.05f;  // two windows only
    std::vector<Point3f> points;
    // 0.03 lies in both windows, but neither has a neighbour on each side.
    addSurface(points, 0.03f, 50, 0.0f, 6);
    EXPECT_EQ(estimateGroundPlane(narrow, points, kGroundMethodHeightWindows).d, 0.0);
}

TEST(GroundPlaneEstimation, OtherMethods) {
    std::vector<Point3f> points;
    addSurface(points, 1.4f, 300, 0.01f, 7);
    GroundSearchSettings settings = roomSettings();
    // Method 5 runs no search and hands back the plane held in settings: zero here, and the fitted
    // plane once the call below has stored it.
    EXPECT_EQ(estimateGroundPlane(settings, points, 5).d, 0.0);

    const PlaneEquation all = estimateGroundPlane(settings, points, kGroundMethodFitAll);
    EXPECT_LT(all.b, -0.999);
    EXPECT_NEAR(all.d, 1.4, 0.01);
    const PlaneEquation kept = estimateGroundPlane(settings, points, 5);
    EXPECT_EQ(kept.d, all.d);
    EXPECT_EQ(kept.b, all.b);
}

TEST(GroundPlaneEstimation, ZeroWidthWindowEnds) {
    std::vector<Point3f> points;
    addSurface(points, 1.0f, 20, 0.0f, 8);
    GroundSearchSettings settings = roomSettings();
    // A window step derived from a zero width would never reach maxHeight, so the call returning
    // at all is part of the check.
    settings.binWidth = 0.0f;
    EXPECT_EQ(estimateGroundPlane(settings, points, kGroundMethodHeightWindows).d, 0.0);
}

}  // namespace
}  // namespace kv
