/*
 * Keeps one ground and a set of walls across runs and decides which of them to publish or
 * withdraw. prepare gathers the anchor poses, camera pose and map segments; compute merges new
 * records into the held planes, then lets the ground through once the camera has seen enough
 * headings. Without a published ground the walls are dropped. With one, walls are realigned to
 * their map segments, filtered by score, squared to the strongest wall and stripped of coplanar
 * duplicates. Ids come from one counter shared by ground and walls.
 */
#include "roomlayout/room_layout_assembler.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/math/small_svd.h"
#include "roomlayout/geometric_estimator_state.h"

namespace kv {
namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;
// 36 bins of this width reach slightly past 360 degrees, so a heading of exactly 360 divides to
// 35.999 and still falls into the last bin.
constexpr float kHeadingBinWidth = 10.000277519226074f;
constexpr int kHeadingBins = 36;
constexpr float kMinElevationDegrees = 10.0f;
// Three filled bins add up to 30.0008 and pass this limit; twelve give 120.003 and pass the full
// one.
constexpr float kMinCoverage = 30.0f;
constexpr float kFullCoverage = 120.0f;
constexpr double kMinCameraHeight = 1.2;
constexpr double kMaxCameraHeight = 2.2;

using Vec3 = std::array<float, 3>;

// A zero vector comes out as NaN, which headingCoverage relies on to drop poses without a heading.
Vec3 normalized(Vec3 v) {
    const float length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    return {v[0] / length, v[1] / length, v[2] / length};
}

Vec3 unitNormal(const PlaneEquation& plane) {
    return normalized(
        {static_cast<float>(plane.a), static_cast<float>(plane.b), static_cast<float>(plane.c)});
}

float dot(const Vec3& a, const Vec3& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

double angleDegrees(const Vec3& a, const Vec3& b) {
    // Rounding can push the dot product of two unit vectors just past 1, where acos would return
    // NaN; the clamp prevents that.
    return std::acos(std::clamp(dot(a, b), -1.0f, 1.0f)) * kDegreesPerRadian;
}

Vec3 polygonMean(const std::vector<Point3f>& polygon) {
    Vec3 mean = {0.0f, 0.0f, 0.0f};
    if (polygon.empty()) return mean;
    for (const Point3f& p : polygon)
        for (int i = 0; i < 3; ++i) mean[i] += p[i];
    for (float& m : mean) m /= static_cast<float>(polygon.size());
    return mean;
}

// Dividing by the normal's length keeps the result a true distance for planes whose normal is not
// unit, such as those left by blendWithHeldPlane.
double signedDistance(const PlaneEquation& plane, const Point3f& p) {
    return (plane.a * p[0] + plane.b * p[1] + plane.c * p[2] + plane.d) /
           std::sqrt(plane.a * plane.a + plane.b * plane.b + plane.c * plane.c);
}

Point3f projectOntoPlane(const PlaneEquation& plane, const Point3f& p) {
    const double lengthSquared = plane.a * plane.a + plane.b * plane.b + plane.c * plane.c;
    // The squared length is right because t multiplies the unnormalised normal. For plane (0, 2,
    // 0, -2) and y = 3, t is 4 / 4 = 1 and y becomes 3 - 2 = 1, which lies on the plane.
    const double t = (plane.a * p[0] + plane.b * p[1] + plane.c * p[2] + plane.d) / lengthSquared;
    return {static_cast<float>(p[0] - t * plane.a), static_cast<float>(p[1] - t * plane.b),
            static_cast<float>(p[2] - t * plane.c)};
}

PlaneEquation planeThrough(const Vec3& n, const Vec3& c) {
    return {n[0], n[1], n[2], -dot(n, c)};
}

PlaneRecord removalOf(const PlaneRecord& record) {
    PlaneRecord removal;
    removal.kind = record.kind;
    removal.id = record.id;
    return removal;
}

// Cantor pairing, so order matters: pair(1, 2) is 8 and pair(2, 1) is 7. Large inputs wrap modulo
// 2^64, which is acceptable because the result serves as a hash and not as an identity.
std::uint64_t pair(std::uint64_t x, std::uint64_t y) {
    return (x + y) * (x + y + 1) / 2 + y;
}

Affine3x4 poseOfRecord(const PoseRecord& record) {
    switch (record.status) {
        case 1:
        case 4:
            return record.pose;
        case 0:
            return composePoses3x4(record.pose, record.secondPose);
        case 2:
            return composePoses3x4(composePoses3x4(record.pose, record.thirdPose.inverse()),
                                   record.secondPose);
        default:
            return Affine3x4();
    }
}

}  // namespace

std::uint64_t hashSegmentKey(const SegmentKey& key) {
    // Each half is sign-extended before pairing: 0xFFFFFFFF enters as 2^64 - 1, not as 2^32 - 1.
    const auto lo =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(key.words[2])));
    const auto hi =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(key.words[2] >> 32)));
    return pair(pair(key.words[0], key.words[1]), pair(lo, hi));
}

