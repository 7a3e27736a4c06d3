/*
 * Compares a reference keyframe patch with a target image and linearises the difference in two
 * unknowns: the plane height h and a shift s along a given image direction. Patch pixels go
 * through the homography for h, are moved by s, and are sampled bilinearly. The samples are then
 * scaled so that their norm equals that of the stored patch values. Both linearisations fill the
 * same 2x2 normal matrix, gradient and squared error. One uses image gradients and the chain rule,
 * the other samples the patch at five nearby settings. A patch that leaves the image makes either
 * of them return false.
 */
#include <cmath>

#include "planedetector/point_triangulator/reference_point_triangulator.h"

namespace kv {

namespace {

// The matrix is column-major, so h[0], h[3] and h[6] form the first row. The result stays
// homogeneous; callers divide by qz and also need it undivided for the height derivative.
struct Warp {
    Matrix3f h;
    double qx, qy, qz;
    void at(double x, double y) {
        qx = h[0] * x + h[3] * y + h[6];
        qy = h[1] * x + h[4] * y + h[7];
        qz = h[2] * x + h[5] * y + h[8];
    }
};

// Pixel centres lie at half-integers, so these limits keep the 2x2 bilinear neighbourhood inside
// the image. With width 640 the largest u is 639, which reads columns 638 and 639. NaN
// coordinates, as from 0/0 in the warp, fail the comparisons and are rejected.
bool validPixel(double u, double v, const GrayCameraImage& image) {
    return u >= 0.5 && v >= 0.5 && u <= static_cast<double>(image.width - 1) &&
           v <= static_cast<double>(image.height - 1);
}

float sampleFloatBilinear(const FloatImage& image, float x, float y) {
    const float xs = x - 0.5f;
    const float ys = y - 0.5f;
    const int i = static_cast<int>(xs);
    const int j = static_cast<int>(ys);
    const float a = xs - static_cast<float>(i);
    const float b = ys - static_cast<float>(j);
    const float* top = image.row(j) + i;
    const float* bottom = image.row(j + 1) + i;
    return top[0] * (1.0f - a) * (1.0f - b) + top[1] * a * (1.0f - b) + bottom[0] * (1.0f - a) * b +
           bottom[1] * a * b;
}

double norm(const std::vector<float>& values) {
    double sum = 0.0;
    for (float v : values) sum += static_cast<double>(v) * static_cast<double>(v);
    return std::sqrt(sum);
}

}  // namespace

// Stops at the first pixel outside the image; samples is then partly filled and sampleNorm is not
// written, so neither may be used after false. On success the samples keep the order of offsets,
// which lets callers pair them with patchValues by index.
bool ReferencePointTriangulator::sampleWarpedPatch(const ReferenceKeyframe& reference,
                                                   const std::vector<std::array<float, 2>>& offsets,
                                                   const FrameData& target,
                                                   const std::array<double, 2>& direction, double h, double s,
                                                   std::vector<float>& samples, double& sampleNorm) const {
    Warp warp{homographyAtHeight(reference, target, static_cast<float>(h)), 0, 0, 0};
    samples.clear();
    samples.reserve(offsets.size());
    double squares = 0.0;
    for (const auto& offset : offsets) {
        warp.at(offset[0], offset[1]);
        const double u = warp.qx / warp.qz + s * direction[0];
        const double v = warp.qy / warp.qz + s * direction[1];
        if (!validPixel(u, v, target.image)) return false;
        const float m = sampleGrayBilinear(target.image, static_cast<float>(u), static_cast<float>(v));
        samples.push_back(m);
        squares += static_cast<double>(m) * m;
    }
    sampleNorm = std::sqrt(squares);
    return true;
}

bool ReferencePointTriangulator::linearizePatchAlignmentAnalytic(
    const ReferenceKeyframe& reference, const ReferencePoint& point, const FrameData& target,
    const std::array<double, 2>& direction, double h, double s, Linearisation& out) const {
    out = Linearisation{};
    // The target's own gradient planes: another image's would give the Jacobian of that image.
    if (target.gradientX.width != target.image.width || target.gradientX.height != target.image.height ||
        target.gradientY.width != target.image.width || target.gradientY.height != target.image.height)
        return false;
    const std::size_t count = point.patchOffsets.size();
    const Affine3x4 relative = composePoses3x4(target.inversePose, reference.pose);
    const float* t = relative.translation();
    const float* r = reference.pose.rotation();
    // This is the negated second row of the column-major rotation, the world y axis seen from the
    // reference camera. With d, the height of the plane relative to that camera, a ray meets the
    // plane at depth -d / (n . ray).
    const float n[3] = {-r[1], -r[4], -r[7]};
    const float d = static_cast<float>(h) - reference.pose.translation()[1];
    const VL::Intrinsics& kr = reference.image.info.intrinsics;
    const VL::Intrinsics& kt = target.image.info.intrinsics;
    Warp warp{homographyAtHeight(reference, target, static_cast<float>(h)), 0, 0, 0};
    std::vector<float> m, jh, js;
    m.reserve(count);
    jh.reserve(count);
    js.reserve(count);
    double squares = 0.0;
    for (const auto& offset : point.patchOffsets) {
        warp.at(offset[0], offset[1]);
        const double ua = warp.qx / warp.qz;
        const double va = warp.qy / warp.qz;
        const double u = ua + s * direction[0];
        const double v = va + s * direction[1];
        if (!validPixel(u, v, target.image)) return false;
        const float fu = static_cast<float>(u), fv = static_cast<float>(v);
        const float sample = sampleGrayBilinear(target.image, fu, fv);
        m.push_back(sample);
        squares += static_cast<double>(sample) * sample;
        const float gx = sampleFloatBilinear(target.gradientX, fu, fv);
        const float gy = sampleFloatBilinear(target.gradientY, fu, fv);
        const double ray[3] = {(offset[0] - kr.cx) / kr.fx, (offset[1] - kr.cy) / kr.fy, 1.0};
        // In the target camera a plane point is proportional to R ray - t (n . ray) / d, whose
        // derivative in h is t (n . ray) / d^2. The quotient rule for qx / qz and qy / qz then
        // gives du and dv. This relies on the homography keeping that scale, since qz appears
        // undivided.
        const double w = (n[0] * ray[0] + n[1] * ray[1] + n[2] * ray[2]) / (double(d) * d * warp.qz);
        const double du = w * (kt.fx * t[0] + kt.cx * t[2] - ua * t[2]);
        const double dv = w * (kt.fy * t[1] + kt.cy * t[2] - va * t[2]);
        jh.push_back(static_cast<float>(gx * du + gy * dv));
        js.push_back(static_cast<float>(gx * direction[0] + gy * direction[1]));
    }
    const double c = std::sqrt(squares);
    // An almost black target patch has no usable norm to divide by. The sums are still untouched
    // here, so out keeps its reset state.
    if (c < 1e-8) return false;
    // Matching the norms cancels a common brightness gain: a stored norm of 200 against a sampled
    // norm of 100 gives f = 2. The Jacobian below treats f as constant, although it does vary with
    // h and s.
    const double f = norm(point.patchValues) / c;
    for (std::size_t k = 0; k < count; ++k) {
        const double j0 = static_cast<float>(f * jh[k]);
        const double j1 = static_cast<float>(f * js[k]);
        const double residual = f * m[k] - point.patchValues[k];
        out.n[0] += j0 * j0;
        out.n[1] += j1 * j0;
        out.n[2] += j0 * j1;
        out.n[3] += j1 * j1;
        out.g[0] += j0 * residual;
        out.g[1] += j1 * residual;
        out.e += residual * residual;
    }
    return true;
}

// Samples the patch at the centre and at one step either side in h and s, so all five placements
// must lie inside the image. Each sample set is rescaled by its own norm, so these derivatives
// include the change in gain that the analytic version holds fixed.
bool ReferencePointTriangulator::linearizePatchAlignmentNumeric(
    const ReferenceKeyframe& reference, const ReferencePoint& point, const FrameData& target,
    const std::array<double, 2>& direction, double h, double s, Linearisation& out) const {
    out = Linearisation{};
    const double a = norm(point.patchValues);
    std::vector<float> m, hp, hm, sp, sm;
    double c0, chp, chm, csp, csm;
    const double dh = static_cast<double>(0.01f);
    if (!sampleWarpedPatch(reference, point.patchOffsets, target, direction, h, s, m, c0) ||
        !sampleWarpedPatch(reference, point.patchOffsets, target, direction, h + dh, s, hp, chp) ||
        !sampleWarpedPatch(reference, point.patchOffsets, target, direction, h - dh, s, hm, chm) ||
        !sampleWarpedPatch(reference, point.patchOffsets, target, direction, h, s + 0.25, sp, csp) ||
        !sampleWarpedPatch(reference, point.patchOffsets, target, direction, h, s - 0.25, sm, csm))
        return false;
    for (std::size_t k = 0; k < m.size(); ++k) {
        const double residual = (a / c0) * m[k] - point.patchValues[k];
        const double j0 = ((a / chp) * hp[k] - (a / chm) * hm[k]) / static_cast<double>(0.02f);
        // The two shifts are 0.25 either side, 0.5 apart, so multiplying by 2 completes the
        // central difference. The height steps of 0.01 are likewise divided by their 0.02 spacing.
        const double j1 = ((a / csp) * sp[k] - (a / csm) * sm[k]) * 2.0;
        out.e += residual * residual;
        out.n[0] += j0 * j0;
        out.n[1] += j1 * j0;
        out.n[2] += j0 * j1;
        out.n[3] += j1 * j1;
        out.g[0] += j0 * residual;
        out.g[1] += j1 * residual;
    }
    return true;
}

}  // namespace kv
