#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/math/nan.h"
#include "planes/segment_key.h"

namespace kv {

using Point3f = std::array<float, 3>;

// The plane a x + b y + c z + d = 0; (a, b, c) is the normal and need not have unit length.
struct PlaneEquation {
    double a = 0.0;
    double b = 0.0;
    double c = 0.0;
    double d = 0.0;

    // Not NaN and with a normal that is not (numerically) zero; infinite values pass.
    bool isValid() const;
    // Where the line through p1 and p2 meets the plane; a parallel line gives inf or NaN.
    Point3f intersectLine(const Point3f& p1, const Point3f& p2) const;
    // "[INVALID]" for an invalid plane, else its unit normal, distance to the origin and
    // coefficients.
    std::string toString() const;
};

// Plane kinds.
constexpr std::int32_t kPlaneKindUnknown = -1;
constexpr std::int32_t kPlaneKindMaskRegion = 0;
constexpr std::int32_t kPlaneKindGround = 1;
constexpr std::int32_t kPlaneKindWall = 2;

constexpr std::uint64_t kUnassignedPlaneId = ~std::uint64_t(0);

// A plane as estimators produce it and layout stages publish it.
struct PlaneRecord {
    std::int32_t kind = kPlaneKindMaskRegion;
    std::uint64_t id = kUnassignedPlaneId;
    PlaneEquation plane;
    // Quality of a wall hypothesis; NaN when not scored.
    float score = unknownFloat();
    std::vector<SegmentKey> auxiliaryKeys;
    // The map line segments a wall was built from.
    std::vector<SegmentKey> segmentKeys;
    // Capture time (seconds) of the data the plane was found in; NaN when unknown.
    double timestamp = unknownDouble();
    // Extent in world coordinates, in the producer's vertex order.
    std::vector<Point3f> polygon;

    // A known kind and a valid plane.
    bool isValid() const;
};

constexpr std::int32_t kPlaneEventAdded = 0;
constexpr std::int32_t kPlaneEventRemoved = 1;
constexpr std::int32_t kPlaneEventUpdated = 2;

struct PlaneEvent {
    std::int32_t eventKind = kPlaneEventAdded;
    PlaneRecord record;
};

// A plane of the plane store's snapshot.
struct PublishedPlane {
    std::int32_t kind = kPlaneKindMaskRegion;
    std::uint64_t id = kUnassignedPlaneId;
    PlaneEquation plane;
    std::vector<Point3f> polygon;
};

}  // namespace kv
