/*
 * Turns the heights estimated for reference points into horizontal planes. Each usable frame first
 * updates the references and is then matched against the listed ones. Only if the shared histogram
 * changed are peaks picked and passed on as planes. Peaks are chosen by how many points agree on a
 * bin, but a plane's position is the weighted mean of the entries in that bin. A new plane then
 * claims its entries, so that the same points cannot feed a second peak at another height.
 */
#include <cmath>
#include <string>

#include "sensor/visual/visual_logger.h"
#include "planedetector/primitives/debug_colours.h"
#include "planedetector/primitives/frame_time.h"
#include "planedetector/primitives/height_sweep.h"
#include "planedetector/primitives/histogram_peaks.h"
#include "planedetector/histogram_matcher/reference_histogram_matcher.h"

namespace kv {

namespace {

// A peak whose mean height is closer than this to a recorded plane counts as a repeat and is
// dropped.
constexpr float kKnownPlaneDistance = 0.02f;
constexpr float kClaimDistance = 0.02f;
constexpr float kFullBar = 50.0f;

// The bar image is only built at verbosity 2 or more, so lower levels spare that work even when
// debug images are switched on.
void showBars(const std::vector<float>& values, const std::vector<std::int32_t>& peaks, const char* window) {
    VisualLogger& logger = VisualLogger::instance();
    if (logger.verbosity >= 2) logger.showRgbaImage(histogramBarImage(values, peaks, kFullBar), window);
}

}  // namespace

void ReferenceHistogramMatcher::process(const GrayCameraImage& image, const Affine3x4& pose,
                                        const GrayCameraImage*) {
    // Frames without a time have no key; frames too small would have patches read outside them.
    if (!frameTimeMs(image).has_value() || !fitsSampleLayout(image)) return;
    if (globalHistogram == nullptr) {
        // World y points down, so a positive range setting lies below the camera. The range is
        // fixed around the camera height of the frame that creates the histogram and does not
        // follow the camera afterwards.
        const float cameraY = pose.translation()[1];
        globalHistogram.reset(new GlobalHeightHistogram(
            cameraY + settings.heightRangeMin, cameraY + settings.heightRangeMax, settings.heightBinSize));
    }
    currentFrame = std::make_shared<FrameData>(image, pose);
    bool histogramChanged = false;
    updateReferences(histogramChanged);
    // Built after updateReferences, so that it holds the references as the update left them. The
    // shared pointers keep each one alive while it is matched.
    std::vector<std::shared_ptr<ReferenceKeyframe>> listed;
    if (referenceSelection == 1) {
        for (const auto& entry : references) listed.push_back(entry.second);
    } else if (latestReference != references.end()) {
        listed.push_back(latestReference->second);
    }
    // A reference with the current frame's own time is skipped, since matching a frame with itself
    // has no baseline.
    if (patchDistance != nullptr)
        for (const auto& reference : listed)
            if (reference->timeMs != currentFrame->timeMs)
                matchReference(*reference, histogramChanged, *currentFrame);
    if (histogramChanged) addPlanes(findHistogramPeaks());
}

// Counts, for each bin, the points whose own estimate fits it: the mean widened by 1.65 standard
// deviations must stay within 0.03 of the bin centre. With a variance of 0.0001 the margin is
// 0.0165, so the mean may be at most 0.0135 off centre.
std::vector<float> ReferenceHistogramMatcher::histogramFromConsistentPoints() const {
    const int count = globalHistogram->count();
    std::vector<float> values(static_cast<std::size_t>(count), 0.0f);
    // The first and last bins are left out and stay at zero.
    for (int j = 1; j < count - 1; ++j) {
        // Centre of bin j: with min -1, step 0.02 and j = 10 it is 10.5 * 0.02 - 1 = -0.79.
        const float c = (static_cast<float>(j) + 0.5f) * globalHistogram->step + globalHistogram->min;
        for (const auto& entry : globalHistogram->bins[static_cast<std::size_t>(j)]) {
            const ReferencePoint* point = pointOf(entry.first);
            if (point == nullptr || static_cast<std::size_t>(j) >= point->histogram->bins.size()) continue;
            const PointHeightBin& bin = point->histogram->bins[static_cast<std::size_t>(j)];
            const float u = std::sqrt(bin.variance) * 1.65f;
            // A NaN mean or variance fails this test, so such a bin adds nothing.
            if (c + 0.03f >= bin.mean + u && bin.mean - u >= c - 0.03f)
                values[static_cast<std::size_t>(j)] += 1.0f;
        }
    }
    return values;
}

std::vector<std::int32_t> ReferenceHistogramMatcher::findHistogramPeaks() const {
    std::vector<std::int32_t> peaks;
    const std::vector<float> smoothed = smoothHistogram(histogramFromConsistentPoints());
    std::vector<bool> taken(smoothed.size(), false);
    for (std::int32_t k = 0; k < settings.peaksPerUpdate; ++k) {
        const std::int32_t p = pickHistogramPeak(smoothed, taken, settings.minPeakWeight);
        if (p < 0) break;
        peaks.push_back(p);
        // Marks the bin as used, so that the next round looks for a different peak.
        taken[static_cast<std::size_t>(p)] = true;
    }
    if (settings.showDebugImages) {
        showGlobalHistogramCounts(peaks);
        showSmoothedHistogram(smoothed, peaks);
    }
    return peaks;
}

void ReferenceHistogramMatcher::addPlanes(const std::vector<std::int32_t>& peaks) {
    for (std::int32_t p : peaks) {
        const GlobalHeightBin& bin = globalHistogram->bins[static_cast<std::size_t>(p)];
        // Claiming entries for an earlier peak can empty this bin; without the check the mean
        // would be 0 / 0.
        if (bin.empty()) continue;
        float weights = 0.0f, sx = 0.0f, sy = 0.0f, sz = 0.0f;
        for (const auto& entry : bin) {
            const ReferencePointEstimate& e = entry.second;
            // Certain estimates weigh more: variances 0.01 and 0.04 give weights 100 and 25, so
            // heights 1.0 and 1.1 average to 1.02.
            const float w = static_cast<float>(1.0 / static_cast<double>(e.variance));
            weights += w;
            sx += w * e.x;
            sy += w * e.height;
            sz += w * e.z;
        }
        const float x = sx / weights, height = sy / weights, z = sz / weights;
        bool known = false;
        for (float h : planeHeights)
            if (std::fabs(h - height) < kKnownPlaneDistance) known = true;
        if (known) continue;
        lastPlaneId += 1;
        planeHeights.push_back(height);
        claimPeakEntries(p, height);
        // The id, the height and the claim are recorded even without a listener, so one set later
        // does not hear of this plane.
        if (listener == nullptr) continue;
        HorizontalPlane plane;
        plane.id = static_cast<std::uint64_t>(lastPlaneId);
        plane.normal = {0.0, -1.0, 0.0};
        plane.offset = static_cast<double>(height);
        // Axes world +x, -z, +y; origin the weighted centre.
        const float values[12] = {1, 0, 0, 0, 0, -1, 0, 1, 0, x, height, z};
        for (int i = 0; i < 12; ++i) plane.pose.m[i] = values[i];
        listener->planeAdded(plane);
    }
}

// Binds the entries near the plane to bin p and drops the others from it. For a plane at 1.00, an
// entry at 1.015 stays in p and leaves all other bins, while one at 1.03 leaves p and keeps its
// other bins.
void ReferenceHistogramMatcher::claimPeakEntries(int p, float height) {
    // Keys are collected first because erasing from the bin while looping over it would invalidate
    // the loop.
    std::vector<ReferencePointKey> nearKeys, farKeys;
    for (const auto& entry : globalHistogram->bins[static_cast<std::size_t>(p)]) {
        // A NaN distance counts as near.
        if (std::fabs(height - entry.second.height) > kClaimDistance)
            farKeys.push_back(entry.first);
        else
            nearKeys.push_back(entry.first);
    }
    for (const ReferencePointKey& key : nearKeys) {
        ReferencePoint* point = pointOf(key);
        if (point == nullptr) continue;
        std::vector<PointHeightBin>& bins = point->histogram->bins;
        for (std::size_t i = 0; i < bins.size(); ++i) {
            if (static_cast<int>(i) == p) {
                point->height = bins[i].mean;
                point->heightVariance = bins[i].variance;
            } else {
                // The point's other height guesses are cleared, to match their removal from the
                // global bins below.
                bins[i] = PointHeightBin();
            }
        }
    }
    for (int i = 0; i < globalHistogram->count(); ++i) {
        GlobalHeightBin& bin = globalHistogram->bins[static_cast<std::size_t>(i)];
        for (const ReferencePointKey& key : i == p ? farKeys : nearKeys) bin.erase(key);
    }
}

void ReferenceHistogramMatcher::showGlobalHistogramCounts(const std::vector<std::int32_t>& peaks) const {
    std::vector<float> counts;
    counts.reserve(globalHistogram->bins.size());
    for (const GlobalHeightBin& bin : globalHistogram->bins) counts.push_back(static_cast<float>(bin.size()));
    showBars(counts, peaks, "Global Histogram Number Samples");
}

void ReferenceHistogramMatcher::showSmoothedHistogram(const std::vector<float>& smoothed,
                                                      const std::vector<std::int32_t>& peaks) const {
    showBars(smoothed, peaks, "Global Histogram Weights");
}

}  // namespace kv
