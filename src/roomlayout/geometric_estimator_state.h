#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/math/rigid_transform.h"
#include "roomlayout/ground_plane_estimation.h"
#include "roomlayout/plane_estimator.h"
#include "roomlayout/tracker_world_queries.h"

namespace kv {

// Fixed tuning of the map-based ground and wall search.
struct GeometricEstimatorParameters {
    // Metres; a shorter map segment never seeds a wall.
    float minSegmentLength = 0.5f;
    // A candidate seeds a wall only when at least this fraction of the longest candidate.
    float seedLengthFraction = 0.2f;
    // Smallest angle of a candidate segment with the vertical axis.
    float minAngleFromVerticalDegrees = 80.0f;
    // Metres; support points closer to a wall are its inliers.
    float inlierDistance = 0.25f;
    // Metres; the inliers of a wall span at least this height.
    float minHeightSpan = 1.0f;
    // The support set is made of the endpoints of all map segments.
    bool useSegmentEndpoints = true;
    // Of the inlier count, at most this fraction of support points may lie behind a wall.
    float maxBehindFraction = 0.1f;
    std::int32_t minInliers = 10;
    // Refit each emitted wall to its inliers.
    bool refineWalls = true;
    // In the refit, an inlier stays when its segment lies within this angle of the wall.
    float parallelToleranceDegrees = 30.0f;
};

// One run of the map-based estimator; the layout assembler shares its segments.
struct GeometricEstimatorState : PlaneEstimator::EstimatorState {
    GeometricEstimatorParameters parameters;
    // Empty when the ground was not asked for.
    std::shared_ptr<GroundSearchSettings> groundSettings;
    std::shared_ptr<std::vector<Point3f>> mapPoints;
    std::shared_ptr<std::vector<MapSegment>> segments;
    // One per segment, in the same order.
    std::shared_ptr<std::vector<SegmentKey>> segmentKeys;
    // Camera to world.
    Affine3x4 currentCameraPose;
};

}  // namespace kv
