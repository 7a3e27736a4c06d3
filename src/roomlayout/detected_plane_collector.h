#pragma once

#include <cstdint>
#include <unordered_map>

#include "planedetector/horizontal_plane.h"

namespace kv {

// Keeps the planes a detector announced since it was last emptied, by id.
class DetectedPlaneCollector : public DetectedPlaneListener {
  public:
    // The first copy of an id stays.
    void planeAdded(const HorizontalPlane& plane) override { planes.emplace(plane.id, plane); }
    void planeUpdated(const HorizontalPlane& plane) override { planes[plane.id] = plane; }
    void planeRemoved(std::uint64_t id) override { planes.erase(id); }

    std::unordered_map<std::uint64_t, HorizontalPlane> planes;
};

}  // namespace kv
