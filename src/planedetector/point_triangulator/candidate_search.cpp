/*
 * Measures the heights of reference points by comparing their grey patches with a second view. For
 * a point that is still uncertain, the line its pixel can move along in the target is walked in
 * one-pixel steps; each step is triangulated to a height and scored, and good local minima become
 * candidates. Where no such line is usable, or on frames without a full search, stored candidates
 * are refined by iteration instead. Both ways end in fuseCandidateHeights. A point's cost list is
 * working space refilled by each search or refinement, while its candidates are kept as starting
 * values for later frames.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/math/lens_distortion.h"
#include "core/math/small_svd.h"
#include "planedetector/primitives/debug_colours.h"
#include "planedetector/point_triangulator/reference_point_triangulator.h"

namespace kv {

namespace {

// Stands for "nothing measured yet". A refinement that never takes a step returns this exact
// value, and candidatesFromCosts tests for it.
constexpr float kNoCost = std::numeric_limits<float>::max();

// The matrix is stored by columns, so h[0], h[3] and h[6] form its first row. A zero qz gives
// non-finite coordinates, which insideImage rejects.
Pixel2f mapPixel(const Matrix3f& h, float x, float y) {
    const float qx = h[0] * x + h[3] * y + h[6];
    const float qy = h[1] * x + h[4] * y + h[7];
    const float qz = h[2] * x + h[5] * y + h[8];
    return {qx / qz, qy / qz};
}

// Written as comparisons that must hold, so NaN coordinates count as outside. A 640 pixel wide
// image accepts x from 0.5 to 639.
bool insideImage(const Pixel2f& p, const GrayCameraImage& image) {
    return p[0] >= 0.5f && p[1] >= 0.5f && p[0] <= static_cast<float>(image.width - 1) &&
           p[1] <= static_cast<float>(image.height - 1);
}

struct Ray {
    double origin[3];
    double direction[3];
};

// The camera's ray through pixel (u, v), from its orthonormalised rotation.
Ray pixelRay(const GrayCameraImage& image, const float* rotation, const Affine3x4& pose, float u, float v) {
    const VL::Intrinsics& k = image.info.intrinsics;
    // The pinhole formulas below hold only for undistorted pixels, so lens distortion is taken out
    // first.
    if (hasDistortion(k)) unprojectPixelWithUndistortion(u, v, k, u, v);
    const float xn = (u - k.cx) / k.fx;
    const float yn = (v - k.cy) / k.fy;
    Ray ray;
    for (int i = 0; i < 3; ++i) {
        ray.origin[i] = pose.translation()[i];
        // The direction is not scaled to length 1. Its camera-frame z is 1, so a factor along the
        // ray is the depth in front of the camera.
        ray.direction[i] = static_cast<double>(rotation[i] * xn + rotation[i + 3] * yn + rotation[i + 6]);
    }
    return ray;
}

double dot(const double* a, const double* b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Works on a copy because the orthonormalisation changes its argument in place and the pose must
// stay as it is.
std::array<float, 9> orthonormalRotation(const Affine3x4& pose) {
    std::array<float, 9> r;
    for (int i = 0; i < 9; ++i) r[i] = pose.m[i];
    orthonormalizeRotation3x3(r.data());
    return r;
}

}  // namespace

// Maps reference pixels to target pixels for points on the world plane y = height. The plane is
// first written in the reference camera's frame: the world normal (0, -1, 0) becomes the negated
// second row of the rotation, and d is the height relative to the camera. A camera at y = -1.4 and
// a plane at 0.1 give d = 1.5.
Matrix3f ReferencePointTriangulator::homographyAtHeight(const FrameData& reference, const FrameData& target,
                                                        float height) {
    const float* r = reference.pose.rotation();
    const Point3f normal = {-r[1], -r[4], -r[7]};
    const float d = height - reference.pose.translation()[1];
    return planeInducedHomography(reference.pose, target.pose, reference.image, target.image, normal, d);
}

// Finds, for each point, the line in the target between its positions at the low and high height.
// A rejected point only has its valid flag cleared; its other segment fields are not written, so
// callers must check the flag first.
void ReferencePointTriangulator::computeSearchSegments(const ReferenceKeyframe& reference,
                                                       const FrameData& target, SearchSegments& segments,
                                                       float low, float high) const {
    const Matrix3f hLow = homographyAtHeight(reference, target, low);
    const Matrix3f hHigh = homographyAtHeight(reference, target, high);
    const float limit = settings.convergenceSigma * settings.convergenceSigma;
    for (std::size_t j = 0; j < reference.points.size(); ++j) {
        segments.valid[j] = false;
        const ReferencePoint& point = reference.points[j];
        // Points that have already converged are skipped. A NaN variance makes the first
        // comparison false, so a point without a known variance is still searched.
        if (limit > point.heightVariance || !isSampleRayAcceptable(reference, static_cast<int>(j))) continue;
        Pixel2f pl = mapPixel(hLow, point.pixel[0], point.pixel[1]);
        Pixel2f ph = mapPixel(hHigh, point.pixel[0], point.pixel[1]);
        const float length = std::hypot(ph[0] - pl[0], ph[1] - pl[1]);
        const Pixel2f u = {(ph[0] - pl[0]) / length, (ph[1] - pl[1]) / length};
        // A minimum needs searchWindow neighbours on both sides to be accepted, so the segment is
        // lengthened at both ends to let heights near low and high qualify too.
        if (settings.useSearchWindow) {
            const float extra = static_cast<float>(settings.searchWindow) + 1.0f;
            for (int i = 0; i < 2; ++i) {
                pl[i] -= extra * u[i];
                ph[i] += extra * u[i];
            }
        }
        // A segment that leaves the image at either end is dropped whole, not clipped.
        if (!insideImage(pl, target.image) || !insideImage(ph, target.image)) continue;
        // One sample per pixel, both ends covered: a length of 12.3 gives 13 + 1 = 14 samples, the
        // last of them 0.7 pixels past the end.
        const float steps = std::ceil(std::hypot(ph[0] - pl[0], ph[1] - pl[1])) + 1.0f;
        // Both ends lie inside the image, so the count is bounded by its diagonal.
        segments.referencePixel[j] = point.pixel;
        segments.start[j] = pl;
        segments.direction[j] = u;
        segments.steps[j] = static_cast<std::int32_t>(steps);
        segments.valid[j] = true;
    }
}

// Scores one height by warping the reference patch onto the target through the plane at that
// height and comparing grey values. The result is NaN when there is no distance function or a
// patch corner falls outside the target, so a partly visible patch gets no score at all.
float ReferencePointTriangulator::patchMatchingCost(int pointNumber, const ReferenceKeyframe& reference,
                                                    const FrameData& target, float height) const {
    if (patchDistance == nullptr) return unknownFloat();
    const ReferencePoint& point = reference.points[static_cast<std::size_t>(pointNumber)];
    const Matrix3f h = homographyAtHeight(reference, target, height);
    // Truncated to whole pixels: a patch size of 9 gives 4.
    const float half = static_cast<float>(static_cast<int>(static_cast<float>(settings.patchSize) * 0.5f));
    const float corners[4][2] = {{-half, -half}, {half, -half}, {-half, half}, {half, half}};
    for (const auto& corner : corners)
        if (!insideImage(mapPixel(h, point.pixel[0] + corner[0], point.pixel[1] + corner[1]), target.image))
            return unknownFloat();
    const std::size_t count = point.patchOffsets.size();
    std::vector<float> xs(count), ys(count), sampled(count);
    for (std::size_t k = 0; k < count; ++k) {
        // Despite their name, patchOffsets are used as full reference pixel coordinates; unlike
        // for the corners above, point.pixel is not added.
        const Pixel2f q = mapPixel(h, point.patchOffsets[k][0], point.patchOffsets[k][1]);
        xs[k] = q[0];
        ys[k] = q[1];
    }
    sampleGrayBilinear(target.image, xs.data(), ys.data(), count, sampled.data());
    float cost = patchDistance(point.patchValues, sampled);
    // Turns a sum over the patch into a mean per pixel, so that the fixed limits in
    // isAcceptedLocalMinimum do not depend on the patch size. A sum of 1296 over 81 pixels becomes
    // 16.
    if (settings.patchComparison == 0 || settings.patchComparison == 1) cost /= static_cast<float>(count);
    return cost;
}

// Fills point.costs with one (cost, height) pair per step along the segment. Entry k must belong
// to step k, because the minimum search treats neighbours in the list as neighbours on the line;
// steps that cannot be scored therefore still add an entry, with a NaN cost.
void ReferencePointTriangulator::scoreSearchSegment(ReferenceKeyframe& reference, const FrameData& target,
                                                    int pointNumber, const SearchSegments& segments,
                                                    ReferenceHistogramImage* histogramImage,
                                                    MatchDebugRecord* match) const {
    const std::size_t j = static_cast<std::size_t>(pointNumber);
    ReferencePoint& point = reference.points[j];
    // Tells matchReferencePoints how to read the costs: true for a walk along a segment, false for
    // one entry per refined candidate.
    point.denseSearched = false;
    point.costs.clear();
    if (!segments.valid[j]) {
        // With discardInvalidSamples set, the costs stay empty and matchReferencePoints passes the
        // point over.
        if (!settings.discardInvalidSamples)
            refineHeightCandidates(point.costs, reference, target, pointNumber);
        return;
    }
    point.denseSearched = true;
    const std::array<float, 9> rr = orthonormalRotation(reference.pose);
    const std::array<float, 9> rc = orthonormalRotation(target.pose);
    const Ray ref = pixelRay(reference.image, rr.data(), reference.pose, point.pixel[0], point.pixel[1]);
    const double w[3] = {ref.origin[0] - target.pose.translation()[0],
                         ref.origin[1] - target.pose.translation()[1],
                         ref.origin[2] - target.pose.translation()[2]};
    // The names follow the closest-point solution for two lines: a, b and c are products of the
    // directions, d and e those of the directions with w, the offset between the camera centres.
    const double a = dot(ref.direction, ref.direction);
    const double d = dot(ref.direction, w);
    double lastS = 0.0;
    point.costs.reserve(static_cast<std::size_t>(segments.steps[j]));
    for (std::int32_t k = 0; k < segments.steps[j]; ++k) {
        const float u = segments.start[j][0] + static_cast<float>(k) * segments.direction[j][0];
        const float v = segments.start[j][1] + static_cast<float>(k) * segments.direction[j][1];
        const Ray cur = pixelRay(target.image, rc.data(), target.pose, u, v);
        const double b = dot(cur.direction, ref.direction);
        const double c = dot(cur.direction, cur.direction);
        // Never positive apart from rounding, and zero when the rays are parallel and have no
        // single closest point.
        const double vv = b * b - c * a;
        float cost = unknownFloat();
        if (std::fabs(vv) >= 1e-10) {
            const double e = dot(cur.direction, w);
            // Depth along the reference ray. With the reference at the origin looking along (0, 0,
            // 1), and the target at (1, 0, 0) with direction (-0.5, 0, 1), vv is -0.25, d is 0 and
            // e is 0.5, so lastS is 2: the rays meet at (0, 0, 2).
            lastS = (d * c - e * b) / vv;
            const double t = (d * b - e * a) / vv;
            // The squared distance between the rays serves only as a NaN test; its size is not
            // judged.
            double gap = 0.0;
            for (int i = 0; i < 3; ++i) {
                const double delta =
                    (ref.origin[i] + lastS * ref.direction[i]) - (cur.origin[i] + t * cur.direction[i]);
                gap += delta * delta;
            }
            // Taken from the point on the reference ray, not from the middle between both rays, so
            // the height belongs exactly to the reference pixel.
            const float height = static_cast<float>(ref.origin[1] + lastS * ref.direction[1]);
            if (!std::isnan(gap)) cost = patchMatchingCost(pointNumber, reference, target, height);
            point.costs.emplace_back(cost, height);
            if (histogramImage != nullptr && !std::isnan(gap)) {
                const GlobalHeightHistogram& g = *histogramImage->histogram;
                const float row = (height - g.min) / g.step;
                RgbaCameraImage& image = *histogramImage->image;
                // Rows between -1 and 0 are let through because the cast below truncates them to
                // row 0.
                if (row > -1.0f && row < static_cast<float>(g.count()) &&
                    row < static_cast<float>(image.height)) {
                    const Colour3 c = colourRamp(cost, 0.0f, histogramImage->scale);
                    // Each point owns a strip ten columns wide with the last one left free: point
                    // 3 paints columns 30 to 38.
                    for (int x = 10 * pointNumber; x <= 10 * pointNumber + 8 && x < image.width; ++x)
                        *image.at(x, static_cast<int>(row)) = KVVector4<std::uint8_t>{c[0], c[1], c[2], 255};
                }
            }
        } else {
            // Parallel rays reuse the last depth found. Before any was found it is 0, which gives
            // the reference camera's own height.
            point.costs.emplace_back(cost, static_cast<float>(ref.origin[1] + lastS * ref.direction[1]));
        }
    }
    if (match != nullptr) {
        match->start[j] = segments.start[j];
        match->direction[j] = segments.direction[j];
        match->steps[j] = static_cast<float>(segments.steps[j]);
    }
}

// Decides whether entry k is a clear valley in the cost curve: close to the lowest cost of the
// whole segment, not undercut on the way out to searchWindow steps on either side, and deep enough
// against the highest cost in that window.
bool ReferencePointTriangulator::isAcceptedLocalMinimum(std::size_t k,
                                                        const std::vector<std::pair<float, float>>& costs,
                                                        float lowest) const {
    const bool cosine = settings.patchComparison == 2;
    const float a1 = cosine ? 0.01f : 16.0f;
    const float a2 = cosine ? 2e-5f : 1.0f;
    const std::int64_t w = settings.searchWindow;
    const std::int64_t n = static_cast<std::int64_t>(costs.size());
    const std::int64_t at = static_cast<std::int64_t>(k);
    const float cost = costs[k].first;
    if (std::isnan(cost)) return false;
    // Needs a full window on both sides: with 20 costs and a window of 2, only entries 2 to 17
    // qualify.
    if (!(w <= at && at < n - w)) return false;
    // Both limits apply and the tighter one decides. Without the cosine limits, a lowest cost of
    // 10 allows up to 15, while a lowest cost of 40 allows up to 56 and not 60.
    if (!(cost <= 1.5f * lowest && cost <= lowest + a1)) return false;
    float highest = 0.0f;
    for (std::int64_t i = at + 1; i <= at + w; ++i) {
        // Moving away from k the cost may stay level but not fall. A NaN neighbour makes the
        // comparison false, so it neither rejects the entry nor raises the highest cost.
        if (costs[i].first < costs[i - 1].first) return false;
        if (costs[i].first > highest) highest = costs[i].first;
    }
    for (std::int64_t i = at - 1; i >= at - w; --i) {
        if (costs[i].first < costs[i + 1].first) return false;
        if (costs[i].first > highest) highest = costs[i].first;
    }
    // Flat curves say little about the height, so the valley must be at least a tenth and at least
    // a2 below the highest cost. Without the cosine limits, a highest cost of 20 demands 18 or
    // less, and one of 5 demands 4 or less.
    return cost <= 0.9f * highest && cost <= highest - a2;
}

// Improves each stored candidate by solving repeatedly for two unknowns: the height h and a shift
// s across the search line. The shift takes up small pose errors that no height could explain. One
// entry is appended per candidate; nothing is appended when the point has none or its ray is not
// acceptable.
void ReferencePointTriangulator::refineHeightCandidates(std::vector<std::pair<float, float>>& out,
                                                        const ReferenceKeyframe& reference,
                                                        const FrameData& target, int pointNumber) const {
    const ReferencePoint& point = reference.points[static_cast<std::size_t>(pointNumber)];
    if (point.candidates.empty() || !isSampleRayAcceptable(reference, pointNumber)) return;
    const float low =
        std::max(globalHistogram->min, reference.pose.translation()[1] + settings.minHeightBelowCamera);
    const float high =
        std::min(globalHistogram->max, reference.pose.translation()[1] + settings.maxHeightBelowCamera);
    const Pixel2f pl = mapPixel(homographyAtHeight(reference, target, low), point.pixel[0], point.pixel[1]);
    const Pixel2f ph = mapPixel(homographyAtHeight(reference, target, high), point.pixel[0], point.pixel[1]);
    const double length = std::hypot(double(ph[0] - pl[0]), double(ph[1] - pl[1]));
    // Unit vector across the search line: a line direction of (0.6, 0.8) gives (-0.8, 0.6).
    const std::array<double, 2> normal = {-(ph[1] - pl[1]) / length, (ph[0] - pl[0]) / length};
    for (const HeightCandidate& candidate : point.candidates) {
        double h = candidate.height;
        double s = 0.0;
        double best = static_cast<double>(kNoCost);
        for (int iteration = 0; iteration < 20; ++iteration) {
            Linearisation step;
            const bool ok =
                settings.alternateRefinement
                    ? linearizePatchAlignmentAnalytic(reference, point, target, normal, h, s, step)
                    : linearizePatchAlignmentNumeric(reference, point, target, normal, h, s, step);
            // Ends as soon as the error stops falling. If the very first linearisation fails, best
            // is still kNoCost and candidatesFromCosts drops the entry.
            if (!ok || step.e >= best) break;
            const double det = step.n[0] * step.n[3] - step.n[2] * step.n[1];
            // A determinant near zero means that height and shift cannot be told apart, and
            // dividing by it would throw the estimate far off.
            if (std::fabs(det) < 1e-12) break;
            // Cramer's rule for the two by two system. With n = {4, 0, 0, 2} and g = {2, -1}, det
            // is 8, dh is -0.5 and ds is 0.5.
            const double dh = -(step.n[3] * step.g[0] - step.n[2] * step.g[1]) / det;
            const double ds = -(-step.n[1] * step.g[0] + step.n[0] * step.g[1]) / det;
            if (std::isnan(dh) || std::isnan(ds)) break;
            best = step.e;
            h += dh;
            s += ds;
        }
        // A shift of 2 or more means the match has drifted off the line that a height change can
        // reach. A NaN shift also lands in the other branch, and the NaN height stored there is
        // dropped by candidatesFromCosts.
        if (std::fabs(s) < 2.0)
            out.emplace_back(static_cast<float>(best), static_cast<float>(h));
        else
            out.emplace_back(unknownFloat(), unknownFloat());
    }
}

std::vector<ReferencePointTriangulator::HeightCandidate> ReferencePointTriangulator::candidatesFromCosts(
    const std::vector<std::pair<float, float>>& costs) const {
    std::vector<HeightCandidate> out;
    for (const auto& entry : costs) {
        const float h = entry.second;
        // A refinement that never took a step carries no image evidence for its height.
        if (entry.first == kNoCost) continue;
        // The negated form also drops NaN heights. The upper end is excluded, as max itself lies
        // past the last bin.
        if (!(globalHistogram->min <= h && h < globalHistogram->max)) continue;
        out.push_back(
            {h, static_cast<float>(double(h) + 0.04), static_cast<float>(double(h) - 0.04), entry.first});
    }
    return out;
}

// The lighter path for frames without a full search: only points that have not converged are
// refined, starting from the candidates of an earlier dense search. Those stored candidates are
// read but not replaced here. Fusion is called even when no candidate survives.
void ReferencePointTriangulator::refineUnconvergedPoints(ReferenceKeyframe& reference,
                                                         const FrameData& target, MatchDebugRecord* match) {
    const float limit = settings.convergenceSigma * settings.convergenceSigma;
    for (std::size_t j = 0; j < reference.points.size(); ++j) {
        ReferencePoint& point = reference.points[j];
        // The counterpart of the skip in computeSearchSegments: a NaN variance counts as not
        // converged.
        if (!(std::isnan(point.heightVariance) || point.heightVariance >= limit)) continue;
        point.costs.clear();
        refineHeightCandidates(point.costs, reference, target, static_cast<int>(j));
        const std::vector<HeightCandidate> candidates = candidatesFromCosts(point.costs);
        if (match != nullptr) match->candidates[j] = candidates;
        fuseCandidateHeights(reference, target, candidates, static_cast<int>(j));
    }
}

// Runs the full search in two passes: first all points are scored, then each point's candidates
// are chosen and fused. The optional image and record only collect debug data.
void ReferencePointTriangulator::matchReferencePoints(ReferenceKeyframe& reference, const FrameData& target,
                                                      ReferenceHistogramImage* histogramImage,
                                                      MatchDebugRecord* match) {
    const float cameraY = reference.pose.translation()[1];
    // The searched heights must lie both in the histogram and in the allowed band below the
    // camera. With a histogram from 0 to 3, a camera at 0.5 and offsets 0.3 and 2, the search runs
    // from 0.8 to 2.5.
    const float low = std::max(globalHistogram->min, cameraY + settings.minHeightBelowCamera);
    const float high = std::min(globalHistogram->max, cameraY + settings.maxHeightBelowCamera);
    SearchSegments segments(reference.points.size());
    computeSearchSegments(reference, target, segments, low, high);
    if (!settings.skipCandidateSearch)
        for (std::size_t j = 0; j < reference.points.size(); ++j)
            scoreSearchSegment(reference, target, static_cast<int>(j), segments, histogramImage, match);
    for (std::size_t i = 0; i < reference.points.size(); ++i) {
        ReferencePoint& point = reference.points[i];
        if (point.costs.empty()) continue;
        std::vector<HeightCandidate> candidates;
        if (point.denseSearched) {
            float lowest = kNoCost;
            // NaN costs fail the comparison and are passed over.
            for (const auto& entry : point.costs)
                if (entry.first < lowest) lowest = entry.first;
            const std::size_t n = point.costs.size();
            for (std::size_t k = 0; k < n; ++k) {
                const float h = point.costs[k].second;
                if (std::isnan(h) || !isAcceptedLocalMinimum(k, point.costs, lowest)) continue;
                if (!(globalHistogram->min <= h && h < globalHistogram->max)) continue;
                // The heights one step to either side bound the candidate, so its margin reflects
                // how much height one pixel covers here. The index is held inside the list at both
                // ends.
                candidates.push_back({h, point.costs[k + 1 < n ? k + 1 : n - 1].second,
                                      point.costs[k > 0 ? k - 1 : 0].second, point.costs[k].first});
            }
            // Cheapest first, so that the cut below drops the worst. The stable sort keeps equal
            // costs in segment order.
            std::stable_sort(
                candidates.begin(), candidates.end(),
                [](const HeightCandidate& x, const HeightCandidate& y) { return x.cost < y.cost; });
            const std::uint32_t keep = static_cast<std::uint32_t>(settings.candidatesPerSample);
            if (candidates.size() > keep) candidates.resize(keep);
            // Kept as starting values for later refinement. The other branch leaves the stored
            // ones alone, since its candidates were refined from them.
            point.candidates = candidates;
        } else {
            candidates = candidatesFromCosts(point.costs);
        }
        if (match != nullptr) match->candidates[i] = candidates;
        fuseCandidateHeights(reference, target, candidates, static_cast<int>(i));
    }
}

// Matches a reference against the image its second camera took at the same time. The two camera
// positions already give a baseline, so heights can be found without any camera movement.
void ReferencePointTriangulator::processSameTimeReference(ReferenceKeyframe& reference) {
    FrameData target(reference.secondImage,
                     composePoses3x4(reference.pose, reference.secondCameraTransform.inverse()),
                     GrayCameraImage());
    // This target is built on the spot, so its gradient planes have to be filled in before
    // matching starts.
    computeScaledSobelPlanes(target.image, target.gradientX, target.gradientY);
    if (!settings.showDebugImages) {
        matchReferencePoints(reference, target);
        return;
    }
    ReferenceHistogramImage histogramImage(reference, *globalHistogram, settings.sampleCount,
                                           settings.patchComparison);
    MatchDebugRecord match(reference, target);
    matchReferencePoints(reference, target, &histogramImage, &match);
    // A negative debugReferenceTime shows all references, any other value only the one with that
    // time. The matching above has run in either case.
    if (settings.debugReferenceTime < 0 || settings.debugReferenceTime == reference.timeMs()) {
        histogramImage.show();
        match.show();
    }
}

// Matches a reference against a later view from a moved camera. updateFrame selects the full
// segment search; otherwise only the stored candidates are refined.
void ReferencePointTriangulator::processMovedReference(ReferenceKeyframe& reference, const FrameData& target,
                                                       bool updateFrame) {
    if (!settings.showDebugImages) {
        if (updateFrame)
            matchReferencePoints(reference, target);
        else
            refineUnconvergedPoints(reference, target);
        return;
    }
    // Stays null without a full search, because refinement does not draw into it.
    std::unique_ptr<ReferenceHistogramImage> histogramImage;
    if (updateFrame)
        histogramImage.reset(new ReferenceHistogramImage(reference, *globalHistogram, settings.sampleCount,
                                                         settings.patchComparison));
    MatchDebugRecord match(reference, target);
    if (updateFrame)
        matchReferencePoints(reference, target, histogramImage.get(), &match);
    else
        refineUnconvergedPoints(reference, target, &match);
    if (settings.debugReferenceTime < 0 || settings.debugReferenceTime == reference.timeMs()) {
        if (histogramImage != nullptr) histogramImage->show();
        match.show();
    }
}

}  // namespace kv