void RoomLayoutAssembler::reset() {
    groundPlanes.clear();
    wallPlanes.clear();
    // Ids start again from 0, so whoever stores planes by id must be emptied together with this
    // object.
    nextPlaneId = 0;
}

LayoutStage::State RoomLayoutAssembler::prepare(const PlaneKinds& kinds, TrackerDataSource* source,
                                                const PlaneEstimator::State& stageOneState) {
    if (source == nullptr) return nullptr;
    auto state = std::make_shared<RoomLayoutAssemblerState>();
    if (std::find(kinds.begin(), kinds.end(), kPlaneKindGround) != kinds.end()) {
        queryAnchorPoses(*source, state->keyframePoses);
        double time = 0.0;
        cameraPose(*source, &time);
        if (time == -1.0) return nullptr;
    }
    PoseRecord record;
    source->currentPoseRecord(record);
    state->cameraPose = poseOfRecord(record);
    // The cast gives null for a null state or one of another type. The segments then stay unset
    // and compute skips the realignment.
    if (const auto* geometric = dynamic_cast<const GeometricEstimatorState*>(stageOneState.get())) {
        if (geometric->segments) {
            state->segments = geometric->segments;
            state->segmentKeys = geometric->segmentKeys;
        }
    }
    return state;
}

void RoomLayoutAssembler::blendWithHeldPlane(PlaneRecord& n, const PlaneRecord& h) const {
    const Vec3 nn = unitNormal(n.plane), hn = unitNormal(h.plane);
    const Point3f cN = projectOntoPlane(n.plane, polygonMean(n.polygon));
    const Point3f cH = projectOntoPlane(h.plane, polygonMean(h.polygon));
    const double angle = std::acos(dot(nn, hn)) * kDegreesPerRadian;
    // This is the distance from the new centre to the held plane, so a shift along the wall does
    // not count.
    const double distance = std::fabs(signedDistance(h.plane, cN));
    // The negated tests let NaN through: for nearly equal normals the unclamped dot product can
    // exceed 1 and make the angle NaN, and the walls are still blended.
    if (!(angle > parameters.mergeAngleDegrees) && !(distance > parameters.mergeDistance)) {
        const float w = parameters.blendWeight;
        Vec3 m, c;
        for (int i = 0; i < 3; ++i) {
            m[i] = (1.0f - w) * nn[i] + w * hn[i];
            c[i] = (1.0f - w) * cN[i] + w * cH[i];
        }
        // The blended normal is not rescaled, so its length can fall below 1. With a weight of
        // 0.9, a new score of 1.0 and a held one of 0.5 give 0.55. The outline stays that of the
        // new measurement, moved onto the blended plane.
        n.plane = planeThrough(m, c);
        n.score = (1.0f - w) * n.score + w * h.score;
        for (Point3f& p : n.polygon) p = projectOntoPlane(n.plane, p);
    }
    // Done even when the planes are too far apart to blend. The caller then stores the new
    // measurement unblended under the old id, so listeners see an update and not a second wall.
    n.id = h.id;
}

float RoomLayoutAssembler::headingCoverage(const std::vector<Affine3x4>& poses) {
    std::array<int, kHeadingBins> counters{};
    for (const Affine3x4& pose : poses) {
        float r[9];
        std::copy(pose.rotation(), pose.rotation() + 9, r);
        orthonormalizeRotation3x3(r);
        const Vec3 v = {r[6], r[7], r[8]};
        // y points down, so a positive v[1] looks down. Taking the arctangent of that component
        // makes the 10 degree limit equal to v[1] > 0.176.
        const double elevation = std::atan(v[1]) * kDegreesPerRadian;
        const Vec3 q = normalized({v[0], 0.0f, v[2]});
        double heading = std::acos(q[2]) * kDegreesPerRadian;
        // acos covers only 0 to 180 degrees, so directions with negative x are mirrored. Facing
        // (-1, 0, 0) gives 90, then 270, and lands in bin 26.
        if (q[0] < 0.0f) heading = 360.0 - heading;
        if (elevation > kMinElevationDegrees && !std::isnan(heading)) {
            const int bin = static_cast<int>(std::floor(heading / kHeadingBinWidth));
            ++counters[std::clamp(bin, 0, kHeadingBins - 1)];
        }
    }
    float coverage = 0.0f;
    for (int count : counters)
        if (count != 0) coverage += kHeadingBinWidth;
    return coverage;
}

