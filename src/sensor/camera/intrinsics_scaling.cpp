#include "sensor/camera/intrinsics_scaling.h"

#include <cmath>

namespace kv {
namespace {

struct PinholeTerms {
    float fx, fy, cx, cy;
};

// False when the mode keeps the old values for this scale.
bool scaleTerms(PinholeTerms& t, float sx, float sy, int mode) {
    if (mode == kQuarterPixelShift) {
        // A shrink by less than two keeps the old values: only the size changes.
        if (!(std::trunc(1.0f / sx) >= 2.0f)) return false;
        t = {sx * t.fx, sy * t.fy, static_cast<float>(static_cast<double>(sx * t.cx) + 0.25),
             static_cast<float>(static_cast<double>(sy * t.cy) + 0.25)};
        return true;
    }
    t = {sx * t.fx, sy * t.fy, sx * t.cx, sy * t.cy};
    return true;
}

// Both camera records carry the same pinhole terms and size; only their validity tests differ.
template <typename Camera>
Camera rescaledForSize(const Camera& k, std::int32_t width, std::int32_t height, int mode) {
    if (width == k.width && height == k.height) return k;
    Camera out = k;
    out.width = width;
    out.height = height;
    PinholeTerms t{k.fx, k.fy, k.cx, k.cy};
    const float sx = static_cast<float>(width) / static_cast<float>(k.width);
    const float sy = static_cast<float>(height) / static_cast<float>(k.height);
    if (scaleTerms(t, sx, sy, mode)) {
        out.fx = t.fx;
        out.fy = t.fy;
        out.cx = t.cx;
        out.cy = t.cy;
    }
    return out;
}

}  // namespace

VL::Intrinsics scaleIntrinsicsForSize(const VL::Intrinsics& k, std::int32_t width, std::int32_t height,
                                      int mode) {
    if (!k.isValid()) return VL::Intrinsics();
    return rescaledForSize(k, width, height, mode);
}

KBIntrinsicsBlock scaleKBIntrinsicsForSize(const KBIntrinsicsBlock& k, std::int32_t width,
                                           std::int32_t height, int mode) {
    const float sum = k.fy + k.fx + k.cx + k.cy + k.k1 + k.k2 + k.k3 + k.k4;
    if (!(k.width > 0 && k.height > 0 && k.fx > 0.0f && k.fy > 0.0f && std::isfinite(sum))) {
        return KBIntrinsicsBlock();
    }
    return rescaledForSize(k, width, height, mode);
}

}  // namespace kv
