/*
 * Implements a pinhole camera record with five distortion terms: comparison, validity, inversion,
 * and the derivation of new cameras by resizing or by removing distortion. An unknown camera has
 * size 0 and NaN parameters, so it is invalid and unequal even to itself. The strategy overload of
 * setZeroDistortion works on a copy, moves both focal lengths in fixed-ratio steps while border
 * pixels sample inside or outside the source, and stores the copy only if the search ended.
 */
#include "VL/Intrinsics.h"

#include <cfloat>
#include <cmath>

#include "core/math/nan.h"

namespace VL {

namespace {

// The tolerance is absolute: near 500, neighbouring floats are about 3e-5 apart, so only identical
// focal lengths pass there. NaN fails, even against NaN.
bool withinEpsilon(float a, float b) {
    return std::fabs(a - b) <= FLT_EPSILON;
}

// The focal-length search moves on a grid of 0.99 steps; the product is formed in double.
float shrunk(float f) {
    return static_cast<float>(static_cast<double>(f) * 0.99);
}
float grown(float f) {
    return static_cast<float>(static_cast<double>(f) / 0.99);
}

// 0.99^10000 is about 2e-44: no real camera needs its field of view changed that far, so a
// search still running by then is walking on degenerate input (a principal point outside the
// image, NaN, a point that maps onto itself) and would never end.
constexpr int kMaxSearchSteps = 10000;

// Whether the target pixel (u, v), seen through the distortion-free target camera, samples
// inside the distorted source image (radial terms k1 and k2 only).
bool landsInside(const Intrinsics& target, const Intrinsics& source, float u, float v) {
    // The pixel becomes a ray at depth 1 through the target camera, which is then distorted and
    // projected with the source's terms.
    const float x = (u - target.cx) / target.fx;
    const float y = (v - target.cy) / target.fy;
    const float r2 = x * x + y * y;
    const float f = 1.0f + source.k1 * r2 + source.k2 * (r2 * r2);
    const float us = f * x * source.fx + source.cx;
    const float vs = f * y * source.fy + source.cy;
    // Each comparison has to hold, so a NaN coordinate counts as outside.
    return 0.0f <= us && 0.0f <= vs && us < static_cast<float>(source.width) &&
           vs < static_cast<float>(source.height);
}

}  // namespace

Intrinsics::Intrinsics()
    : width(0),
      height(0),
      fx(kv::unknownFloat()),
      fy(kv::unknownFloat()),
      cx(kv::unknownFloat()),
      cy(kv::unknownFloat()),
      k1(kv::unknownFloat()),
      k2(kv::unknownFloat()),
      p1(kv::unknownFloat()),
      p2(kv::unknownFloat()),
      k3(kv::unknownFloat()) {}

Intrinsics::Intrinsics(int width_, int height_, float fx_, float fy_, float cx_, float cy_, float k1_,
                       float k2_, float k3_, float p1_, float p2_)
    : width(width_),
      height(height_),
      fx(fx_),
      fy(fy_),
      cx(cx_),
      cy(cy_),
      k1(k1_),
      k2(k2_),
      p1(p1_),
      p2(p2_),
      k3(k3_) {}

bool Intrinsics::operator==(const Intrinsics& o) const {
    return withinEpsilon(fx, o.fx) && withinEpsilon(fy, o.fy) && withinEpsilon(cx, o.cx) &&
           withinEpsilon(cy, o.cy) && withinEpsilon(k1, o.k1) && withinEpsilon(k2, o.k2) &&
           withinEpsilon(k3, o.k3) && withinEpsilon(p1, o.p1) && withinEpsilon(p2, o.p2) &&
           width == o.width && height == o.height;
}

bool Intrinsics::operator!=(const Intrinsics& other) const {
    return !(*this == other);
}

Intrinsics Intrinsics::Identity(int width, int height) {
    return Intrinsics(width, height, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
}

// Finite throughout, yet isValid rejects it because the sizes are not positive.
Intrinsics Intrinsics::Zero() {
    return Intrinsics(0, 0, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
}

void Intrinsics::setIdentity(int width_, int height_) {
    *this = Identity(width_, height_);
}

bool Intrinsics::isValid() const {
    if (width <= 0 || height <= 0) return false;
    // Any NaN or infinite parameter makes the sum non-finite, so a single test covers all nine.
    const float sum = fy + fx + cx + cy + k1 + k2 + p1 + p2 + k3;
    return std::isfinite(sum);
}

// NaN is not equal to 0, so unknown distortion does not count as zero.
bool Intrinsics::k1k2k3p1p2AreZero() const {
    return k1 == 0.0f && k2 == 0.0f && k3 == 0.0f && p1 == 0.0f && p2 == 0.0f;
}

bool Intrinsics::k3p1p2AreZero() const {
    return k3 == 0.0f && p1 == 0.0f && p2 == 0.0f;
}

bool Intrinsics::p1p2AreZero() const {
    return p1 == 0.0f && p2 == 0.0f;
}

bool Intrinsics::hasSameDistortionAs(const Intrinsics& o) const {
    return withinEpsilon(k1, o.k1) && withinEpsilon(k2, o.k2) && withinEpsilon(k3, o.k3) &&
           withinEpsilon(p1, o.p1) && withinEpsilon(p2, o.p2);
}

// Solves u = fx * x + cx for x, giving scale 1 / fx and offset -cx / fx. With fx = 500 and cx =
// 320 these are 0.002 and -0.64, so u = 320 maps to 0. Size and distortion are carried over
// unchanged.
Intrinsics Intrinsics::inverted() const {
    Intrinsics r = *this;
    r.fx = 1.0f / fx;
    r.fy = 1.0f / fy;
    r.cx = -cx / fx;
    r.cy = -cy / fy;
    return r;
}

void Intrinsics::setZeroDistortion() {
    k1 = 0.0f;
    k2 = 0.0f;
    p1 = 0.0f;
    p2 = 0.0f;
    k3 = 0.0f;
}

void Intrinsics::setZeroDistortion(MatchingStrategy strategy, const Intrinsics& sourceIn) {
    // A strategy outside these three leaves the whole record as it was, distortion included.
    if (strategy != KeepEdgeMidpointsInside && strategy != MatchHorizontalExtent &&
        strategy != CoverSourceCorners)
        return;
    const Intrinsics source = sourceIn;  // the source may be this record
    Intrinsics t = *this;
    t.setZeroDistortion();

    const float wt = static_cast<float>(t.width);
    const float ht = static_cast<float>(t.height);
    // A shorter focal length widens the view, so border pixels sample further from the source's
    // centre. Scaling both together keeps fx / fy.
    auto shrink = [&t] {
        t.fx = shrunk(t.fx);
        t.fy = shrunk(t.fy);
    };
    auto grow = [&t] {
        t.fx = grown(t.fx);
        t.fy = grown(t.fy);
    };
    // Runs step() while keepGoing() holds; false when the search does not end.
    auto searchWhile = [](auto keepGoing, auto step) {
        // The condition is tested before each step, so a search whose goal is already met changes
        // nothing.
        for (int i = 0; i < kMaxSearchSteps; ++i) {
            if (!keepGoing()) return true;
            step();
        }
        return false;
    };

    bool ended = false;
    switch (strategy) {
        // Widens until the top midpoint leaves the source, then narrows to the first step at which
        // all four midpoints are inside. The second search is skipped if the first did not end.
        case KeepEdgeMidpointsInside: {
            auto allMidpointsInside = [&] {
                return landsInside(t, source, t.cx, 0.5f) && landsInside(t, source, 0.5f, t.cy) &&
                       landsInside(t, source, t.cx, ht - 0.5f) && landsInside(t, source, wt - 0.5f, t.cy);
            };
            ended = searchWhile([&] { return landsInside(t, source, t.cx, 0.5f); }, shrink) &&
                    searchWhile([&] { return !allMidpointsInside(); }, grow);
            break;
        }
        // Stops at the first step where the left midpoint falls outside the source; if it starts
        // outside, the focal lengths stay.
        case MatchHorizontalExtent:
            ended = searchWhile([&] { return landsInside(t, source, 0.5f, t.cy); }, shrink);
            break;
        // Widens until both the top-left and the bottom-right pixel fall outside the source.
        case CoverSourceCorners:
            ended = searchWhile(
                [&] {
                    return landsInside(t, source, 0.0f, 0.0f) || landsInside(t, source, wt - 1.0f, ht - 1.0f);
                },
                shrink);
            break;
    }
    if (ended) *this = t;
}

// Half the width over the tangent of half the angle, with the divisor turning degrees into
// radians: width 640 and 90 degrees give fx = 320.
void Intrinsics::setZeroDistortionAndHorizontalFOV(float fovDegrees) {
    setZeroDistortion();
    const float newFx =
        static_cast<float>((static_cast<double>(width) * 0.5) /
                           std::tan(static_cast<double>(fovDegrees) * 0.5 / 57.29577951308232));
    // Must run before fx is overwritten, as it keeps the old fy / fx: 500 and 510 with a new fx of
    // 320 give fy = 326.4.
    const float newFy = newFx * fy / fx;
    fx = newFx;
    fy = newFy;
}

void Intrinsics::fillFrom(FillingStrategy strategy, const Intrinsics& source, int newWidth, int newHeight) {
    if (strategy != ScaleByWidth && strategy != ScaleByWidthCenterVertically &&
        strategy != ScaleByWidthQuarterPixelShift)
        return;
    const float s = static_cast<float>(newWidth) / static_cast<float>(source.width);
    // Built apart from this record, because source may be the same object.
    Intrinsics r = source;
    r.width = newWidth;
    r.height = newHeight;
    r.fx = s * source.fx;
    r.fy = s * source.fy;
    r.cx = s * source.cx;
    r.cy = s * source.cy;
    // Moves cy by half the height difference, as for a centred crop or border. From 640x480 to
    // 320x180 the scaled height is 240 and the band -30, so cy = 240 becomes 120, then 90.
    if (strategy == ScaleByWidthCenterVertically) {
        const float scaledHeight = s * static_cast<float>(source.height);
        const double band = (static_cast<double>(newHeight) - static_cast<double>(scaledHeight)) * 0.5;
        r.cy = static_cast<float>(static_cast<double>(r.cy) + band);
    } else if (strategy == ScaleByWidthQuarterPixelShift) {
        // Added after scaling, so the shift is a quarter of a new pixel: cx = 320 at half size
        // gives 160.25.
        r.cx = static_cast<float>(static_cast<double>(r.cx) + 0.25);
        r.cy = static_cast<float>(static_cast<double>(r.cy) + 0.25);
    }
    *this = r;
}

Intrinsics Intrinsics::closestRoundQVGALikeIntrinsics() const {
    int w = 0;
    int h = 0;
    switch (width) {
        case 408:
        case 816:
        case 1632:
        case 3264:
            w = 408, h = 306;
            break;
        case 504:
        case 1008:
        case 2016:
        case 4032:
            w = 504, h = 378;
            break;
        case 512:
        case 1024:
        case 2048:
            w = 512, h = 384;
            break;
        case 648:
        case 1296:
        case 2592:
            w = 324;
            // 648x486 gives 243 and 1296x968 gives 242; a height divisible by neither or by both
            // also gives 242.
            h = (height % 243 == 0 && height % 242 != 0) ? 243 : 242;
            break;
        case 640:
        case 1280:
            // These widths come in two shapes, so the height decides: 1280x720 gives 320x180 and
            // 1280x960 gives 320x240. Any other height returns the unknown camera.
            if (height == (width == 640 ? 360 : 720)) {
                w = 320, h = 180;
            } else if (height == (width == 640 ? 480 : 960)) {
                w = 320, h = 240;
            } else {
                return Intrinsics();
            }
            break;
        case 1440:
            w = 320, h = 240;
            break;
        case 1920:
            w = 320, h = 180;
            break;
        default:  // 320 and every size without a standard counterpart
            return *this;
    }
    // The width ratio scales both axes, while the height comes from the table: 4032 to 504 is
    // 0.125, so cy = 1512 becomes 189.
    const float s = static_cast<float>(w) / static_cast<float>(width);
    Intrinsics r = *this;
    r.width = w;
    r.height = h;
    r.fx = fx * s;
    r.fy = fy * s;
    r.cx = cx * s;
    r.cy = cy * s;
    return r;
}

}  // namespace VL
