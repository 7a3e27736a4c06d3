#pragma once

#include <functional>
#include <vector>

#include "planes/plane_record.h"
#include "roomlayout/tracker_data_source.h"

// Queries of a tracker's map shared by the tracker-side stages. Each runs synchronously on the
// World's queue, so it must not be called from that queue.
namespace kv {

struct MapSegment {
    Point3f p0;
    Point3f p1;
};

extern const char* const anchorQueryLabel;
extern const char* const pointQueryLabel;
extern const char* const segmentQueryLabel;

using WorldVisitor = std::function<void(const MapSettings& settings, World& world)>;

// Runs the visitor on the World's queue and waits for it.
void visitWorld(World& world, const MapSettings& settings, const char* label, const WorldVisitor& visitor);

// The pose of the camera's pose record; with a time pointer its time is written there too.
Affine3x4 cameraPose(TrackerDataSource& source, double* time = nullptr);
// Appends every anchor's pose; the list is not cleared first.
void queryAnchorPoses(TrackerDataSource& source, std::vector<Affine3x4>& poses);
// The world positions of the point landmarks whose anchor is known, and their keys when asked.
void queryMapPoints(TrackerDataSource& source, std::vector<Point3f>& points, std::vector<SegmentKey>* keys);
// The world endpoints of the segment landmarks whose anchor is known, with onlyReliable only those
// within the uncertainty limit and observed often enough, and their keys when asked.
void queryMapLineSegments(TrackerDataSource& source, std::vector<MapSegment>& segments, bool onlyReliable,
                          std::vector<SegmentKey>* keys);

}  // namespace kv
