/*
 * Finds a ground plane and vertical walls in a tracker's sparse map. prepare collects the map data
 * that the requested kinds need, and compute works from that snapshot alone. Walls begin as
 * hypotheses through long, near-horizontal segments, are tested against nearby segment endpoints,
 * compete by score where they overlap, and are then refitted and given an outline. Only the ground
 * search settings are kept between calls, until reset.
 */
#include "roomlayout/geometric_plane_estimator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <tuple>

#include "roomlayout/plane_fitting.h"

namespace kv {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kGroundWindowHeight = 2.0;

// Within this estimator w2 is the tracker's and takes no part in a segment's identity.
struct SegmentKeyOrder {
    // Keys that differ in w2 alone share one inlier list and are suppressed together.
    bool operator()(const SegmentKey& x, const SegmentKey& y) const {
        return std::tie(x.words[0], x.words[1], x.words[3]) < std::tie(y.words[0], y.words[1], y.words[3]);
    }
};

// A segment endpoint with the unit direction of its segment, which the wall refit uses to drop
// segments that cross the wall.
struct SupportPoint {
    Point3f position;
    Point3f direction;
};

bool contains(const PlaneKinds& kinds, std::int32_t kind) {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

}  // namespace

// Positive on the side the normal points to. The normal may have any length except zero.
float signedPlaneDistance(const PlaneEquation& plane, const Point3f& p) {
    const float sum = static_cast<float>(plane.a * p[0] + plane.b * p[1] + plane.c * p[2] + plane.d);
    return static_cast<float>(sum / std::sqrt(plane.a * plane.a + plane.b * plane.b + plane.c * plane.c));
}

// The next ground request takes a new window from the camera height at that time; states prepared
// earlier keep the old settings through their shared pointer.
void GeometricPlaneEstimator::reset() {
    groundSettings_.reset();
}

PlaneEstimator::State GeometricPlaneEstimator::prepare(const PlaneKinds& kinds, TrackerDataSource* source) {
    if (source == nullptr) return nullptr;
    auto state = std::make_shared<GeometricEstimatorState>();
    state->parameters = parameters;
    const bool ground = contains(kinds, kPlaneKindGround);
    const bool walls = contains(kinds, kPlaneKindWall);
    if (ground) {
        // With y pointing down, the window runs from the camera height to 2 m below it: a camera
        // at y = -0.1 gives -0.1 to 1.9. Later requests reuse it even when the camera has moved.
        if (!groundSettings_) {
            PoseRecord record;
            source->currentPoseRecord(record);
            auto settings = std::make_shared<GroundSearchSettings>();
            settings->binWidth = 0.05f;
            settings->minHeight = record.pose.translation()[1];
            settings->maxHeight =
                static_cast<float>(static_cast<double>(settings->minHeight) + kGroundWindowHeight);
            settings->minWindowCount = 0;
            settings->peakFraction = 0.2f;
            settings->refine = false;
            groundSettings_ = settings;
        }
        state->groundSettings = groundSettings_;
    }
    if (ground || (walls && !parameters.useSegmentEndpoints)) {
        state->mapPoints = std::make_shared<std::vector<Point3f>>();
        queryMapPoints(*source, *state->mapPoints, nullptr);
    }
    if (walls) {
        state->segments = std::make_shared<std::vector<MapSegment>>();
        state->segmentKeys = std::make_shared<std::vector<SegmentKey>>();
        queryMapLineSegments(*source, *state->segments, true, state->segmentKeys.get());
        state->currentCameraPose = cameraPose(*source);
    }
    return state;
}

std::vector<PlaneRecord> GeometricPlaneEstimator::compute(const PlaneKinds& kinds, const State& state) {
    std::vector<PlaneRecord> records;
    // A null state, or one made by a different kind of estimator, yields no records.
    const auto* own = dynamic_cast<const GeometricEstimatorState*>(state.get());
    if (own == nullptr) return records;
    for (std::int32_t kind : kinds) {
        std::vector<PlaneRecord> found;
        if (kind == kPlaneKindGround) found = estimateGround(*own);
        if (kind == kPlaneKindWall) found = estimateWalls(*own);
        records.insert(records.end(), found.begin(), found.end());
    }
    return records;
}

std::vector<PlaneRecord> GeometricPlaneEstimator::estimateGround(const GeometricEstimatorState& state) {
    if (!state.groundSettings || !state.mapPoints) return {};
    const PlaneEquation plane =
        estimateGroundPlane(*state.groundSettings, *state.mapPoints, kGroundMethodHeightWindows);
    if (!plane.isValid()) return {};
    PlaneRecord record;
    record.kind = kPlaneKindGround;
    record.plane = plane;
    return {record};
}

std::vector<PlaneRecord> GeometricPlaneEstimator::estimateWalls(const GeometricEstimatorState& state) {
    if (!state.segments || !state.segmentKeys) return {};
    const GeometricEstimatorParameters& p = state.parameters;
    const std::vector<MapSegment>& segments = *state.segments;
    const std::vector<SegmentKey>& keys = *state.segmentKeys;
    const std::size_t count = std::min(segments.size(), keys.size());

    struct Candidate {
        std::size_t index;
        float length;
        Point3f direction;
    };
    std::vector<Candidate> candidates;
    std::vector<SupportPoint> support;
    float longest = 0.0f;
    const double minAngle = static_cast<double>(p.minAngleFromVerticalDegrees) * kPi / 180.0;
    for (std::size_t k = 0; k < count; ++k) {
        const MapSegment& s = segments[k];
        const Point3f d = {s.p1[0] - s.p0[0], s.p1[1] - s.p0[1], s.p1[2] - s.p0[2]};
        const float length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        // Angle to the vertical y axis. At the 80 degree minimum, a 1 m segment may rise by about
        // 0.17 m. A zero-length segment gives NaN, which fails the test below, so it never becomes
        // a candidate.
        const float angle = std::acos(std::fabs(d[1] / length));
        const Point3f unit = {d[0] / length, d[1] / length, d[2] / length};
        if (static_cast<double>(angle) >= minAngle && length >= p.minSegmentLength) {
            candidates.push_back({k, length, d});
            if (length > longest) longest = length;
        }
        if (p.useSegmentEndpoints) {
            support.push_back({s.p0, unit});
            support.push_back({s.p1, unit});
        }
    }
    if (candidates.empty()) return {};

    std::map<SegmentKey, std::vector<SupportPoint>, SegmentKeyOrder> inlierLists;
    std::set<SegmentKey, SegmentKeyOrder> suppressed;
    std::vector<PlaneRecord> accepted;
    const float cx = state.currentCameraPose.translation()[0];
    const float cy = state.currentCameraPose.translation()[1];
    const float cz = state.currentCameraPose.translation()[2];
    for (const Candidate& candidate : candidates) {
        // `longest` covers candidates only; if it is 4 m, a seed needs at least 0.8 m.
        if (!(candidate.length >= longest * p.seedLengthFraction)) continue;
        const MapSegment& s = segments[candidate.index];
        const Point3f& d = candidate.direction;
        const float nl = std::sqrt(d[2] * d[2] + d[0] * d[0]);
        // Horizontal and perpendicular to the segment, since dx * dz - dz * dx = 0. Leaving out dy
        // makes the plane vertical, and it still contains both endpoints.
        Point3f n = {d[2] / nl, 0.0f, -d[0] / nl};
        const Point3f m = {(s.p0[0] + s.p1[0]) / 2, (s.p0[1] + s.p1[1]) / 2, (s.p0[2] + s.p1[2]) / 2};
        // Turns the normal towards the camera, so that negative distances below mean behind the
        // wall.
        if ((cx - m[0]) * n[0] + (cy - m[1]) * n[1] + (cz - m[2]) * n[2] < 0.0f) n = {-n[0], -n[1], -n[2]};
        const float offset = -(n[0] * m[0] + n[1] * m[1] + n[2] * m[2]);
        const PlaneEquation plane{n[0], n[1], n[2], offset};

        std::vector<SupportPoint> inliers;
        float sumSq = 0.0f;
        float minY = s.p0[1], maxY = s.p0[1];
        std::size_t behind = 0;
        for (const SupportPoint& point : support) {
            const float dist = signedPlaneDistance(plane, point.position);
            if (std::fabs(dist) < p.inlierDistance) {
                inliers.push_back(point);
                sumSq += dist * dist;
                minY = std::min(minY, point.position[1]);
                maxY = std::max(maxY, point.position[1]);
            }
            if (dist < -p.inlierDistance) ++behind;
        }
        if (maxY - minY < p.minHeightSpan) continue;
        if (static_cast<std::int64_t>(inliers.size()) < p.minInliers) continue;
        // With 30 inliers, three points behind the wall are tolerated and four reject it.
        if (static_cast<float>(behind) > static_cast<float>(inliers.size()) * p.maxBehindFraction) continue;

        const float meanSq = sumSq / static_cast<float>(inliers.size());
        // Adds up closeness of fit, segment length and height span. A 2 m segment with a mean
        // squared distance of 0.0025 and a span of 2 m scores (1 - 0.0025 / 0.0625) + ln(2 / 0.5)
        // + ln(3) = 0.96 + 1.39 + 1.10 = 3.45. The inlier minimum above also keeps the mean from
        // dividing by zero.
        const float score = (1.0f - meanSq / (p.inlierDistance * p.inlierDistance)) +
                            std::log(candidate.length / p.minSegmentLength) +
                            static_cast<float>(std::log((static_cast<double>(maxY) + 1.0) - minY));
        PlaneRecord hypothesis;
        hypothesis.kind = kPlaneKindWall;
        hypothesis.plane = plane;
        hypothesis.score = score;
        hypothesis.segmentKeys = {keys[candidate.index]};
        inlierLists.emplace(keys[candidate.index], std::move(inliers));
        // Has to run before the push_back, or the hypothesis would meet itself, fail held.score <
        // score and suppress its own key. On a tie the earlier one wins. Losers stay in
        // `accepted`, so they can still suppress later hypotheses.
        for (const PlaneRecord& held : accepted) {
            if (std::fabs(signedPlaneDistance(held.plane, s.p0)) < p.inlierDistance &&
                std::fabs(signedPlaneDistance(held.plane, s.p1)) < p.inlierDistance) {
                suppressed.insert(held.score < score ? held.segmentKeys.front() : keys[candidate.index]);
            }
        }
        accepted.push_back(std::move(hypothesis));
    }

    std::vector<PlaneRecord> walls;
    // The test below measures against the normal: 30 degrees from the wall is 60 degrees from its
    // normal, so the limit is cos 60 = 0.5.
    const double parallelLimit = std::cos((90.0 - p.parallelToleranceDegrees) * kPi / 180.0);
    for (PlaneRecord& wall : accepted) {
        const SegmentKey& key = wall.segmentKeys.front();
        if (suppressed.count(key) != 0) continue;
        const std::vector<SupportPoint>& inliers = inlierLists.at(key);
        if (inliers.size() < 3) continue;
        std::vector<Point3f> points;
        for (const SupportPoint& s : inliers) points.push_back(s.position);
        if (p.refineWalls) {
            const PlaneEquation fit = fitPlaneLeastSquares(points);
            const float a = static_cast<float>(fit.a), b = static_cast<float>(fit.b),
                        c = static_cast<float>(fit.c);
            const float length = std::sqrt(a * a + b * b + c * c);
            // b counts towards the length but is left out of the new plane, which keeps the wall
            // vertical. The stored normal can thus be shorter than 1, and wallExtentPolygon
            // normalises it again.
            const float hx = a / length, hz = c / length;
            std::vector<Point3f> selected;
            double sumX = 0.0, sumZ = 0.0;
            for (const SupportPoint& s : inliers) {
                // A segment running straight into the wall gives a value near 1 and is dropped,
                // while a vertical one gives 0 and stays. NaN fails the comparison, so a fit with
                // a zero normal selects nothing.
                if (std::fabs(hx * s.direction[0] + hz * s.direction[2]) < parallelLimit) {
                    selected.push_back(s.position);
                    sumX += s.position[0];
                    sumZ += s.position[2];
                }
            }
            // With three or fewer points left, the seed's plane and all its inliers are kept.
            if (selected.size() > 3) {
                const double x = sumX / static_cast<double>(selected.size());
                const double z = sumZ / static_cast<double>(selected.size());
                wall.plane = {hx, 0.0, hz, -(hx * x + hz * z)};
                points = std::move(selected);
            }
        }
        const std::array<Point3f, 4> polygon = wallExtentPolygon(points, wall.plane);
        wall.polygon.assign(polygon.begin(), polygon.end());
        walls.push_back(wall);
    }
    return walls;
}

// Needs at least one point, or the corners keep their start values; estimateWalls passes three or
// more.
std::array<Point3f, 4> GeometricPlaneEstimator::wallExtentPolygon(const std::vector<Point3f>& points,
                                                                  const PlaneEquation& plane) {
    const float a = static_cast<float>(plane.a), b = static_cast<float>(plane.b),
                c = static_cast<float>(plane.c);
    const float length = std::sqrt(a * a + b * b + c * c);
    const Point3f n = {a / length, b / length, c / length};
    const Point3f u = {-n[2], 0.0f, n[0]};
    const float big = std::numeric_limits<float>::max();
    const float nan = unknownFloat();
    float minE = big, maxE = -big, minY = big, maxY = -big;
    Point3f low = {nan, nan, nan}, high = {nan, nan, nan};
    for (const Point3f& q : points) {
        const Point3f shifted = {q[0] + n[0], q[1] + n[1], q[2] + n[2]};
        // `shifted` lies one unit along n, so the denominator is -|(a, b, c)| and t is the negated
        // signed distance. For the plane (0, 0, 1, -2) and a point at z = 2.1, t = 0.1 / -1 = -0.1
        // moves the point to z = 2.
        const double denominator =
            (q[0] - shifted[0]) * plane.a + (q[1] - shifted[1]) * plane.b + (q[2] - shifted[2]) * plane.c;
        const float t =
            static_cast<float>((plane.a * q[0] + plane.b * q[1] + plane.c * q[2] + plane.d) / denominator);
        const Point3f projected = {q[0] + t * n[0], q[1] + t * n[1], q[2] + t * n[2]};
        const float e = projected[0] * u[0] + projected[1] * u[1] + projected[2] * u[2];
        if (e < minE) {
            minE = e;
            low = projected;
        }
        if (e > maxE) {
            maxE = e;
            high = projected;
        }
        minY = std::min(minY, projected[1]);
        maxY = std::max(maxY, projected[1]);
    }
    // The sides come from the two extreme points along u and the heights from all points, so a
    // corner need not match an input point. On a vertical plane, replacing y keeps the corner in
    // the plane.
    return {
        {{low[0], maxY, low[2]}, {low[0], minY, low[2]}, {high[0], maxY, high[2]}, {high[0], minY, high[2]}}};
}

}  // namespace kv
