#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/math/rigid_transform.h"
#include "roomlayout/plane_estimator.h"
#include "roomlayout/tracker_world_queries.h"

namespace kv {

// The assembler's identity of a map segment: w3 and both 32-bit halves of w2 count, but the hash
// leaves w3 out.
std::uint64_t hashSegmentKey(const SegmentKey& key);

struct AssemblerSegmentKeyHash {
    std::size_t operator()(const SegmentKey& key) const {
        return static_cast<std::size_t>(hashSegmentKey(key));
    }
};

struct RoomLayoutAssemblerParameters {
    // Weight of the held wall when a new measurement is blended in.
    float blendWeight = 0.9f;
    // A wall scoring below this fraction of the best wall is withdrawn.
    float minScoreFraction = 0.25f;
    // Wall normals within this angle of the dominant direction or its perpendicular snap to it.
    float snapAngleDegrees = 25.0f;
    // Metres; a wall within this distance of another wall's plane may be covered by it.
    float coplanarDistance = 0.25f;
    // Largest angle (degrees) and centre distance (metres) between a new and a held wall for
    // blending.
    float mergeAngleDegrees = 30.0f;
    float mergeDistance = 0.25f;
};

// Stage 2 for the map-based estimator: keeps the ground and the walls across runs under its own
// ids, publishes the ground once the camera has looked around at a plausible height, and keeps
// the walls square to the strongest one.
class RoomLayoutAssembler : public LayoutStage {
  public:
    struct RoomLayoutAssemblerState : EstimatorState {
        // Poses of the map's anchors, camera to world; filled only when the ground is asked for.
        std::vector<Affine3x4> keyframePoses;
        Affine3x4 cameraPose;
        std::shared_ptr<std::vector<MapSegment>> segments;
        std::shared_ptr<std::vector<SegmentKey>> segmentKeys;
    };

    void reset() override;
    // No state without a tracker, or when the ground is asked for and the camera has no pose.
    State prepare(const PlaneKinds& kinds, TrackerDataSource* source,
                  const PlaneEstimator::State& stageOneState) override;
    void compute(const std::vector<PlaneRecord>& records, const State& state,
                 std::vector<PlaneRecord>& published, std::vector<PlaneRecord>& removed) override;

    // Blends n into the held wall h when they are close in orientation and position; n always
    // takes h's id.
    void blendWithHeldPlane(PlaneRecord& n, const PlaneRecord& h) const;
    // Degrees of heading covered by poses looking down, in 36 bins.
    static float headingCoverage(const std::vector<Affine3x4>& poses);

    const RoomLayoutAssemblerParameters parameters{};
    std::unordered_map<std::uint64_t, PlaneRecord> groundPlanes;
    std::unordered_map<SegmentKey, PlaneRecord, AssemblerSegmentKeyHash> wallPlanes;
    std::uint64_t nextPlaneId = 0;
};

}  // namespace kv
