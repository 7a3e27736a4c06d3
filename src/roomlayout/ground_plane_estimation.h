#pragma once

#include <cstdint>
#include <vector>

#include "planes/plane_record.h"

namespace kv {

// Settings of the ground search in map points whose y axis points down; also keeps the last
// estimate.
struct GroundSearchSettings {
    // Height of the sliding window, metres; the window advances by half of it.
    float binWidth = 0.0f;
    // The first window starts here (y, metres); windows start strictly below maxHeight.
    float minHeight = 0.0f;
    float maxHeight = 0.0f;
    // A peak window with fewer points is discarded.
    std::int32_t minWindowCount = 0;
    // A peak window needs at least this fraction of the fullest window's count.
    float peakFraction = 0.0f;
    // Fit the plane to the chosen window's points instead of returning the horizontal plane.
    bool refine = false;
    // The last estimate; all zero means no ground.
    PlaneEquation plane{0.0, 0.0, 0.0, 0.0};
};

constexpr std::int32_t kGroundMethodFitAll = 0;
constexpr std::int32_t kGroundMethodHeightWindows = 1;

// Runs the method, stores the result in settings.plane and returns it; an unknown method
// returns the stored plane unchanged. Method 1 puts the chosen window's point numbers in
// `windowPoints` when given.
PlaneEquation estimateGroundPlane(GroundSearchSettings& settings, const std::vector<Point3f>& points,
                                  std::int32_t method, std::vector<std::int32_t>* windowPoints = nullptr);

// The lowest well-supported height peak; the all-zero plane when none.
PlaneEquation groundPlaneFromHeightWindows(const GroundSearchSettings& settings,
                                           const std::vector<Point3f>& points,
                                           std::vector<std::int32_t>* windowPoints = nullptr);

}  // namespace kv
