/*
 * Copies camera and anchor poses, point landmarks and line segments out of a tracker's World into
 * plain values and lists. The three map queries each pass a lambda to visitWorld, which labels the
 * World with the query's name and runs the lambda on the World's queue, so the caller's lists are
 * complete on return. A landmark is placed with the pose of the anchor that its key names, and
 * dropped when that anchor is not in the World.
 */
#include "roomlayout/tracker_world_queries.h"

#include <cmath>
#include <cstring>

namespace kv {

const char* const anchorQueryLabel = "queryAnchorPoses";
const char* const pointQueryLabel = "queryMapPoints";
const char* const segmentQueryLabel = "queryMapLineSegments";

namespace {

// The rotation is column-major, so r[i], r[i + 3] and r[i + 6] form row i. The sum is made in
// double and narrowed to float only at the end.
Point3f toWorld(const RigidTransform& pose, const std::array<double, 3>& p) {
    const double* r = pose.rotation();
    const double* t = pose.translation();
    Point3f w;
    for (int i = 0; i < 3; ++i)
        w[i] = static_cast<float>(r[i] * p[0] + r[i + 3] * p[1] + r[i + 6] * p[2] + t[i]);
    return w;
}

// The first two words of a landmark's key identify the anchor its coordinates are relative to.
AnchorId anchorOf(const SegmentKey& key) {
    return AnchorId{key.words[0], key.words[1]};
}

}  // namespace

void visitWorld(World& world, const MapSettings& settings, const char* label, const WorldVisitor& visitor) {
    // Capturing by reference works because the call returns only after the block has run.
    cxx_dispatch_sync_with_tag(world.queue, 0, [&] {
        world.queryCounter = 0;
        // Clearing the whole buffer and then copying at most one byte less than its size keeps the
        // label terminated even when it is cut.
        std::memset(world.queryLabel, 0, sizeof world.queryLabel);
        std::strncpy(world.queryLabel, label, sizeof world.queryLabel - 1);
        visitor(settings, world);
    });
}

Affine3x4 cameraPose(TrackerDataSource& source, double* time) {
    PoseRecord record;
    source.cameraPoseRecord(record, time);
    return record.pose;
}

void queryAnchorPoses(TrackerDataSource& source, std::vector<Affine3x4>& poses) {
    visitWorld(source.world(), source.mapSettings(), anchorQueryLabel, [&](const MapSettings&, World& world) {
        for (const auto& entry : world.anchors) poses.push_back(entry.second->pose.toAffine3x4());
    });
}

void queryMapPoints(TrackerDataSource& source, std::vector<Point3f>& points, std::vector<SegmentKey>* keys) {
    visitWorld(source.world(), source.mapSettings(), pointQueryLabel, [&](const MapSettings&, World& world) {
        points.clear();
        if (keys != nullptr) keys->clear();
        // An upper bound, because landmarks without a known anchor are skipped below; it spares
        // the list from growing step by step.
        size_t total = 0;
        for (const auto& entry : world.anchors) total += entry.second->points.size();
        points.reserve(total);
        for (const auto& entry : world.anchors) {
            for (const PointLandmark& landmark : entry.second->points) {
                // The anchor in the key need not be the one whose list holds the landmark, so it
                // is looked up again. Skipping before both pushes keeps points and keys aligned by
                // index.
                auto owner = world.anchors.find(anchorOf(landmark.key));
                if (owner == world.anchors.end()) continue;
                points.push_back(toWorld(owner->second->pose, landmark.position));
                if (keys != nullptr) keys->push_back(landmark.key);
            }
        }
    });
}

void queryMapLineSegments(TrackerDataSource& source, std::vector<MapSegment>& segments, bool onlyReliable,
                          std::vector<SegmentKey>* keys) {
    visitWorld(source.world(), source.mapSettings(), segmentQueryLabel,
               [&](const MapSettings& settings, World& world) {
                   segments.clear();
                   if (keys != nullptr) keys->clear();
                   size_t total = 0;
                   for (const auto& entry : world.anchors) total += entry.second->segments.size();
                   segments.reserve(total);
                   const double limit = settings.limitSelector == 1 ? settings.secondUncertaintyLimit
                                                                    : settings.firstUncertaintyLimit;
                   // A negative minimum, widened with its sign, exceeds every count: nothing is reliable
                   // then.
                   const std::uint64_t minCount =
                       static_cast<std::uint64_t>(static_cast<std::int64_t>(settings.minObservationCount));
                   for (const auto& entry : world.anchors) {
                       for (const SegmentLandmark& segment : entry.second->segments) {
                           if (onlyReliable) {
                               // A NaN limit switches this test off. A NaN uncertainty passes it,
                               // because comparisons with NaN are false.
                               if (!std::isnan(limit) &&
                                   (segment.firstUncertainty > limit || segment.secondUncertainty > limit))
                                   continue;
                               // A segment without a recorded observation counts as 0 and so
                               // passes only when the minimum is 0.
                               if (world.observationCount(segment.key) < minCount) continue;
                           }
                           auto owner = world.anchors.find(anchorOf(segment.key));
                           if (owner == world.anchors.end()) continue;
                           segments.push_back(MapSegment{toWorld(owner->second->pose, segment.endpoints[0]),
                                                         toWorld(owner->second->pose, segment.endpoints[1])});
                           if (keys != nullptr) keys->push_back(segment.key);
                       }
                   }
               });
}

}  // namespace kv