void RoomLayoutAssembler::compute(const std::vector<PlaneRecord>& records, const State& state,
                                  std::vector<PlaneRecord>& published, std::vector<PlaneRecord>& removed) {
    published.clear();
    removed.clear();
    // Stands in for a null or foreign state. It has no anchor poses, so coverage is 0, the ground
    // is held back and the walls are withdrawn.
    static const RoomLayoutAssemblerState noState;
    const auto* own = dynamic_cast<const RoomLayoutAssemblerState*>(state.get());
    const RoomLayoutAssemblerState& run = own != nullptr ? *own : noState;

    for (const PlaneRecord& record : records) {
        PlaneRecord working = record;
        if (working.kind == kPlaneKindGround) {
            if (groundPlanes.empty()) {
                working.id = nextPlaneId++;
                groundPlanes[working.id] = working;
            } else {
                PlaneRecord& held = groundPlanes.begin()->second;
                working.id = held.id;
                // The id is copied first so that replacing the held ground keeps it. A larger d is
                // a lower floor: 1.5 replaces a held 1.4, while 1.3 is ignored.
                if (working.plane.d >= held.plane.d) held = working;
            }
        } else if (working.kind == kPlaneKindWall && !working.segmentKeys.empty()) {
            // The first segment key is the wall's identity across runs. Two records with the same
            // key in one run are blended one after the other.
            const SegmentKey key = working.segmentKeys.front();
            const auto held = wallPlanes.find(key);
            if (held != wallPlanes.end()) {
                blendWithHeldPlane(working, held->second);
            } else {
                working.id = nextPlaneId++;
            }
            wallPlanes[key] = working;
        }
    }

    bool groundPublished = false;
    if (!groundPlanes.empty()) {
        const float coverage = headingCoverage(run.keyframePoses);
        const float camY = run.cameraPose.translation()[1];
        const PlaneRecord& ground = groundPlanes.begin()->second;
        // With y down, ground d minus camera y is the camera's height: 1.6 - 0.1 gives 1.5. A
        // height outside the range is accepted only once coverage exceeds 120 degrees.
        const double rel = static_cast<float>(ground.plane.d - camY);
        if (coverage > kMinCoverage &&
            ((kMinCameraHeight < rel && rel < kMaxCameraHeight) || coverage > kFullCoverage)) {
            published.push_back(ground);
            groundPublished = true;
        }
    }
    if (!groundPublished) {
        // Walls are only trusted together with a ground; forgotten walls are withdrawn so that
        // the store does not keep stale copies beside their later re-detections.
        for (const auto& entry : wallPlanes) removed.push_back(removalOf(entry.second));
        wallPlanes.clear();
        return;
    }
    if (wallPlanes.empty()) return;

    if (run.segments && run.segmentKeys) {
        std::unordered_map<SegmentKey, std::size_t, AssemblerSegmentKeyHash> positions;
        // emplace keeps the first index when a key occurs twice.
        for (std::size_t k = 0; k < run.segmentKeys->size(); ++k) positions.emplace((*run.segmentKeys)[k], k);
        for (auto& entry : wallPlanes) {
            PlaneRecord& wall = entry.second;
            const auto found = positions.find(entry.first);
            if (found == positions.end() || found->second >= run.segments->size() || wall.polygon.size() < 4)
                continue;
            const MapSegment& segment = (*run.segments)[found->second];
            // The segment's horizontal direction turned by 90 degrees: from (0, 0) to (2, 0) in x
            // and z it gives (0, 0, 1). The sign is then picked to agree with the wall's current
            // normal.
            Vec3 s = normalized({segment.p0[2] - segment.p1[2], 0.0f, segment.p1[0] - segment.p0[0]});
            const Vec3 current = unitNormal(wall.plane);
            const Vec3 flipped = {-s[0], -s[1], -s[2]};
            if (dot(flipped, current) > dot(s, current)) s = flipped;
            const std::vector<Point3f>& p = wall.polygon;
            // Corners 0 and 2 span the width, 0 and 1 the height, and c is the middle of the edge
            // from 1 to 3. The rebuilt polygon must keep this order, because the held wall is
            // measured the same way on the next run.
            const float width = std::sqrt((p[2][0] - p[0][0]) * (p[2][0] - p[0][0]) +
                                          (p[2][1] - p[0][1]) * (p[2][1] - p[0][1]) +
                                          (p[2][2] - p[0][2]) * (p[2][2] - p[0][2]));
            const float height = std::sqrt((p[1][0] - p[0][0]) * (p[1][0] - p[0][0]) +
                                           (p[1][1] - p[0][1]) * (p[1][1] - p[0][1]) +
                                           (p[1][2] - p[0][2]) * (p[1][2] - p[0][2]));
            const Vec3 c = {(p[1][0] + p[3][0]) / 2, (p[1][1] + p[3][1]) / 2, (p[1][2] + p[3][2]) / 2};
            const Vec3 u = {-s[2], 0.0f, s[0]};
            const float half = width / 2;
            wall.polygon = {
                {c[0] - half * u[0], c[1] - half * u[1] + height, c[2] - half * u[2]},
                {c[0] - half * u[0], c[1] - half * u[1], c[2] - half * u[2]},
                {c[0] + half * u[0], c[1] + half * u[1] + height, c[2] + half * u[2]},
                {c[0] + half * u[0], c[1] + half * u[1], c[2] + half * u[2]},
            };
            wall.plane = {s[0], 0.0, s[2], -(s[0] * c[0] + s[2] * c[2])};
        }
    }

    const PlaneRecord* best = nullptr;
    for (const auto& entry : wallPlanes)
        if (best == nullptr || entry.second.score > best->score) best = &entry.second;
    const float bestScore = best->score;
    const Vec3 dir = unitNormal(best->plane);
    const Vec3 perp = normalized({-dir[2], 0.0f, dir[0]});

    // These are copies, so the snapping below never reaches the held walls. A wall too weak to be
    // retained is withdrawn but stays in wallPlanes, and can come back under the same id when its
    // score recovers.
    std::vector<PlaneRecord> retained;
    for (const auto& entry : wallPlanes) {
        if (entry.second.score >= parameters.minScoreFraction * bestScore) {
            retained.push_back(entry.second);
        } else {
            removed.push_back(removalOf(entry.second));
        }
    }

    const double snap = parameters.snapAngleDegrees;
    for (PlaneRecord& wall : retained) {
        Vec3 n = unitNormal(wall.plane);
        // perp is at right angles to dir, so a wall snapped to dir is 90 degrees from perp and is
        // not turned again. With a limit of 25, an angle of 20 snaps to the axis, 160 to its
        // opposite, and 45 is left alone.
        for (const Vec3& axis : {dir, perp}) {
            const double angle = angleDegrees(n, axis);
            if (angle < snap) {
                n = axis;
            } else if (angle > 180.0 - snap) {
                n = {-axis[0], -axis[1], -axis[2]};
            }
        }
        // The plane turns about the polygon's centre, so the wall rotates in place.
        wall.plane = planeThrough(n, polygonMean(wall.polygon));
        for (Point3f& p : wall.polygon) p = projectOntoPlane(wall.plane, p);
    }

    for (std::size_t r = 0; r < retained.size(); ++r) {
        const PlaneRecord& wall = retained[r];
        bool covered = false;
        for (std::size_t t = 0; t < retained.size() && !covered; ++t) {
            if (t == r) continue;
            const PlaneRecord& other = retained[t];
            const bool onPlane =
                std::all_of(other.polygon.begin(), other.polygon.end(), [&](const Point3f& p) {
                    return !(std::fabs(signedDistance(wall.plane, p)) > parameters.coplanarDistance);
                });
            // Equal scores are settled by the higher id, so two walls lying in each other's plane
            // cannot remove one another. With equal scores and ids 3 and 5, wall 3 goes.
            const bool wins = other.score > wall.score || (!(other.score > wall.score) &&
                                                           !(wall.score > other.score) && other.id > wall.id);
            covered = onPlane && wins;
        }
        if (covered) {
            removed.push_back(removalOf(wall));
            // Unlike a weak wall, a covered one is forgotten, so seeing it again gives it a new
            // id. It stays in retained and can still cover other walls in this pass.
            wallPlanes.erase(wall.segmentKeys.front());
        } else {
            published.push_back(wall);
        }
    }
}

}  // namespace kv
