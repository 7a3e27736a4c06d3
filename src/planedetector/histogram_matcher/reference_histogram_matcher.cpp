/*
 * Maintains the reference keyframes, ordered by time, and the global height histogram that their
 * points feed. For a new frame, updateReferences drops an expired reference together with its
 * histogram entries, then adds the frame as a reference if the camera has moved or turned enough.
 * A new reference gets its sample points from a grid or from image gradients, and each point
 * stores its patch and an empty height histogram with the global bin layout. Both currentFrame and
 * globalHistogram must therefore be set before updateReferences runs. Histogram entries name
 * points by key, not by pointer.
 */
#include "planedetector/histogram_matcher/reference_histogram_matcher.h"

#include <cmath>
#include <limits>
#include <string>

#include "core/math/rotation.h"
#include "core/math/small_svd.h"
#include "sensor/visual/visual_logger.h"
#include "planedetector/primitives/frame_time.h"
#include "planedetector/primitives/overlay_drawing.h"
#include "planedetector/primitives/sample_grid.h"
#include "sensor/camera/exposure_timing.h"
#include "sensor/depth/sobel_gradients.h"
#include "sensor/image/image_files.h"

namespace kv {

namespace {

constexpr std::int32_t kFixedGrid = 0;
constexpr std::int32_t kImageGradient = 1;
constexpr int kGradientCells = 5;

struct GradientCells {
    float w, h, x0, y0;
};

// Lays 5 by 5 equal cells over the middle 70 percent of the image, centred on the middle pixel.
// For a width of 640 a cell is 89.6 wide, the centre is 320.5 and x0 is 320.5 - 224 = 96.5.
// fitsSampleLayout uses the same cells, so its check follows any change made here.
GradientCells gradientCells(const GrayCameraImage& image) {
    const float n = 5.0f;
    const float inv = static_cast<float>(1.0 / n);
    GradientCells c;
    c.w = static_cast<float>(image.width * 0.7 * inv);
    c.h = static_cast<float>(image.height * 0.7 * inv);
    c.x0 = (static_cast<float>(static_cast<int>(image.width * 0.5)) + 0.5f) - c.w * (n * 0.5f);
    c.y0 = (static_cast<float>(static_cast<int>(image.height * 0.5)) + 0.5f) - c.h * (n * 0.5f);
    return c;
}

// Distance (m) and turn (degrees) between two camera poses.
void poseChange(const Affine3x4& inverseCurrent, const Affine3x4& other, float& distance, float& angle) {
    Affine3x4 delta = composePoses3x4(inverseCurrent, other);
    const float* t = delta.translation();
    distance = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
    // The product of two float poses can drift from a pure rotation, which the quaternion
    // conversion needs.
    orthonormalizeRotation3x3(delta.rotation());
    const VL::Vector3<float> r = rotationVectorFromQuaternion(quaternionFromRotationMatrix(delta.rotation()));
    // The length of a rotation vector is its angle in radians; the factor turns it into degrees.
    angle = std::fabs(static_cast<float>(
        std::sqrt(double(r.x) * r.x + double(r.y) * r.y + double(r.z) * r.z) * 57.29577951308232));
}

}  // namespace

std::pair<float, float> meanAndVariance(const std::vector<float>& values) {
    const std::size_t n = values.size();
    if (n < 2) return {unknownFloat(), unknownFloat()};
    float sum = 0.0f;
    for (float v : values) sum += v;
    const float mean = sum / static_cast<float>(n);
    float squares = 0.0f;
    for (float v : values) squares += (v - mean) * (v - mean);
    // For the values 1, 2 and 3 the mean is 2 and the squares sum to 2, so the variance is 2 / 2 =
    // 1.
    return {mean, squares / static_cast<float>(n - 1)};
}

// The inverse pose is computed once per frame and kept for later pose comparisons. A frame without
// a millisecond time gets key 0.
ReferenceHistogramMatcher::FrameData::FrameData(const GrayCameraImage& frameImage,
                                                const Affine3x4& cameraToWorld)
    : image(frameImage),
      pose(cameraToWorld),
      inversePose(cameraToWorld.inverse()),
      time(computeColorFrameExposureTimes(frameImage.info).timestamp),
      timeMs(frameTimeMs(frameImage).value_or(0)) {}

ReferenceHistogramMatcher::GlobalHeightHistogram::GlobalHeightHistogram(float minHeight, float maxHeight,
                                                                        float stepSize)
    : min(minHeight), max(maxHeight), step(stepSize) {
    // Rounding up keeps the partial bin at the top: a range of 1 with a step of 0.3 gives 4 bins,
    // the last reaching past the maximum.
    const float count = std::ceil((maxHeight - minHeight) / stepSize);
    // A range that gives no whole positive count under 2^24 bins has no bins at all.
    if (count > 0.0f && count < 16777216.0f) bins.resize(static_cast<std::size_t>(count));
}

// A bin holds at most one estimate per reference point, but the same point may have entries in
// several bins, because an offer to one bin leaves the others alone.
bool ReferenceHistogramMatcher::GlobalHeightHistogram::offer(int g, const ReferencePointKey& key, float x,
                                                             float z, float height, float variance) {
    if (g < 0 || g >= count()) return false;
    GlobalHeightBin& bin = bins[static_cast<std::size_t>(g)];
    auto found = bin.find(key);
    if (found == bin.end()) {
        bin.emplace(key, ReferencePointEstimate{key, x, z, height, variance});
        return true;
    }
    // The whole estimate is replaced, so position, height and variance stay from the same offer.
    // An equal variance keeps the held one and reports no change.
    if (found->second.variance > variance) {
        found->second = ReferencePointEstimate{key, x, z, height, variance};
        return true;
    }
    return false;
}

// Every bin has to be searched, since the points of one reference can be spread over many heights.
// Continuing from the iterator that erase returns keeps the walk valid.
void ReferenceHistogramMatcher::GlobalHeightHistogram::removeReference(std::int64_t referenceTimeMs) {
    for (GlobalHeightBin& bin : bins)
        for (auto it = bin.begin(); it != bin.end();)
            it = it->first.referenceTimeMs == referenceTimeMs ? bin.erase(it) : std::next(it);
}

ReferenceHistogramMatcher::ReferenceHistogramMatcher(const PatchTrackingPlaneDetectorSettings& modeSettings)
    : settings(modeSettings) {
    // Chosen once from the settings; changing settings.patchComparison afterwards does not change
    // the function that patchMatchingCost calls.
    patchDistance = patchDistanceFor(settings.patchComparison, 2);
}

// Returns null when the reference has been dropped or the point number is out of range, so callers
// must test the result. The pointer is good only while the reference and its points vector stay
// unchanged.
const ReferenceHistogramMatcher::ReferencePoint* ReferenceHistogramMatcher::pointOf(
    const ReferencePointKey& key) const {
    auto found = references.find(key.referenceTimeMs);
    if (found == references.end()) return nullptr;
    const auto& points = found->second->points;
    if (key.pointNumber < 0 || static_cast<std::size_t>(key.pointNumber) >= points.size()) return nullptr;
    return &points[static_cast<std::size_t>(key.pointNumber)];
}

ReferenceHistogramMatcher::ReferencePoint* ReferenceHistogramMatcher::pointOf(const ReferencePointKey& key) {
    // Casting const away is allowed here because this overload runs on a non-const matcher and the
    // keyframes are stored as non-const.
    return const_cast<ReferencePoint*>(static_cast<const ReferenceHistogramMatcher*>(this)->pointOf(key));
}

// At most one reference expires per call. histogramChanged is only ever set to true here, so a
// change noted earlier by the caller is kept.
void ReferenceHistogramMatcher::updateReferences(bool& histogramChanged) {
    if (!references.empty()) {
        auto oldest = references.begin();
        // The map is sorted by time, so its first entry is the oldest. The lifetime is in seconds,
        // like time.
        if (currentFrame->time - static_cast<double>(settings.referenceLifetime) > oldest->second->time) {
            // The histogram entries go first, while the iterator can still supply the key; erasing
            // the reference invalidates it.
            globalHistogram->removeReference(oldest->first);
            references.erase(oldest);
            histogramChanged = true;
        }
    }
    // Looked up again on each call, because the erase above may have removed the element this
    // iterator pointed to.
    latestReference = references.empty() ? references.end() : std::prev(references.end());
    if (latestReference != references.end()) {
        float distance, angle;
        poseChange(currentFrame->inversePose, latestReference->second->pose, distance, angle);
        // Exceeding either limit is enough for a new reference. A NaN distance or angle does not
        // count as exceeding, so the latest reference stays.
        if (!(distance > settings.newReferenceDistance) && !(angle > settings.newReferenceAngle)) return;
    }
    addReferenceKeyframe();
}

// The new reference is a copy of the current frame's data plus its samples. A sampleSelection
// other than the two known values leaves it without points, so matching it does nothing.
void ReferenceHistogramMatcher::addReferenceKeyframe() {
    auto reference = std::make_shared<ReferenceKeyframe>(*currentFrame);
    if (settings.sampleSelection == kFixedGrid)
        selectGridSamples(*reference, settings.sampleCount);
    else if (settings.sampleSelection == kImageGradient)
        selectGradientSamples(*reference, settings.sampleCount);
    const std::int64_t key = reference->timeMs;
    // If a reference with this time already exists, emplace keeps the old one and latestReference
    // points to that.
    latestReference = references.emplace(key, std::move(reference)).first;
}

void ReferenceHistogramMatcher::selectGridSamples(ReferenceKeyframe& reference, int count) const {
    reference.points.clear();
    // Pixel centres lie at half coordinates, so a width of 640 puts the grid centre at 320.5.
    const double cx = static_cast<double>(static_cast<int>(reference.image.width * 0.5)) + 0.5;
    const double cy = static_cast<double>(static_cast<int>(reference.image.height * 0.5)) + 0.5;
    for (const auto& sample : fixedSampleGrid(count, cx, cy)) {
        ReferencePoint point;
        point.pixel = {static_cast<float>(sample[0]), static_cast<float>(sample[1])};
        reference.points.push_back(std::move(point));
    }
    initReferencePointPatches(reference);
}

// Takes the pixel with the strongest gradient in each cell, which gives matching a textured patch
// where the cell has one. The cells exist only for a count of 25; with another count the reference
// ends up without points.
void ReferenceHistogramMatcher::selectGradientSamples(ReferenceKeyframe& reference, int count) const {
    reference.points.clear();
    if (count == kGradientCells * kGradientCells) {
        GradientImage gradients;
        computeSobelGradients(reference.image, gradients);
        const GradientCells c = gradientCells(reference.image);
        for (int r = 0; r < kGradientCells; ++r)
            for (int k = 0; k < kGradientCells; ++k) {
                const float top = c.y0 + c.h * static_cast<float>(r);
                const float left = c.x0 + c.w * static_cast<float>(k);
                // Starts below every possible score, so the first pixel is accepted even in a flat
                // cell. On a tie the earlier pixel in row order stays.
                float best = -std::numeric_limits<float>::max();
                int bestI = static_cast<int>(top), bestJ = static_cast<int>(left);
                // Starting from the truncated edge can make neighbouring cells overlap by a pixel.
                // At a width of 640 the first cell covers columns 96 to 186 and the second starts
                // at 186, so both may choose the same pixel.
                for (int i = static_cast<int>(top); static_cast<float>(i) < top + c.h; ++i)
                    for (int j = static_cast<int>(left); static_cast<float>(j) < left + c.w; ++j) {
                        const SobelGradient g = gradients.row(i)[j];
                        const std::int32_t score = std::int32_t(g.gx) * g.gx + std::int32_t(g.gy) * g.gy;
                        if (static_cast<float>(score) > best) {
                            best = static_cast<float>(score);
                            bestI = i;
                            bestJ = j;
                        }
                    }
                ReferencePoint point;
                point.pixel = {static_cast<float>(bestJ) + 0.5f, static_cast<float>(bestI) + 0.5f};
                reference.points.push_back(std::move(point));
            }
        if (settings.showDebugImages) {
            auto image = std::make_shared<RgbaCameraImage>();
            grayToRgbaImage(reference.image, *image);
            const Colour3 red = {255, 0, 0};
            const float x1 = c.x0 + 5.0f * c.w, y1 = c.y0 + 5.0f * c.h;
            drawLine(*image, {c.x0, c.y0}, {c.x0, y1}, red, 2, false);
            drawLine(*image, {c.x0, y1}, {x1, y1}, red, 2, false);
            drawLine(*image, {x1, y1}, {x1, c.y0}, red, 2, false);
            drawLine(*image, {x1, c.y0}, {c.x0, c.y0}, red, 2, false);
            for (const ReferencePoint& point : reference.points)
                drawCircle(*image, point.pixel, 5, {255, 255, 255}, -1);
            VisualLogger& logger = VisualLogger::instance();
            if (logger.verbosity >= 2)
                logger.showRgbaImage(image, "Sampling Points Ref " + std::to_string(reference.timeMs));
        }
    }
    initReferencePointPatches(reference);
}

// Needs globalHistogram, whose range and bins every point histogram copies. Pixel reads are not
// bounds-checked, so the image must satisfy fitsSampleLayout.
void ReferenceHistogramMatcher::initReferencePointPatches(ReferenceKeyframe& reference) const {
    const int size = settings.patchSize;
    // A size of 5 gives offsets -2 to 2, while a size of 4 gives -2 to 1, so an even patch reaches
    // further left and up.
    const int half = static_cast<int>(size * 0.5);
    const std::size_t total = size > 0 ? static_cast<std::size_t>(size) * static_cast<std::size_t>(size) : 0;
    for (ReferencePoint& point : reference.points) {
        point.patchPixels.reserve(total);
        point.patchValues.reserve(total);
        for (int i = 0; i < size; ++i)
            for (int j = 0; j < size; ++j) {
                const std::array<float, 2> p = {
                    point.pixel[0] - static_cast<float>(half) + static_cast<float>(j),
                    point.pixel[1] - static_cast<float>(half) + static_cast<float>(i)};
                // Positions and values are appended together in row order, so equal indices in
                // both vectors mean the same patch pixel. The patch distance relies on this when
                // it compares with values warped from patchPixels.
                point.patchPixels.push_back(p);
                point.patchValues.push_back(
                    static_cast<float>(reference.image.row(static_cast<int>(p[1]))[static_cast<int>(p[0])]));
            }
        auto histogram = std::make_shared<PointHeightHistogram>();
        histogram->referenceTimeMs = reference.timeMs;
        histogram->min = globalHistogram->min;
        histogram->max = globalHistogram->max;
        histogram->step = globalHistogram->step;
        // Only the number of bins is taken over, not their contents; each point starts without
        // observations.
        histogram->bins.resize(globalHistogram->bins.size());
        point.histogram = std::move(histogram);
    }
}

bool ReferenceHistogramMatcher::fitsSampleLayout(const GrayCameraImage& image) const {
    if (image.width <= 0 || image.height <= 0 || settings.patchSize < 0) return false;
    const float half = static_cast<float>(static_cast<int>(settings.patchSize * 0.5));
    // The patch reaches half a patch from its sample, plus one pixel for the truncated reads.
    const float margin = half + 1.0f;
    const float width = static_cast<float>(image.width);
    const float height = static_cast<float>(image.height);
    float x0, y0, x1, y1;
    if (settings.sampleSelection == kFixedGrid) {
        const float cx = static_cast<float>(static_cast<int>(image.width * 0.5)) + 0.5f;
        const float cy = static_cast<float>(static_cast<int>(image.height * 0.5)) + 0.5f;
        // The grid is taken to reach 120 pixels sideways and 80 up and down from the centre. With
        // a patch size of 5 the margin is 3, so the smallest image that fits is 247 by 167.
        x0 = cx - 120.0f;
        x1 = cx + 120.0f;
        y0 = cy - 80.0f;
        y1 = cy + 80.0f;
    } else if (settings.sampleSelection == kImageGradient) {
        const GradientCells c = gradientCells(image);
        x0 = c.x0;
        y0 = c.y0;
        x1 = c.x0 + 5.0f * c.w;
        y1 = c.y0 + 5.0f * c.h;
    } else {
        // Other selections create no samples, so nothing can fall outside the image.
        return true;
    }
    return x0 - margin >= 0.0f && x1 + margin <= width && y0 - margin >= 0.0f && y1 + margin <= height;
}

}  // namespace kv
