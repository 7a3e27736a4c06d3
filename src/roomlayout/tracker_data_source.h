#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "VL/Intrinsics.h"
#include "core/dispatch/dispatch_queue.h"
#include "core/math/nan.h"
#include "core/math/rigid_transform.h"
#include "planes/segment_key.h"

// What the room-layout stages need of a tracker that hosts the pipeline. The tracker itself lives
// outside this library; only its interface is declared here.
namespace kv {

class ColorFrameData;
class DepthFrameData;
class MultiCameraColorFrame;

using Direction3d = std::array<double, 3>;

inline Direction3d unknownDirection() {
    return {unknownDouble(), unknownDouble(), unknownDouble()};
}

struct PoseRecord {
    Affine3x4 pose;
    std::int32_t status = -1;
    Affine3x4 secondPose;
    Affine3x4 thirdPose;
};

struct MapSettings {
    std::int32_t minObservationCount = 0;
    // 1 selects secondUncertaintyLimit, anything else firstUncertaintyLimit.
    std::int32_t limitSelector = 0;
    double firstUncertaintyLimit = unknownDouble();
    double secondUncertaintyLimit = unknownDouble();
};

// The id pair of an anchor; both words all bits set means none.
struct AnchorId {
    std::uint64_t first = ~std::uint64_t(0);
    std::uint64_t second = ~std::uint64_t(0);

    bool operator==(const AnchorId& other) const { return first == other.first && second == other.second; }
    bool isNone() const { return first == ~std::uint64_t(0) || second == ~std::uint64_t(0); }
};

struct AnchorIdHash {
    std::size_t operator()(const AnchorId& id) const {
        return std::hash<std::uint64_t>()(id.first) * 1099511628211ull ^
               std::hash<std::uint64_t>()(id.second);
    }
};

struct PointLandmark {
    // Words 0 and 1: the anchor in whose frame the position is given.
    SegmentKey key;
    std::array<double, 3> position = {0.0, 0.0, 0.0};
};

struct SegmentLandmark {
    SegmentKey key;
    // In the anchor's frame.
    std::array<std::array<double, 3>, 2> endpoints = {};
    double firstUncertainty = unknownDouble();
    double secondUncertainty = unknownDouble();
};

struct Anchor {
    // Anchor frame to world.
    RigidTransform pose;
    Direction3d referenceDirection = unknownDirection();
    std::vector<PointLandmark> points;
    std::vector<SegmentLandmark> segments;
};

// What the tracker keeps about one of its frames for the reference direction.
struct TrackerFrameRecord {
    bool anchored = false;
    Direction3d direction = unknownDirection();
};

// The tracker's current frame.
struct TrackerCurrentFrame {
    std::shared_ptr<DepthFrameData> depthFrame;
    std::shared_ptr<ColorFrameData> colorFrame;
    std::shared_ptr<MultiCameraColorFrame> multiCameraFrame;
    VL::Intrinsics intrinsics;
};

// The tracker's map. Every query runs on its serial queue, so that it never overlaps the tracker's
// own changes to the map.
struct World {
    cxx_dispatch_queue_t queue;
    TrackerCurrentFrame currentFrame;
    std::unordered_map<AnchorId, std::shared_ptr<Anchor>, AnchorIdHash> anchors;
    std::unordered_map<SegmentKey, std::uint64_t, SegmentKeyHash> observationCounts;
    std::uint64_t currentFrameId = 0;
    std::shared_ptr<Anchor> currentAnchor;
    std::unordered_map<std::uint64_t, TrackerFrameRecord> frameRecords;
    std::vector<std::uint64_t> keyframeIds;
    std::unordered_map<std::uint64_t, AnchorId> keyframeAnchors;
    // Reset by each query; the label names the query that ran last.
    std::uint32_t queryCounter = 0;
    char queryLabel[32] = {};

    // The observation count of a landmark, 0 when it has none.
    std::uint64_t observationCount(const SegmentKey& key) const;
    // The current frame's direction when known, else that of the newest keyframe that knows one,
    // else three NaN. Throws std::out_of_range when a frame record it needs is missing.
    Direction3d referenceDirection() const;
};

// A tracker that can host the pipeline.
class TrackerDataSource {
  public:
    virtual ~TrackerDataSource() = default;
    // Callers preset pose NaN, status -1 and the other transforms NaN.
    virtual void currentPoseRecord(PoseRecord& out) = 0;
    // With a time pointer the pose's time (seconds) is written there; -1 means no pose.
    virtual void cameraPoseRecord(PoseRecord& out, double* time) = 0;
    virtual const MapSettings& mapSettings() const = 0;
    virtual World& world() = 0;
};

}  // namespace kv
