#pragma once

#include <cfloat>
#include <cmath>

#include "VL/Intrinsics.h"

namespace kv {

// The key comparison of the sensor caches: each of the nine parameters within FLT_EPSILON
// (absolute) or NaN in both, sizes exactly equal. Unlike Intrinsics::operator==, an unknown
// camera finds itself.
inline bool intrinsicsMatchForCache(const VL::Intrinsics& a, const VL::Intrinsics& b) {
    auto close = [](float x, float y) {
        return (std::isnan(x) && std::isnan(y)) || std::fabs(x - y) <= FLT_EPSILON;
    };
    return close(a.fx, b.fx) && close(a.fy, b.fy) && close(a.cx, b.cx) && close(a.cy, b.cy) &&
           close(a.k1, b.k1) && close(a.k2, b.k2) && close(a.k3, b.k3) && close(a.p1, b.p1) &&
           close(a.p2, b.p2) && a.width == b.width && a.height == b.height;
}

}  // namespace kv
