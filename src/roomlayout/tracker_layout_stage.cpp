/*
 * Gives mask planes lasting ids by comparing each new record with the planes held from earlier
 * runs. compute first merges or adds the records, then splits all held planes by age into
 * published and removed, so a plane not seen in this run is still published until it expires. Age
 * is measured against the depth frame time that prepare put into the state.
 */
#include "roomlayout/tracker_layout_stage.h"

#include <cmath>

#include "sensor/camera/exposure_timing.h"
#include "sensor/frames/depth_frame_data.h"

namespace kv {

namespace {

constexpr double kExpiry = 5.0;
constexpr float kMinNormalCosine = 0.8f;
constexpr double kMaxPositionDistance = 0.5;

struct UnitNormal {
    float n[3];
};

UnitNormal unitNormal(const PlaneEquation& p) {
    UnitNormal u{{static_cast<float>(p.a), static_cast<float>(p.b), static_cast<float>(p.c)}};
    const float length = std::sqrt(u.n[0] * u.n[0] + u.n[1] * u.n[1] + u.n[2] * u.n[2]);
    for (float& v : u.n) v /= length;
    return u;
}

// The plane's point nearest to the origin.
void nearestPoint(const PlaneEquation& p, const UnitNormal& u, double out[3]) {
    // Dividing by the dot product allows for coefficients of any length: (0, 2, 0, -4) has unit
    // normal (0, 1, 0), so t is -4 / -2 = 2 and the point is (0, 2, 0).
    const double t = p.d / -(u.n[0] * p.a + u.n[1] * p.b + u.n[2] * p.c);
    for (int i = 0; i < 3; ++i) out[i] = t * u.n[i];
}

// The absolute value makes opposite normals count as parallel, and 0.8 allows a tilt of about 37
// degrees. Planes y = 0 and y = 0.4 match, y = 0 and y = 0.6 do not.
bool matches(const PlaneRecord& record, const PlaneRecord& held) {
    const UnitNormal n = unitNormal(record.plane), m = unitNormal(held.plane);
    // Comparisons with NaN reject nothing.
    if (std::fabs(n.n[0] * m.n[0] + n.n[1] * m.n[1] + n.n[2] * m.n[2]) < kMinNormalCosine) return false;
    double a[3], b[3];
    nearestPoint(record.plane, n, a);
    nearestPoint(held.plane, m, b);
    const double distance = std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                                      (a[2] - b[2]) * (a[2] - b[2]));
    return !(distance > kMaxPositionDistance);
}

}  // namespace

void TrackerLayoutStage::reset() {
    trackedPlanes.clear();
    // Ids start again at 0, which fits RoomLayoutPipeline::reset: it clears its published ids in
    // the same block.
    nextPlaneId = 0;
}

LayoutStage::State TrackerLayoutStage::prepare(const PlaneKinds&, TrackerDataSource* source,
                                               const PlaneEstimator::State&) {
    if (source == nullptr) return nullptr;
    const auto& depth = source->world().currentFrame.depthFrame;
    if (depth == nullptr) return nullptr;
    auto state = std::make_shared<TrackerLayoutStageState>();
    state->depthFrameMetadata = depth->metadata;
    return state;
}

void TrackerLayoutStage::compute(const std::vector<PlaneRecord>& records, const State& state,
                                 std::vector<PlaneRecord>& published, std::vector<PlaneRecord>& removed) {
    published.clear();
    removed.clear();
    // Matching against a copy keeps records of the same run from merging with one another. The
    // first match in map order wins, not the nearest.
    const std::unordered_map<std::uint64_t, PlaneRecord> snapshot = trackedPlanes;
    for (const PlaneRecord& record : records) {
        if (record.kind != kPlaneKindMaskRegion) continue;
        PlaneRecord working = record;
        bool matched = false;
        for (const auto& entry : snapshot) {
            if (!matches(record, entry.second)) continue;
            // The held id and geometry are kept, while the new record's timestamp stays and so
            // renews the plane's life.
            working.id = entry.second.id;
            working.plane = entry.second.plane;
            working.polygon = entry.second.polygon;
            matched = true;
            break;
        }
        if (!matched) working.id = nextPlaneId++;
        trackedPlanes[working.id] = working;
    }
    auto* trackerState = dynamic_cast<TrackerLayoutStageState*>(state.get());
    const double now = trackerState != nullptr
                           ? computeDepthFrameTimes(trackerState->depthFrameMetadata).timestamp
                           : unknownDouble();
    std::vector<std::uint64_t> expired;
    for (const auto& entry : trackedPlanes) {
        // At time 12, a plane last seen at 7.5 stays and one seen at 7 expires. An unknown time on
        // either side fails the comparison, so the plane expires.
        if (now - entry.second.timestamp < kExpiry)
            published.push_back(entry.second);
        else
            expired.push_back(entry.first);
    }
    // Erasing waits until the loop above is over, since it would invalidate that loop's iterator.
    // A withdrawn record carries just kind and id.
    for (std::uint64_t id : expired) {
        PlaneRecord withdrawn;
        withdrawn.kind = trackedPlanes[id].kind;
        withdrawn.id = id;
        removed.push_back(withdrawn);
        trackedPlanes.erase(id);
    }
}

}  // namespace kv
