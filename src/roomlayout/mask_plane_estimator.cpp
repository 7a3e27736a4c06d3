/*
 * Turns a depth frame into world planes with four-cornered outlines. prepare gathers the point
 * image, camera pose and reference direction into a state, and compute works from that state
 * without going back to the source. The segmentation's label mask is cleaned with cross filters
 * and small regions are dropped. Each remaining region's bounding box is then cast onto its plane,
 * moved to world space, squared into a rectangle and, if the plane is nearly aligned with the
 * reference direction, snapped to it. The segmentation parameters are shared by successive states
 * until reset.
 */
#include "roomlayout/mask_plane_estimator.h"

#include <algorithm>
#include <cmath>

#include "core/math/lens_distortion.h"
#include "core/math/small_svd.h"
#include "sensor/visual/visual_logger.h"
#include "sensor/camera/exposure_timing.h"
#include "sensor/frames/color_frame_data.h"
#include "sensor/frames/depth_frame_data.h"

namespace kv {
namespace {

// All bits are set, so OR with this value spreads it to a neighbour, while AND with it leaves the
// neighbour's label as it is.
constexpr std::uint8_t kNoRegion = 255;
// A row or column counts only with more region pixels than this, so 16 is the least that will do.
constexpr std::int32_t kMinLineCount = 15;
constexpr double kSnapDegrees = 15.0;
constexpr double kDegreesPerRadian = 57.29577951308232;

template <class Combine>
void crossFilter(LabelImage& image, int passes, Combine combine) {
    const std::int32_t w = image.width, h = image.height;
    // Results go to a second buffer so that each pixel of a pass is combined from the previous
    // pass's values, not from neighbours already replaced.
    std::vector<std::uint8_t> next(image.pixels.size());
    for (int pass = 0; pass < passes; ++pass) {
        std::fill(next.begin(), next.end(), 0);
        for (std::int32_t y = 1; y + 1 < h; ++y)
            for (std::int32_t x = 1; x + 1 < w; ++x) {
                const std::size_t k = static_cast<std::size_t>(y) * w + x;
                next[k] = combine(
                    combine(combine(combine(image.pixels[k], image.pixels[k - 1]), image.pixels[k + 1]),
                            image.pixels[k - w]),
                    image.pixels[k + w]);
            }
        image.pixels.swap(next);
    }
}

void showMask(const LabelImage& mask, const char* window) {
    VisualLogger& logger = VisualLogger::instance();
    // The display copy is built only at verbosity 2 or higher, which spares normal runs the work.
    if (logger.verbosity.load() < 2) return;
    const LabelImage display = labelDisplayImage(mask);
    auto image = std::make_shared<GrayCameraImage>();
    if (!image->allocate(display.width, display.height)) return;
    // Copying row by row lets the target image have a row stride of its own.
    for (std::int32_t y = 0; y < display.height; ++y)
        std::copy_n(display.pixels.data() + static_cast<std::size_t>(y) * display.width, display.width,
                    image->row(y));
    logger.showGrayImage(image, window);
}

// Projects q perpendicularly onto the plane by intersecting the plane with the line from q along
// the unit normal. The normal must not be zero, since it is divided by its length.
Point3f onPlaneAlongNormal(const PlaneEquation& plane, const Point3f& q) {
    const float a = static_cast<float>(plane.a), b = static_cast<float>(plane.b),
                c = static_cast<float>(plane.c);
    const float length = std::sqrt(a * a + b * b + c * c);
    return plane.intersectLine(q, {q[0] + a / length, q[1] + b / length, q[2] + c / length});
}

bool finite(const Point3f& p) {
    return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

}  // namespace

void bitwiseOrCrossFilter(LabelImage& image, int passes) {
    crossFilter(image, passes,
                [](std::uint8_t x, std::uint8_t y) { return static_cast<std::uint8_t>(x | y); });
}

void bitwiseAndCrossFilter(LabelImage& image, int passes) {
    crossFilter(image, passes,
                [](std::uint8_t x, std::uint8_t y) { return static_cast<std::uint8_t>(x & y); });
}

LabelImage labelDisplayImage(const LabelImage& labels) {
    LabelImage display = labels;
    // Region 1 becomes 30 and region 9 becomes 270 - 256 = 14. The results are even, so no region
    // can be mistaken for the odd 255.
    for (std::uint8_t& v : display.pixels)
        if (v != kNoRegion) v = static_cast<std::uint8_t>((v * 30) % 256);
    return display;
}

void MaskPlaneEstimator::reset() {
    // The next prepare that asks for mask regions creates fresh default parameters. States already
    // handed out keep the old object alive through their own pointer.
    parameters_.reset();
}

PlaneEstimator::State MaskPlaneEstimator::prepare(const PlaneKinds& kinds, TrackerDataSource* source) {
    auto state = std::make_shared<MaskEstimatorState>();
    // Without this kind the state carries no parameters, and estimateMaskPlanes then returns an
    // empty list.
    if (std::find(kinds.begin(), kinds.end(), kPlaneKindMaskRegion) != kinds.end()) {
        if (!parameters_) parameters_ = std::make_shared<DepthPlaneSegmentationParameters>();
        state->segmentationParameters = parameters_;
    }
    if (source == nullptr || source->world().currentFrame.depthFrame == nullptr) return nullptr;
    double time = unknownDouble();
    PoseRecord record;
    source->cameraPoseRecord(record, &time);
    // A time of exactly -1 is taken as having no usable pose, so the step is given up.
    if (time == -1.0) return nullptr;
    state->currentCameraPose = record.pose;
    DepthFrameData frame(*source->world().currentFrame.depthFrame);
    // The depth image is computed only if the frame does not already hold one; the point image
    // below is made from it.
    if (frame.depthImage.width == 0 || frame.depthImage.height == 0) frame.computeDepthImage(0);
    depthMillimetresToPointImage(frame.depthImage, frame.metadata.depthIntrinsics, state->pointImage);
    state->depthMetadata = frame.metadata;
    state->referenceDirection = source->world().referenceDirection();
    return state;
}

std::vector<PlaneRecord> MaskPlaneEstimator::compute(const PlaneKinds& kinds, const State& state) {
    std::vector<PlaneRecord> records;
    // The cast gives null both for the null state of a failed prepare and for a state of another
    // estimator, and either ends in an empty result.
    const auto* own = dynamic_cast<const MaskEstimatorState*>(state.get());
    if (own == nullptr) return records;
    for (std::int32_t kind : kinds) {
        // Other kinds are ignored, and a mask kind listed twice is estimated twice.
        if (kind != kPlaneKindMaskRegion) continue;
        const std::vector<PlaneRecord> found = estimateMaskPlanes(*own);
        records.insert(records.end(), found.begin(), found.end());
    }
    return records;
}

std::vector<PlaneRecord> MaskPlaneEstimator::estimateMaskPlanes(const MaskEstimatorState& state) {
    std::vector<PlaneRecord> records;
    if (!state.segmentationParameters) return records;
    const DepthPlaneSegmentationParameters parameters = *state.segmentationParameters;
    DepthPlaneSegmentation segmentation;
    segmentDepthPlanes(parameters, state.pointImage, PointImage(), segmentation, false, false, true);
    LabelImage mask;
    mask.width = state.pointImage.width;
    mask.height = state.pointImage.height;
    mask.pixels = segmentation.labels;
    showMask(mask, "Raw Mask before post processing");

    // The filters can invent labels, for example 1 | 2 = 3, and they write 0, itself a region
    // number, along the border. The unfiltered copy lets the loop below keep only labels that were
    // there before.
    const std::vector<std::uint8_t> before = mask.pixels;
    // OR must run before AND: it widens unlabelled areas by two pixels and AND then takes that
    // growth back. A long strip of region 1 that is four pixels wide between unlabelled areas
    // vanishes under OR and stays lost, while one five pixels wide keeps its middle line and is
    // restored.
    bitwiseOrCrossFilter(mask, 2);
    bitwiseAndCrossFilter(mask, 2);
    std::vector<std::int64_t> counters(segmentation.planes.size(), 0);
    for (std::size_t k = 0; k < mask.pixels.size(); ++k) {
        std::uint8_t& v = mask.pixels[k];
        if (v == kNoRegion) continue;
        // The range test also ensures that a label left in the mask is a valid index into counters
        // and, later, passes.
        if (v == before[k] && v < counters.size()) {
            ++counters[v];
        } else {
            v = kNoRegion;
        }
    }
    showMask(mask, "Raw Mask after filtering");

    // A region must cover more than a tenth of the image: at 640 x 480 the limit is 30720, so
    // 30721 pixels are needed.
    const auto minArea = static_cast<std::int64_t>(static_cast<double>(mask.width) * 0.1 * mask.height);
    std::vector<bool> passes(segmentation.planes.size(), false);
    // Size alone is not enough; a region must also be listed by the segmentation.
    for (std::int32_t r : segmentation.listedRegions)
        if (r >= 0 && static_cast<std::size_t>(r) < counters.size() && counters[r] > minArea)
            passes[r] = true;
    for (std::uint8_t& v : mask.pixels)
        if (v != kNoRegion && !passes[v]) v = kNoRegion;
    showMask(mask, "Raw Mask after post processing");

    const double timestamp = computeDepthFrameTimes(state.depthMetadata).timestamp;
    for (std::size_t i = 0; i < segmentation.planes.size(); ++i) {
        if (!passes[i]) continue;
        const std::array<float, 4>& f = segmentation.planes[i];
        const PlaneEquation plane{f[0], f[1], f[2], f[3]};
        if (!plane.isValid()) continue;
        std::vector<Point3f> worldCorners;
        std::vector<std::array<float, 2>> pixels;
        if (!projectRegionCorners(plane, state.depthMetadata, state.currentCameraPose, mask,
                                  static_cast<std::int32_t>(i), worldCorners, pixels))
            continue;
        PlaneEquation worldPlane = transformPlaneToWorld(plane, state.currentCameraPose);
        std::array<Point3f, 4> moved;
        // The corners were moved with the pose's rotation as given, but the plane's normal with an
        // orthonormalised one, so the corners can sit slightly off the plane and are projected
        // back.
        for (int k = 0; k < 4; ++k) moved[k] = onPlaneAlongNormal(worldPlane, worldCorners[k]);
        std::array<Point3f, 4> corners = rectangleFromCorners(moved);
        snapPlaneToReference(corners, worldPlane, state.referenceDirection);
        PlaneRecord record;
        record.kind = kPlaneKindMaskRegion;
        record.plane = worldPlane;
        record.timestamp = timestamp;
        // Projecting once more removes the small offsets that float rounding in the rectangle step
        // can leave.
        for (const Point3f& q : corners) record.polygon.push_back(onPlaneAlongNormal(worldPlane, q));
        records.push_back(std::move(record));
    }
    return records;
}

bool MaskPlaneEstimator::projectRegionCorners(const PlaneEquation& plane,
                                              const SensorDepthFrameMetadata& metadata, const Affine3x4& pose,
                                              const LabelImage& labels, std::int32_t label,
                                              std::vector<Point3f>& worldPoints,
                                              std::vector<std::array<float, 2>>& pixels) {
    const std::int32_t w = labels.width, h = labels.height;
    // Pixel counts per column and per row give a bounding box that ignores thin spurs and stray
    // pixels, which a plain minimum and maximum would include.
    std::vector<std::int32_t> columns(w, 0), rows(h, 0);
    for (std::int32_t y = 0; y < h; ++y)
        for (std::int32_t x = 0; x < w; ++x)
            if (labels.pixels[static_cast<std::size_t>(y) * w + x] == label) {
                ++columns[x];
                ++rows[y];
            }
    const auto first = [](const std::vector<std::int32_t>& counts) {
        for (std::size_t k = 0; k < counts.size(); ++k)
            if (counts[k] > kMinLineCount) return static_cast<std::int32_t>(k);
        return std::int32_t(-1);
    };
    const auto last = [](const std::vector<std::int32_t>& counts) {
        for (std::size_t k = counts.size(); k-- > 0;)
            if (counts[k] > kMinLineCount) return static_cast<std::int32_t>(k);
        return std::int32_t(-1);
    };
    const std::int32_t x0 = first(columns), x1 = last(columns), y0 = first(rows), y1 = last(rows);
    // One index of each pair is enough to test for -1, because first and last apply the same
    // threshold. A box of a single column or row has no area and is rejected.
    if (x0 < 0 || y0 < 0 || x0 == x1 || y0 == y1) return false;

    const VL::Intrinsics& K = metadata.depthIntrinsics;
    const bool distorted = K.k1 != 0.0f || K.k2 != 0.0f || K.k3 != 0.0f || K.p1 != 0.0f || K.p2 != 0.0f;
    const float* R = pose.rotation();
    const float* T = pose.translation();
    bool allFinite = true;
    // rectangleFromCorners relies on this order: (x0, y0), (x0, y1), (x1, y0), (x1, y1). Both
    // output lists are appended to, not cleared, and are filled even when the result is false.
    for (const auto& corner :
         {std::array<float, 2>{float(x0), float(y0)}, std::array<float, 2>{float(x0), float(y1)},
          std::array<float, 2>{float(x1), float(y0)}, std::array<float, 2>{float(x1), float(y1)}}) {
        pixels.push_back(corner);
        float u = corner[0], v = corner[1];
        if (distorted) unprojectPixelWithUndistortion(corner[0], corner[1], K, u, v);
        const double x = (static_cast<double>(u) - K.cx) / K.fx, y = (static_cast<double>(v) - K.cy) / K.fy;
        // A point on the pixel's ray is t * (x, y, 1); putting it into the plane equation gives t
        // = -d / (a x + b y + c). For the plane (0, 0, -1, 2) this is t = 2 for any pixel.
        const double t = plane.d / (-(plane.a * x + plane.b * y) - plane.c);
        const Point3f p = {static_cast<float>(x * t), static_cast<float>(y * t), static_cast<float>(t)};
        // The rotation is stored column by column, so a row of the product takes elements 0, 3 and
        // 6.
        const Point3f q = {R[0] * p[0] + R[3] * p[1] + R[6] * p[2] + T[0],
                           R[1] * p[0] + R[4] * p[1] + R[7] * p[2] + T[1],
                           R[2] * p[0] + R[5] * p[1] + R[8] * p[2] + T[2]};
        worldPoints.push_back(q);
        // A corner ray parallel to the plane never meets it.
        allFinite = allFinite && finite(q);
    }
    return allFinite;
}

PlaneEquation MaskPlaneEstimator::transformPlaneToWorld(const PlaneEquation& plane, const Affine3x4& pose) {
    float r[9];
    std::copy(pose.rotation(), pose.rotation() + 9, r);
    // Only the normal uses the orthonormalised copy, which keeps its length at 1 even if the
    // pose's rotation has drifted.
    orthonormalizeRotation3x3(r);
    const float a = static_cast<float>(plane.a), b = static_cast<float>(plane.b),
                c = static_cast<float>(plane.c);
    const float length = std::sqrt(a * a + b * b + c * c);
    const Point3f n = {a / length, b / length, c / length};
    const Point3f m = {r[0] * n[0] + r[3] * n[1] + r[6] * n[2], r[1] * n[0] + r[4] * n[1] + r[7] * n[2],
                       r[2] * n[0] + r[5] * n[1] + r[8] * n[2]};
    // The plane's point nearest the origin is moved by the full pose, and d is recomputed from it.
    // For (0, 0, 2, -4), no rotation and translation (0, 0, 1), the point goes from z = 2 to z = 3
    // and the result is (0, 0, 1, -3).
    const float s = static_cast<float>(-plane.d) / length;
    const Point3f p = {s * n[0], s * n[1], s * n[2]};
    const float* R = pose.rotation();
    const float* T = pose.translation();
    const Point3f q = {R[0] * p[0] + R[3] * p[1] + R[6] * p[2] + T[0],
                       R[1] * p[0] + R[4] * p[1] + R[7] * p[2] + T[1],
                       R[2] * p[0] + R[5] * p[1] + R[8] * p[2] + T[2]};
    return {m[0], m[1], m[2], -(m[0] * q[0] + m[1] * q[1] + m[2] * q[2])};
}

std::array<Point3f, 4> MaskPlaneEstimator::rectangleFromCorners(const std::array<Point3f, 4>& p) {
    using V = std::array<double, 3>;
    const auto sub = [](const Point3f& x, const Point3f& y) {
        return V{x[0] - y[0], x[1] - y[1], x[2] - y[2]};
    };
    const auto dot = [](const V& x, const V& y) { return x[0] * y[0] + x[1] * y[1] + x[2] * y[2]; };
    // The edges run round the outline as 0, 2, 3, 1 and back to 0, so edge k + 2 modulo 4 lies
    // opposite edge k.
    const std::array<std::array<int, 2>, 4> edges = {{{0, 2}, {1, 0}, {3, 1}, {2, 3}}};
    int longest = 0;
    double longestLength = -1.0;
    for (int k = 0; k < 4; ++k) {
        const V e = sub(p[edges[k][1]], p[edges[k][0]]);
        const double length = dot(e, e);
        // The strict comparison keeps the first of equally long edges. Squared lengths are enough
        // for comparing.
        if (length > longestLength) {
            longestLength = length;
            longest = k;
        }
    }
    const Point3f& S = p[edges[longest][0]];
    const Point3f& E = p[edges[longest][1]];
    const Point3f& S2 = p[edges[(longest + 2) % 4][0]];
    const Point3f& E2 = p[edges[(longest + 2) % 4][1]];
    const V D = sub(S, E);
    // P1 = S2 + s (E2 - S2) with D . (P1 - S) = 0.
    const V line = sub(E2, S2);
    // P1 is where the opposite edge's line crosses the perpendicular through S. With S (0, 0), E
    // (10, 0), S2 (9, 3) and E2 (1, 3), s is 90 / 80 = 1.125 and P1 is (0, 3), beyond the edge's
    // own end.
    const double s = -dot(D, sub(S2, S)) / dot(D, line);
    const Point3f P1 = {static_cast<float>(S2[0] + s * line[0]), static_cast<float>(S2[1] + s * line[1]),
                        static_cast<float>(S2[2] + s * line[2])};
    // P2 is P1 shifted parallel to the longest edge until it is square to E. In the same example k
    // is 1 and P2 is (10, 3).
    const double k = dot(D, sub(P1, E)) / dot(D, D);
    const Point3f P2 = {static_cast<float>(P1[0] - D[0] * k), static_cast<float>(P1[1] - D[1] * k),
                        static_cast<float>(P1[2] - D[2] * k)};
    return {E, S, P2, P1};
}

void MaskPlaneEstimator::snapPlaneToReference(std::array<Point3f, 4>& points, PlaneEquation& plane,
                                              const Direction3d& v) {
    // A NaN component means that no reference direction is known, so the points and the plane stay
    // as they are.
    if (std::isnan(v[0]) || std::isnan(v[1]) || std::isnan(v[2])) return;
    const double length = std::sqrt(plane.a * plane.a + plane.b * plane.b + plane.c * plane.c);
    const double vLength = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    const double cosine = (plane.a * v[0] + plane.b * v[1] + plane.c * v[2]) / (length * vLength);
    // The absolute value accepts a normal pointing either way along v. The cap at 1 matters
    // because rounding could push the cosine just above it, where acos yields NaN.
    if (std::acos(std::min(1.0, std::fabs(cosine))) * kDegreesPerRadian > kSnapDegrees) return;
    double c[3] = {0, 0, 0};
    for (const Point3f& q : points)
        for (int i = 0; i < 3; ++i) c[i] += q[i] / 4.0;
    // The new plane passes through the corners' centroid, which keeps the region in place while it
    // tilts. It takes v's sign and length unchanged: v = (0, 2, 0) with the centroid at y = 1.5
    // gives (0, 2, 0, -3).
    plane = {v[0], v[1], v[2], -(v[0] * c[0] + v[1] * c[1] + v[2] * c[2])};
    const Point3f unit = {static_cast<float>(v[0] / vLength), static_cast<float>(v[1] / vLength),
                          static_cast<float>(v[2] / vLength)};
    for (Point3f& q : points) q = plane.intersectLine(q, {q[0] + unit[0], q[1] + unit[1], q[2] + unit[2]});
}

}  // namespace kv
