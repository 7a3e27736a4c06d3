/*
 * Checks planes, intersects them with lines and formats them as text, without requiring a unit
 * normal.
 */
#include "planes/plane_record.h"

#include <cmath>

#include "core/files/format_string.h"

namespace kv {

bool PlaneEquation::isValid() const {
    if (std::isnan(a + b + c + d)) return false;
    return std::fabs(a) > 1e-15 || std::fabs(b) > 1e-15 || std::fabs(c) > 1e-15;
}

// With f the plane's left side, t is f(p1) / (f(p1) - f(p2)). For y - 2 = 0 and points at y = 0
// and 1, t = -2 / -1 = 2, giving y = 2: the result may lie beyond the two points.
Point3f PlaneEquation::intersectLine(const Point3f& p1, const Point3f& p2) const {
    const double num =
        a * static_cast<double>(p1[0]) + b * static_cast<double>(p1[1]) + c * static_cast<double>(p1[2]) + d;
    const double den = a * static_cast<double>(p1[0] - p2[0]) + b * static_cast<double>(p1[1] - p2[1]) +
                       c * static_cast<double>(p1[2] - p2[2]);
    const float t = static_cast<float>(num / den);
    return {(p2[0] - p1[0]) * t + p1[0], (p2[1] - p1[1]) * t + p1[1], (p2[2] - p1[2]) * t + p1[2]};
}

std::string PlaneEquation::toString() const {
    if (!isValid()) return "[INVALID]";
    const float af = static_cast<float>(a);
    const float bf = static_cast<float>(b);
    const float cf = static_cast<float>(c);
    const float length = std::sqrt(af * af + bf * bf + cf * cf);
    // The distance keeps the sign of d: normal (0, 2, 0) with d = -4 prints -2.
    const float distance =
        static_cast<float>(static_cast<double>(static_cast<float>(d)) / std::sqrt(a * a + b * b + c * c));
    return formatString("[normal=%.3f %.3f %.3f] [distToOrigin=%.3f] [abcd=%.3f, %.3f, %.3f, %.3f]",
                        static_cast<double>(af / length), static_cast<double>(bf / length),
                        static_cast<double>(cf / length), static_cast<double>(distance), a, b, c, d);
}

bool PlaneRecord::isValid() const {
    // A default record fails here through its zero normal, although its kind is known.
    return kind != kPlaneKindUnknown && plane.isValid();
}

}  // namespace kv
