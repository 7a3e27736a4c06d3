#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/math/nan.h"
#include "core/math/rigid_transform.h"
#include "planes/plane_record.h"

namespace kv {

// A horizontal plane a detector mode found: the points X with normal . X + offset = 0, that is
// y = offset (world y points down).
struct HorizontalPlane {
    // Unique within one mode object.
    std::uint64_t id = 0;
    std::array<double, 3> normal = {0.0, -1.0, 0.0};
    double offset = 0.0;
    // The plane's local frame; each mode says where it puts it.
    Affine3x4 pose;
    // Along world x and z; NaN when not measured.
    float extentX = unknownFloat();
    float extentZ = unknownFloat();
    std::vector<std::array<Point3f, 4>> footprint;
};

// Hears about the planes of a detector, inside the detector's own calls. The plane passed lives only
// during the call.
class DetectedPlaneListener {
  public:
    virtual void planeAdded(const HorizontalPlane& plane) = 0;
    virtual void planeUpdated(const HorizontalPlane& plane) = 0;
    virtual void planeRemoved(std::uint64_t id) = 0;
    virtual ~DetectedPlaneListener() = default;
};

}  // namespace kv
