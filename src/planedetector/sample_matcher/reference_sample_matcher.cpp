/*
 * Compares square patches from stored reference frames with the current frame at a series of
 * assumed plane heights, and turns the clear cost minima into votes in a height histogram shared
 * by all pairs. maintainReferences decides which frames serve as references and cuts their
 * patches. histogramPass then sweeps one reference against the current frame, stores the votes
 * under that pair of times and adds them to heightGrid, from which pickGlobalPeaks reads the
 * peaks. currentFrame must be set before the first two, heightGrid before voting or peak picking,
 * and a frame must pass fitsSampleGrid before patches are cut from it.
 */
#include "planedetector/sample_matcher/reference_sample_matcher.h"

#include <cmath>
#include <limits>
#include <string>

#include "core/math/rotation.h"
#include "core/math/small_svd.h"
#include "sensor/visual/visual_logger.h"
#include "planedetector/primitives/debug_colours.h"
#include "planedetector/primitives/frame_time.h"
#include "planedetector/primitives/height_sweep.h"
#include "planedetector/primitives/overlay_drawing.h"
#include "planedetector/primitives/sample_grid.h"
#include "sensor/camera/exposure_timing.h"

namespace kv {

namespace {

// Costs of this comparison lie on a much smaller scale than the others, so the colour range and
// the minimum thresholds below have separate values for it.
constexpr std::int32_t kCosine = 2;

// Distance (m) and turn (degrees) between two camera poses.
void poseChange(const Affine3x4& inverseCurrent, const Affine3x4& other, float& distance, float& angle) {
    // The product takes the other camera's coordinates into the current camera's, so the length of
    // its translation is the distance between the two camera centres.
    Affine3x4 delta = composePoses3x4(inverseCurrent, other);
    const float* t = delta.translation();
    distance = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
    // Float rounding in the composition leaves the matrix slightly off a true rotation, which the
    // quaternion conversion expects.
    orthonormalizeRotation3x3(delta.rotation());
    const VL::Vector3<float> r = rotationVectorFromQuaternion(quaternionFromRotationMatrix(delta.rotation()));
    angle = std::fabs(static_cast<float>(
        std::sqrt(double(r.x) * r.x + double(r.y) * r.y + double(r.z) * r.z) * 57.29577951308232));
}

// The grid is centred on the middle of a pixel: half the size is truncated before 0.5 is added, so
// widths 640 and 641 both give 320.5.
std::vector<std::array<float, 2>> samplePositions(const GrayCameraImage& image, int count) {
    const float cx = static_cast<float>(static_cast<int>(image.width * 0.5)) + 0.5f;
    const float cy = static_cast<float>(static_cast<int>(image.height * 0.5)) + 0.5f;
    std::vector<std::array<float, 2>> out;
    for (const auto& p : fixedSampleGrid(count, cx, cy))
        out.push_back({static_cast<float>(p[0]), static_cast<float>(p[1])});
    return out;
}

}  // namespace

// A frame without a millisecond time gets key 0, and two such frames would collide in the maps
// keyed by time.
ReferenceSampleMatcher::FrameData::FrameData(const GrayCameraImage& frameImage,
                                             const Affine3x4& cameraToWorld)
    : image(frameImage),
      pose(cameraToWorld),
      inversePose(cameraToWorld.inverse()),
      time(computeColorFrameExposureTimes(frameImage.info).timestamp),
      timeMs(frameTimeMs(frameImage).value_or(0)) {}

ReferenceSampleMatcher::ReferenceSampleMatcher(const PatchTrackingPlaneDetectorSettings& modeSettings)
    : settings(modeSettings) {
    // Looked up once, so changing settings.patchComparison later would leave this function behind
    // while the scaling in patchCostAtHeight and the thresholds in voteCostCurve follow the new
    // value.
    patchDistance = patchDistanceFor(settings.patchComparison, 2);
}

// selectSamples reads pixels without a bounds check and relies on this test. With patchSize 8, a
// sample at x = 320.5 covers 316.5 to 323.5, and both ends must lie within the image.
bool ReferenceSampleMatcher::fitsSampleGrid(const GrayCameraImage& image) const {
    if (image.width <= 0 || image.height <= 0 || settings.patchSize < 0) return false;
    const float half = static_cast<float>(static_cast<int>(settings.patchSize * 0.5));
    const float last = static_cast<float>(settings.patchSize - 1);
    for (const auto& p : samplePositions(image, settings.sampleCount)) {
        const float x0 = p[0] - half, y0 = p[1] - half;
        if (x0 < 0.0f || y0 < 0.0f || x0 + last >= static_cast<float>(image.width) ||
            y0 + last >= static_cast<float>(image.height))
            return false;
    }
    return true;
}

// Drops at most one expired reference per call, then makes the current frame a reference if none
// is left or the camera has moved or turned far enough since the latest one.
void ReferenceSampleMatcher::maintainReferences() {
    if (!references.empty()) {
        auto oldest = references.begin();
        if (currentFrame->time - static_cast<double>(settings.referenceLifetime) > oldest->second->time) {
            // Must be compared before the erase, which invalidates the iterator; latestReference
            // would otherwise dangle when the oldest reference is also the latest.
            const bool wasLatest = oldest == latestReference;
            references.erase(oldest);
            if (wasLatest)
                latestReference = references.empty() ? references.end() : std::prev(references.end());
        }
    }
    if (latestReference != references.end()) {
        float distance, angle;
        poseChange(currentFrame->inversePose, latestReference->second->pose, distance, angle);
        // Exceeding either threshold is enough for a new reference. Written with negations, the
        // test treats a NaN distance or angle as not exceeded.
        if (!(distance > settings.newReferenceDistance) && !(angle > settings.newReferenceAngle)) return;
    }
    auto keyframe = std::make_shared<ReferenceKeyframe>(FrameData(currentFrame->image, currentFrame->pose));
    selectSamples(*keyframe, settings.sampleCount);
    const std::int64_t key = keyframe->timeMs;
    // emplace keeps an existing reference with the same millisecond key; latestReference then
    // points to that one and the new keyframe is dropped.
    latestReference = references.emplace(key, std::move(keyframe)).first;
}

// Stores each patch row by row, with patch and patchPixels in the same order, so that
// patchCostAtHeight can compare stored and warped values index by index.
void ReferenceSampleMatcher::selectSamples(ReferenceKeyframe& keyframe, int count) const {
    keyframe.samples.clear();
    const int size = settings.patchSize;
    const int half = static_cast<int>(size * 0.5);
    const std::size_t total = size > 0 ? static_cast<std::size_t>(size) * static_cast<std::size_t>(size) : 0;
    for (const auto& p : samplePositions(keyframe.image, count)) {
        ReferenceSample sample;
        sample.x = p[0];
        sample.y = p[1];
        sample.patch.reserve(total);
        sample.patchPixels.reserve(total);
        for (int i = 0; i < size; ++i)
            for (int j = 0; j < size; ++j) {
                // With size 8 and a sample at x = 320.5, the columns run from 316.5 to 323.5 and
                // truncation reads pixels 316 to 323. Truncating equals rounding down only because
                // fitsSampleGrid has ruled out negative positions.
                const std::array<float, 2> q = {sample.x - static_cast<float>(half) + static_cast<float>(j),
                                                sample.y - static_cast<float>(half) + static_cast<float>(i)};
                sample.patchPixels.push_back(q);
                sample.patch.push_back(
                    static_cast<float>(keyframe.image.row(static_cast<int>(q[1]))[static_cast<int>(q[0])]));
            }
        keyframe.samples.push_back(std::move(sample));
    }
}

// Assumes the sample's surroundings lie on a horizontal plane at this height, warps the current
// image onto the patch pixels through the resulting homography and compares the grey values.
float ReferenceSampleMatcher::patchCostAtHeight(const ReferenceKeyframe& reference, int sampleNumber,
                                                const FrameData& current, float height) const {
    const ReferenceSample& sample = reference.samples[static_cast<std::size_t>(sampleNumber)];
    const Matrix3f h = homographyAtHeight(current, reference, height);
    const float half = static_cast<float>(static_cast<int>(settings.patchSize * 0.5));
    const float x = sample.x, y = sample.y;
    const std::array<Pixel2f, 4> corners = {Pixel2f{x - half, y - half}, Pixel2f{x + half, y - half},
                                            Pixel2f{x - half, y + half}, Pixel2f{x + half, y + half}};
    // Kept between calls to save an allocation at every height, and one per thread so that
    // concurrent calls do not share it.
    thread_local std::vector<float> warped;
    warped.resize(sample.patchPixels.size());
    // A failed warp yields NaN, which voteCostCurve can never pick as the lowest cost.
    if (!warpPatchValues(current.image, h, sample.patchPixels.data(), warped.size(), corners, warped.data()))
        return unknownFloat();
    float cost = patchDistance(sample.patch, warped);
    // These two are divided by the pixel count, so that a total of 640 over 64 pixels becomes 10;
    // the other comparisons are returned as they come.
    if (settings.patchComparison == 0 || settings.patchComparison == 1)
        cost /= static_cast<float>(warped.size());
    return cost;
}

std::vector<ReferenceSampleMatcher::HeightCost> ReferenceSampleMatcher::sweepSampleCosts(
    const ReferenceKeyframe& reference, const FrameData& current, int sampleNumber,
    RgbaCameraImage* costImage) const {
    std::vector<HeightCost> out;
    const ReferenceSample& sample = reference.samples[static_cast<std::size_t>(sampleNumber)];
    const Point3f d = pixelRayDirection(reference.image, reference.pose, sample.x, sample.y);
    const float length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // Offsets below the camera are added to its y, so y grows downwards. A ray with d[1] of zero
    // or less is level or climbs and cannot reach a plane below, so the sample gets an empty
    // curve.
    if (-d[1] / length >= 0.0f) return out;
    // A step that does not advance would sweep forever.
    if (!(settings.heightSweepStep > 0.0f)) return out;
    const float c = reference.pose.translation()[1];
    const float top = settings.patchComparison == kCosine ? 0.01f : 32.0f;
    // The range hangs on the reference camera's y and leaves out its upper end: from y = -1.5 with
    // offsets 0.5 to 2 and step 0.5, the heights are -1, -0.5 and 0.
    for (float h = c + settings.minHeightBelowCamera; h < c + settings.maxHeightBelowCamera;
         h += settings.heightSweepStep) {
        const float cost = patchCostAtHeight(reference, sampleNumber, current, h);
        // NaN costs are stored too, so that neighbouring entries stay one step apart for the local
        // minimum test.
        out.push_back({h, cost});
        if (costImage == nullptr) continue;
        const int bin = binNumber(h, heightGrid->min, heightGrid->step);
        // The sweep follows the camera and may leave the grid's range; such heights stay in the
        // curve and are merely not drawn.
        if (bin < 0 || bin >= heightGrid->count() || bin >= costImage->height) continue;
        const Colour3 colour = colourRamp(cost, 0.0f, top);
        KVVector4<std::uint8_t>* row = costImage->row(bin);
        for (int x = 10 * sampleNumber; x <= 10 * sampleNumber + 9 && x < costImage->width; ++x)
            row[x] = {colour[0], colour[1], colour[2], 255};
    }
    return out;
}

bool ReferenceSampleMatcher::voteCostCurve(const std::vector<HeightCost>& curve, PairHistogram& pair,
                                           CandidateMap& kept) const {
    const bool cosine = settings.patchComparison == kCosine;
    const float a = cosine ? 0.01f : 16.0f;
    const float b = cosine ? 2e-5f : 1.0f;
    float m = std::numeric_limits<float>::max();
    bool found = false;
    for (const HeightCost& entry : curve)
        if (entry.cost < m) {
            m = entry.cost;
            found = true;
        }
    if (!found) return false;
    std::vector<float> costs;
    costs.reserve(curve.size());
    for (const HeightCost& entry : curve) costs.push_back(entry.cost);
    CandidateMap working;
    // Tested entries have three neighbours on both sides. A curve of fewer than seven entries
    // therefore casts no vote, yet still returns true if it has a cost.
    for (std::size_t j = 3; j + 3 < curve.size(); ++j) {
        if (!isClearLocalMinimum(costs, j, m, a, b)) continue;
        const float cj = costs[j];
        // The vote is the ratio of the lowest cost to this one: with a lowest cost of 4, a minimum
        // of 8 votes 0.5 and the best votes 1. A zero cost gets full weight instead of a division
        // by zero.
        const float weight = cj == 0.0f ? 1.0f : m / cj;
        const float h = curve[j].height;
        if (!(heightGrid->min <= h && h < heightGrid->max)) continue;
        const int bin = binNumber(h, pair.min, pair.step);
        if (bin >= 0 && bin < static_cast<int>(pair.bins.size()))
            pair.bins[static_cast<std::size_t>(bin)] += weight;
        // Keyed by cost, so the loop below meets the cheapest first; of two equal costs the one
        // swept first stays.
        working.emplace(cj, curve[j]);
    }
    // 0 keeps one candidate, a negative count every one.
    const std::int64_t limit = settings.candidatesPerSample == 0 ? 1 : settings.candidatesPerSample;
    for (const auto& entry : working) {
        // Entries already in kept count towards the limit, so the caller passes an empty map for
        // each sample.
        if (limit > 0 && static_cast<std::int64_t>(kept.size()) >= limit) break;
        kept.insert(entry);
    }
    return true;
}

void ReferenceSampleMatcher::accumulatePairHistogram(PairHistogram& pair, ReferenceKeyframe& reference,
                                                     const FrameData& current) const {
    const bool debug = settings.showDebugImages;
    const int w = reference.image.width;
    std::shared_ptr<RgbaCameraImage> matchImage, costImage;
    if (debug) {
        matchImage = std::make_shared<RgbaCameraImage>();
        matchImage->allocate(2 * w, reference.image.height);
        for (int y = 0; y < reference.image.height; ++y) {
            KVVector4<std::uint8_t>* row = matchImage->row(y);
            const std::uint8_t* left = reference.image.row(y);
            // The current image is read only where it has pixels; elsewhere the right half is black.
            const std::uint8_t* right = y < current.image.height ? current.image.row(y) : nullptr;
            for (int x = 0; x < w; ++x) {
                row[x] = {left[x], left[x], left[x], 255};
                const std::uint8_t g = right != nullptr && x < current.image.width ? right[x] : 0;
                row[x + w] = {g, g, g, 255};
            }
        }
        costImage = std::make_shared<RgbaCameraImage>();
        costImage->allocate(10 * static_cast<int>(reference.samples.size()), heightGrid->count());
        for (int y = 0; y < costImage->height; ++y)
            std::fill_n(costImage->row(y), costImage->width, KVVector4<std::uint8_t>{0, 0, 0, 255});
    }
    reference.candidates.clear();
    reference.candidates.reserve(reference.samples.size());
    for (std::size_t s = 0; s < reference.samples.size(); ++s) {
        const std::vector<HeightCost> curve =
            sweepSampleCosts(reference, current, static_cast<int>(s), costImage.get());
        CandidateMap kept;
        if (!voteCostCurve(curve, pair, kept)) {
            // An empty entry keeps candidates aligned with samples by index.
            reference.candidates.emplace_back();
            continue;
        }
        if (debug) {
            const ReferenceSample& sample = reference.samples[s];
            const Colour3 colour = numberColour(static_cast<std::int64_t>(s) + 2);
            // The curve cannot be empty here, since voteCostCurve found a cost in it. The line
            // joins the sample's positions in the current image at the first and last swept
            // heights; w shifts them to the right half.
            const Pixel2f first = mapThroughHomography(
                homographyAtHeight(current, reference, curve.front().height), sample.x, sample.y);
            const Pixel2f last = mapThroughHomography(
                homographyAtHeight(current, reference, curve.back().height), sample.x, sample.y);
            drawLine(*matchImage, {first[0] + w, first[1]}, {last[0] + w, last[1]}, colour, 1, true);
            drawCircle(*matchImage, {sample.x, sample.y}, 3, colour, -1);
            for (const auto& entry : kept) {
                const Pixel2f q = mapThroughHomography(
                    homographyAtHeight(current, reference, entry.second.height), sample.x, sample.y);
                drawRectangle(*matchImage, {q[0] + w - 2, q[1] - 2}, {q[0] + w + 2, q[1] + 2}, colour, 1);
            }
        }
        reference.candidates.push_back(std::move(kept));
    }
    if (!debug) return;
    VisualLogger& logger = VisualLogger::instance();
    if (logger.verbosity < 1) return;
    logger.showRgbaImage(matchImage, "Horizontal Planes [" + std::to_string(reference.timeMs) + "]");
    logger.showRgbaImage(costImage, "Reference Matching Costs [" + std::to_string(reference.timeMs) + "]");
}

// Votes added to the grid are also held in a stored pair, so they can be subtracted again once the
// pair expires. This needs every stored pair to have as many bins as the grid; a grid of another
// layout cannot be combined with old pairs.
void ReferenceSampleMatcher::histogramPass(ReferenceKeyframe& reference) {
    PairHistogram pair;
    pair.timeMs = currentFrame->timeMs;
    pair.min = heightGrid->min;
    pair.max = heightGrid->max;
    pair.step = heightGrid->step;
    pair.bins.assign(heightGrid->bins.size(), 0.0f);
    accumulatePairHistogram(pair, reference, *currentFrame);
    // The current frame's time comes first, so the map begins with the pair whose current frame is
    // oldest, whatever its reference.
    const auto key = std::make_pair(currentFrame->timeMs, reference.timeMs);
    auto stored = pairHistograms.find(key);
    if (stored == pairHistograms.end()) {
        pairHistograms.emplace(key, pair);
    } else {
        // The repeated pair's votes join the stored entry, so that they leave the sum with it.
        for (std::size_t i = 0; i < pair.bins.size(); ++i) stored->second.bins[i] += pair.bins[i];
    }
    for (std::size_t i = 0; i < heightGrid->bins.size(); ++i) heightGrid->bins[i] += pair.bins[i];
    if (pairHistograms.empty()) return;
    auto oldest = pairHistograms.begin();
    // At most one pair leaves per call: with a lifetime of 2 s and a current time of 10 s, a pair
    // from 7.9 s goes.
    if (currentFrame->time - static_cast<double>(settings.referenceLifetime) >
        millisecondsToSeconds(oldest->first.first)) {
        for (std::size_t i = 0; i < heightGrid->bins.size(); ++i)
            heightGrid->bins[i] -= oldest->second.bins[i];
        pairHistograms.erase(oldest);
    }
}

// Leaves the grid unchanged, so a frame's votes count only if its histogramPass calls come first.
// The returned keys are bin numbers, which the debug image uses to mark the peaks.
ReferenceSampleMatcher::PeakMap ReferenceSampleMatcher::pickGlobalPeaks() const {
    const std::vector<float>& grid = heightGrid->bins;
    const PeakMap peaks = pickSmoothedLocalPeaks(grid, settings.peaksPerUpdate, settings.minPeakWeight,
                                                 heightGrid->min, heightGrid->step);
    if (settings.showDebugImages) {
        VisualLogger& logger = VisualLogger::instance();
        if (logger.verbosity >= 2) {
            std::vector<std::int32_t> bins;
            for (const auto& peak : peaks) bins.push_back(peak.first);
            logger.showRgbaImage(histogramBarImage(grid, bins, 800.0f), "Global Histogram");
        }
    }
    return peaks;
}

}  // namespace kv
