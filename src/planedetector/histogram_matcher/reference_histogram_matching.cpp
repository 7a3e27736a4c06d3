/*
 * Matches the points of a reference keyframe in a later frame and turns good matches into height
 * estimates. For each point not yet converged, matchReference sweeps heights into a cost curve,
 * picks its clear minima, and estimates a mean height and variance for each by repeated
 * triangulation. These are fused in the point's own histogram, and bins with a small enough
 * variance are offered to the global histogram. globalHistogram must exist before any of this
 * runs. The random generator is shared by all triangulations, so the order in which points and
 * references are matched affects the results.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "sensor/visual/visual_logger.h"
#include "planedetector/primitives/debug_colours.h"
#include "planedetector/primitives/height_sweep.h"
#include "planedetector/primitives/inverse_variance_fusion.h"
#include "planedetector/primitives/overlay_drawing.h"
#include "planedetector/histogram_matcher/reference_histogram_matcher.h"
#include "planedetector/point_triangulator/reference_point_triangulator.h"
#include "planedetector/primitives/two_view_geometry.h"

namespace kv {

namespace {

constexpr int kPerturbedTriangulations = 20;
// A standard deviation of 0.01 in height. A point whose claimed height is more certain than this
// is no longer matched.
constexpr float kConvergedVariance = 1e-4f;
// A standard deviation of 0.02 in height. A point's bin reaches the global histogram only below
// this.
constexpr float kOfferedVariance = 4e-4f;
constexpr std::int32_t kCosine = 2;

// K [R^T | -R^T c] as a 4x4 column-major matrix, R as stored.
Matrix4x4d projectionMatrix(const GrayCameraImage& image, const Affine3x4& pose, const Vector3d& c) {
    const VL::Intrinsics& in = image.info.intrinsics;
    double r[9];
    for (int i = 0; i < 9; ++i) r[i] = static_cast<double>(pose.m[i]);
    // The 3x4 matrix is column-major like the stored rotation, so swapping row and column in the
    // index transposes it.
    double rt[12];
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) rt[row + 3 * col] = r[col + 3 * row];
        // The centre comes from c and not from the pose, so the caller can shift the camera while
        // its rotation stays the same.
        rt[9 + row] = -(r[3 * row] * c[0] + r[3 * row + 1] * c[1] + r[3 * row + 2] * c[2]);
    }
    const double k[3][3] = {{in.fx, 0.0, in.cx}, {0.0, in.fy, in.cy}, {0.0, 0.0, 1.0}};
    Matrix4x4d p{};
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 4; ++col) {
            double sum = 0.0;
            for (int i = 0; i < 3; ++i) sum += k[row][i] * rt[i + 3 * col];
            p[row + 4 * col] = sum;
        }
    // Completes the bottom row to 0, 0, 0, 1; the other three entries are already zero from the
    // initialisation.
    p[15] = 1.0;
    return p;
}

// Depends only on the reference time and the point number, so a point has the same colour in both
// match images.
Colour3 pointColour(std::int64_t referenceTimeMs, int i) {
    return numberColour(referenceTimeMs + i + 1);
}

// The reference image on the left, the current image at the same pixels on the right (black where
// the current image has none).
std::shared_ptr<RgbaCameraImage> sideBySide(const GrayCameraImage& reference,
                                            const GrayCameraImage& current) {
    auto out = std::make_shared<RgbaCameraImage>();
    const int w = reference.width;
    out->allocate(2 * w, reference.height);
    out->info = reference.info;
    for (int y = 0; y < reference.height; ++y) {
        KVVector4<std::uint8_t>* row = out->row(y);
        const std::uint8_t* left = reference.row(y);
        // The current image may be smaller than the reference, so rows and columns past its end
        // must not be read.
        const std::uint8_t* right = y < current.height ? current.row(y) : nullptr;
        for (int x = 0; x < w; ++x) {
            row[x] = {left[x], left[x], left[x], 255};
            const std::uint8_t g = right != nullptr && x < current.width ? right[x] : 0;
            row[x + w] = {g, g, g, 255};
        }
    }
    return out;
}

}  // namespace

bool ReferenceHistogramMatcher::PointHeightHistogram::addToBin(int b, const ObservationKey& key, float h,
                                                               float mean, float variance) {
    PointHeightBin& bin = bins[static_cast<std::size_t>(b)];
    // One observation counts once per bin. If two candidates of the same point and frame reach the
    // same bin, the first one stays and the second is not fused, which would otherwise make the
    // bin look more certain than it is.
    if (!bin.observations.emplace(key, PointObservation{key, h, variance}).second) return false;
    // An observation with NaN variance is recorded but leaves the bin without an estimate, so the
    // next one replaces it instead of being fused with NaN.
    if (std::isnan(bin.variance)) {
        bin.mean = mean;
        bin.variance = variance;
    } else {
        fuseInverseVariance(bin.mean, bin.variance, mean, variance);
    }
    return true;
}

bool ReferenceHistogramMatcher::PointHeightHistogram::addObservation(const ObservationKey& key, float h,
                                                                     float mean, float variance, int spread) {
    const int count = static_cast<int>(bins.size());
    const int e = binNumber(h, min, step);
    // A height whose own bin is out of range is dropped entirely, even if a neighbouring bin would
    // be in range.
    if (e < 0 || e >= count) return false;
    bool result = addToBin(e, key, h, mean, variance);
    // The call must stand left of the || operator. The other way round, a true result would skip
    // the call and the remaining bins would miss the observation.
    for (int b = std::max(e - spread, 0); b < e; ++b) result = addToBin(b, key, h, mean, variance) || result;
    for (int b = e + 1; b <= std::min(e + spread, count - 1); ++b)
        result = addToBin(b, key, h, mean, variance) || result;
    return result;
}

// Assumes the patch lies on a horizontal plane at the given height, warps the current image
// accordingly and compares it with the stored reference patch. A lower cost means a better match,
// and NaN means that the patch could not be sampled.
float ReferenceHistogramMatcher::patchMatchingCost(int pointNumber, const ReferenceKeyframe& reference,
                                                   const FrameData& current, float height) const {
    const ReferencePoint& point = reference.points[static_cast<std::size_t>(pointNumber)];
    const Matrix3f h = homographyAtHeight(current, reference, height);
    const float half = static_cast<float>(static_cast<int>(settings.patchSize * 0.5));
    const float x = point.pixel[0], y = point.pixel[1];
    const std::array<Pixel2f, 4> corners = {Pixel2f{x - half, y - half}, Pixel2f{x + half, y - half},
                                            Pixel2f{x - half, y + half}, Pixel2f{x + half, y + half}};
    // Reused between calls because this runs for every height of every point; one buffer per
    // thread avoids repeated allocation without sharing.
    thread_local std::vector<float> sampled;
    sampled.resize(point.patchPixels.size());
    if (!warpPatchValues(current.image, h, point.patchPixels.data(), sampled.size(), corners, sampled.data()))
        return unknownFloat();
    float c = patchDistance(point.patchValues, sampled);
    // These two modes are divided by the number of patch values, so the cost limits in
    // candidateMinima do not depend on the patch size.
    if (settings.patchComparison == 0 || settings.patchComparison == 1)
        c /= static_cast<float>(sampled.size());
    return c;
}

// Fills the curve in rising height order. An empty curve means that the point cannot be used with
// this frame, and matchReference then skips it.
void ReferenceHistogramMatcher::sweepMatchingCosts(std::vector<std::pair<float, float>>& costCurve,
                                                   const ReferenceKeyframe& reference,
                                                   const FrameData& current, int pointNumber,
                                                   RgbaCameraImage* costImage) const {
    costCurve.clear();
    const ReferencePoint& point = reference.points[static_cast<std::size_t>(pointNumber)];
    const Point3f dir = pixelRayDirection(reference.image, reference.pose, point.pixel[0], point.pixel[1]);
    const float length = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
    // Only rays with a positive world y component are swept; the others, including level ones,
    // leave the curve empty.
    if (-dir[1] / length >= 0.0f) return;
    const float cameraY = reference.pose.translation()[1];
    // The offsets count from the reference camera and are clipped to the histogram. With the
    // camera at 0.2, offsets 0.5 and 2 and a histogram from -1 to 1.5, the sweep runs from 0.7 to
    // 1.5.
    const float lo = std::max(globalHistogram->min, cameraY + settings.minHeightBelowCamera);
    const float hi = std::min(globalHistogram->max, cameraY + settings.maxHeightBelowCamera);
    // A step that does not advance would sweep forever.
    if (!(settings.heightSweepStep > 0.0f)) return;
    const float top = settings.patchComparison == kCosine ? 0.01f : 32.0f;
    for (float h = lo; h < hi; h += settings.heightSweepStep) {
        const float c = patchMatchingCost(pointNumber, reference, current, h);
        // With this setting one failed height discards the whole curve. Without it the NaN stays
        // in the curve as a gap, so neighbouring entries remain one sweep step apart for the
        // minimum test.
        if (settings.discardInvalidSamples && std::isnan(c)) {
            costCurve.clear();
            return;
        }
        costCurve.emplace_back(h, c);
        if (costImage != nullptr) {
            const int b = binNumber(h, globalHistogram->min, globalHistogram->step);
            if (b >= 0 && b < globalHistogram->count() && b < costImage->height) {
                const Colour3 colour = colourRamp(c, 0.0f, top);
                KVVector4<std::uint8_t>* row = costImage->row(b);
                // Each point owns ten columns and fills nine, leaving a black gap: point 2 uses
                // columns 20 to 28. If several swept heights fall in one bin, the last one sets
                // the colour.
                for (int x = 10 * pointNumber; x <= 10 * pointNumber + 8 && x < costImage->width; ++x)
                    row[x] = {colour[0], colour[1], colour[2], 255};
            }
        }
    }
}

std::vector<std::pair<float, float>> ReferenceHistogramMatcher::candidateMinima(
    const std::vector<std::pair<float, float>>& curve) const {
    const bool cosine = settings.patchComparison == kCosine;
    // Cosine costs are much smaller than those of the other modes, so both absolute limits need
    // their own scale.
    const float a = cosine ? 0.01f : 16.0f;
    const float b = cosine ? 2e-5f : 1.0f;
    float minCost = std::numeric_limits<float>::max();
    for (const auto& entry : curve)
        if (!std::isnan(entry.second)) minCost = std::min(minCost, entry.second);
    std::vector<float> costs;
    costs.reserve(curve.size());
    for (const auto& entry : curve) costs.push_back(entry.second);
    // Keyed by cost, so iteration runs from best to worst. Of two minima with exactly the same
    // cost only the one at the lower height value is kept.
    std::map<float, std::pair<float, float>> candidates;
    // The minimum test needs three entries on each side, so a curve with fewer than seven entries
    // gives no candidates.
    for (std::size_t l = 3; l + 3 < curve.size(); ++l) {
        if (!isClearLocalMinimum(costs, l, minCost, a, b)) continue;
        const float h = curve[l].first;
        if (!(globalHistogram->min <= h && h < globalHistogram->max)) continue;
        candidates.emplace(costs[l], curve[l]);
    }
    std::vector<std::pair<float, float>> kept;
    for (const auto& entry : candidates) {
        kept.push_back(entry.second);
        if (static_cast<std::int64_t>(kept.size()) >= settings.candidatesPerSample) break;
    }
    return kept;
}

// Measures how strongly the height depends on small errors in the camera positions. Both centres
// are shifted by random noise 20 times while rotations and pixels stay fixed, and the spread of
// the triangulated heights becomes the variance. Cameras close together give a large spread and so
// a weak estimate. It is not const because it advances rng.
std::pair<float, float> ReferenceHistogramMatcher::estimateHeightByPerturbedTriangulation(
    int pointNumber, float height, const ReferenceKeyframe& reference, const FrameData& current) {
    const ReferencePoint& point = reference.points[static_cast<std::size_t>(pointNumber)];
    // The matched pixel is not searched again; it is where the candidate height places the
    // reference point in the current image.
    const Pixel2f q =
        mapThroughHomography(homographyAtHeight(current, reference, height), point.pixel[0], point.pixel[1]);
    PolarNormalDeviates noise(rng, static_cast<double>(0.005f));
    std::vector<float> heights;
    heights.reserve(kPerturbedTriangulations);
    const float* tr = reference.pose.translation();
    const float* tc = current.pose.translation();
    for (int n = 0; n < kPerturbedTriangulations; ++n) {
        float cr[3] = {tr[0], tr[1], tr[2]};
        float cc[3] = {tc[0], tc[1], tc[2]};
        // z first, then y, then x.
        for (int i = 2; i >= 0; --i) cr[i] = cr[i] + static_cast<float>(noise.next());
        // Both centres draw from the same generator, so exchanging these loops would give other
        // heights for the same seed.
        for (int i = 2; i >= 0; --i) cc[i] = cc[i] + static_cast<float>(noise.next());
        // Starts as NaN, so a triangulation that writes no result is recognised below and left out
        // of the statistics.
        Vector3d x = {unknownDouble(), unknownDouble(), unknownDouble()};
        triangulateLinear(projectionMatrix(reference.image, reference.pose, {cr[0], cr[1], cr[2]}),
                          projectionMatrix(current.image, current.pose, {cc[0], cc[1], cc[2]}),
                          {point.pixel[0], point.pixel[1]}, {q[0], q[1]}, x);
        if (!std::isnan(x[0]) && !std::isnan(x[1]) && !std::isnan(x[2]))
            heights.push_back(static_cast<float>(x[1]));
    }
    // With fewer than two usable results both numbers are NaN. matchReference still records such
    // an observation, but it adds no estimate to an empty bin.
    return meanAndVariance(heights);
}

void ReferenceHistogramMatcher::matchReference(const ReferenceKeyframe& reference, bool& histogramChanged,
                                               const FrameData& current) {
    VisualLogger& logger = VisualLogger::instance();
    const int w = reference.image.width;
    const float cameraY = reference.pose.translation()[1];
    // The same limits as in sweepMatchingCosts, so the debug boxes show the positions that the
    // sweep can visit.
    const float lo = std::max(globalHistogram->min, cameraY + settings.minHeightBelowCamera);
    const float hi = std::min(globalHistogram->max, cameraY + settings.maxHeightBelowCamera);
    // These stay null without debug images, and the null pointer turns off the drawing further
    // down.
    std::shared_ptr<RgbaCameraImage> candidateImage, costImage;
    if (settings.showDebugImages) {
        if (logger.verbosity >= 2) {
            std::shared_ptr<RgbaCameraImage> possible = sideBySide(reference.image, current.image);
            for (std::size_t i = 0; i < reference.points.size(); ++i) {
                const ReferencePoint& point = reference.points[i];
                const Colour3 colour = pointColour(reference.timeMs, static_cast<int>(i));
                drawCircle(*possible, point.pixel, 3, colour, -1);
                if (settings.heightSweepStep > 0.0f)
                    for (float h = lo; h < hi; h += settings.heightSweepStep) {
                        const Pixel2f q = mapThroughHomography(homographyAtHeight(current, reference, h),
                                                               point.pixel[0], point.pixel[1]);
                        // A negative x would be shifted into the left half and drawn over the
                        // reference image.
                        if (q[0] >= 0.0f)
                            drawRectangle(*possible, {q[0] + w - 5, q[1] - 5}, {q[0] + w + 5, q[1] + 5},
                                          colour, 1);
                    }
            }
            logger.showRgbaImage(possible,
                                 "Possible Sample Matches [" + std::to_string(reference.timeMs) + "]");
        }
        candidateImage = sideBySide(reference.image, current.image);
        costImage = std::make_shared<RgbaCameraImage>();
        costImage->allocate(10 * static_cast<int>(reference.points.size()), globalHistogram->count());
        for (int y = 0; y < costImage->height; ++y)
            std::fill_n(costImage->row(y), costImage->width, KVVector4<std::uint8_t>{0, 0, 0, 255});
    }

    std::vector<std::pair<float, float>> costCurve;
    for (std::size_t index = 0; index < reference.points.size(); ++index) {
        const int i = static_cast<int>(index);
        const ReferencePoint& point = reference.points[index];
        // An unclaimed point has NaN variance, which fails this test, so it continues to be
        // matched.
        if (point.heightVariance < kConvergedVariance) continue;
        sweepMatchingCosts(costCurve, reference, current, i, costImage.get());
        if (costCurve.empty()) continue;
        const std::vector<std::pair<float, float>> kept = candidateMinima(costCurve);
        // The reference is const, but the histogram behind the shared pointer is not; this is how
        // matching adds to it.
        PointHeightHistogram& histogram = *point.histogram;
        // Candidates come best first, so where two of them reach the same bin, the one with the
        // lower cost is recorded.
        for (const auto& candidate : kept) {
            const float h = candidate.first;
            const std::pair<float, float> estimate =
                estimateHeightByPerturbedTriangulation(i, h, reference, current);
            if (!(histogram.min <= h && h <= histogram.max)) continue;
            const ObservationKey key{reference.timeMs, current.timeMs, i};
            // With a spread of 1, a height in bin 10 is also entered in bins 9 and 11, so
            // estimates near a bin edge still meet in a common bin. False means that no bin took
            // it, and there is nothing new to offer.
            if (!histogram.addObservation(key, h, estimate.first, estimate.second, 1)) continue;
            const int v = binNumber(h, histogram.min, histogram.step);
            const int count = static_cast<int>(histogram.bins.size());
            for (int j = std::max(v - 1, 0); j <= std::min(v, count - 1); ++j) {
                const PointHeightBin& bin = histogram.bins[static_cast<std::size_t>(j)];
                // Written as negated comparisons so that a NaN mean or variance is rejected too.
                if (!(bin.variance < kOfferedVariance) ||
                    !(globalHistogram->min <= bin.mean && bin.mean <= globalHistogram->max))
                    continue;
                // The fused mean differs from the candidate height, so x and z are computed again
                // where the pixel's ray meets that mean.
                const Point3f world = intersectPixelRayWithHeight(reference.image, reference.pose,
                                                                  point.pixel[0], point.pixel[1], bin.mean);
                // The global bin follows the fused mean and can differ from j. When the mean moves
                // to another bin, the point's earlier entry stays in the old one.
                const int g = binNumber(bin.mean, globalHistogram->min, globalHistogram->step);
                if (globalHistogram->offer(g, {reference.timeMs, i}, world[0], world[2], bin.mean,
                                           bin.variance))
                    histogramChanged = true;
            }
        }
        if (candidateImage != nullptr) {
            const Colour3 colour = pointColour(reference.timeMs, i);
            // The first and last heights of the curve bound the sweep, so the line between their
            // projections shows where the match was searched.
            const Matrix3f first = homographyAtHeight(current, reference, costCurve.front().first);
            const Matrix3f last = homographyAtHeight(current, reference, costCurve.back().first);
            const Pixel2f a = mapThroughHomography(first, point.pixel[0], point.pixel[1]);
            const Pixel2f b = mapThroughHomography(last, point.pixel[0], point.pixel[1]);
            drawLine(*candidateImage, {a[0] + w, a[1]}, {b[0] + w, b[1]}, colour, 1, true);
            drawCircle(*candidateImage, point.pixel, 3, colour, -1);
            for (const auto& candidate : kept) {
                const Pixel2f q = mapThroughHomography(
                    homographyAtHeight(current, reference, candidate.first), point.pixel[0], point.pixel[1]);
                drawRectangle(*candidateImage, {q[0] + w - 5, q[1] - 5}, {q[0] + w + 5, q[1] + 5}, colour, 1);
            }
        }
    }

    if (candidateImage == nullptr) return;
    drawText(*candidateImage, "Frame " + std::to_string(current.timeMs),
             {static_cast<float>(2 * w - 180), static_cast<float>(candidateImage->height - 20)},
             {255, 255, 255}, 0.5, 2);
    // A negative debugReferenceTime shows all references; otherwise only the one with that time is
    // shown.
    if (logger.verbosity >= 1 &&
        (settings.debugReferenceTime < 0 || settings.debugReferenceTime == reference.timeMs)) {
        logger.showRgbaImage(candidateImage, "Candidate matches [" + std::to_string(reference.timeMs) + "]");
        logger.showRgbaImage(costImage,
                             "Reference Matching Costs [" + std::to_string(reference.timeMs) + "]");
    }
}

}  // namespace kv
