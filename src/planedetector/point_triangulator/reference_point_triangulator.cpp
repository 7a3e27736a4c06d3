/*
 * Creates reference keyframes and the small image patches that later matching compares.
 * addReferenceKeyframe() copies the current frame, picks sample points by a fixed grid or by the
 * strongest gradients, and gives each point its patch and an empty height histogram laid out like
 * the global one. The size check in fitsSampleLayout() must have passed first, since the patch
 * reads depend on it, and the global histogram must exist. Also here are the histogram's insertion
 * rule, the scaled Sobel planes and the random normal deviates.
 */
#include "planedetector/point_triangulator/reference_point_triangulator.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "planedetector/primitives/frame_time.h"
#include "planedetector/primitives/sample_grid.h"
#include "sensor/depth/sobel_gradients.h"

namespace kv {

namespace {

constexpr std::int32_t kFixedGrid = 0;
constexpr std::int32_t kImageGradient = 1;
constexpr std::int32_t kSemanticMask = 2;
constexpr int kGradientCells = 5;

// 2^-32 and 2^-64, exact in double.
constexpr double kTwoTo32 = 4294967296.0;
constexpr double kTwoToMinus64 = 1.0 / 18446744073709551616.0;

}  // namespace

// Joins two 32-bit outputs into a 64-bit fraction, the first as the low half, and maps it to -1 to
// 1. Outputs 0 and 2^31 give 2 * 0.5 - 1 = 0. The two draws are separate statements because their
// order inside one expression would not be fixed, and the sequence would then depend on the
// compiler.
double PolarNormalDeviates::uniform() {
    const double w1 = static_cast<double>(engine_());
    const double w2 = static_cast<double>(engine_());
    return 2.0 * ((w1 + w2 * kTwoTo32) * kTwoToMinus64) - 1.0;
}

// Each accepted pair (u, v) yields two deviates; the second is kept for the next call, so the
// engine advances only on every other call. The saved value is unscaled, and sigma is applied on
// return.
double PolarNormalDeviates::next() {
    if (haveSaved_) {
        haveSaved_ = false;
        return saved_ * sigma_;
    }
    double u, v, s;
    do {
        u = uniform();
        v = uniform();
        // Points outside the unit circle are drawn again, and so is s = 0, for which the logarithm
        // and the division below have no finite value.
        s = u * u + v * v;
    } while (s >= 1.0 || s == 0.0);
    const double m = std::sqrt(-2.0 * std::log(s) / s);
    saved_ = v * m;
    haveSaved_ = true;
    return u * m * sigma_;
}

// Starts as single camera; processFrame() changes the kind and fills in the second view for a
// stereo pair. The inverse is computed once here, so changing pose afterwards would leave
// inversePose stale.
ReferencePointTriangulator::FrameData::FrameData(const GrayCameraImage& cameraImage,
                                                 const Affine3x4& cameraToWorld, const GrayCameraImage& label)
    : kind(2),
      image(cameraImage),
      labelImage(label),
      pose(cameraToWorld),
      inversePose(cameraToWorld.inverse()) {}

std::int64_t ReferencePointTriangulator::FrameData::timeMs() const {
    // processFrame takes only frames whose time is usable.
    return frameTimeMs(image).value_or(0);
}

ReferencePointTriangulator::GlobalHeightHistogram::GlobalHeightHistogram(float minHeight, float maxHeight,
                                                                         float stepSize)
    : max(maxHeight), min(minHeight), step(stepSize) {
    // Rounding up covers the whole range: -0.5 to 1.5 in steps of 0.3 gives 6.67 and so 7 bins,
    // the last reaching past the maximum. A NaN count fails both comparisons below.
    const float count = std::ceil((maxHeight - minHeight) / stepSize);
    // A range that gives no whole positive count under 2^24 bins has no bins at all.
    if (count > 0.0f && count < 16777216.0f) bins.resize(static_cast<std::size_t>(count), GlobalHeightBin(8));
}

// Keeps one estimate per key in a bin, the one with the smallest variance; on a tie the held one
// stays and the bin counts as unchanged. The row must lie in 0 to count() - 1.
bool ReferencePointTriangulator::GlobalHeightHistogram::offer(int row, const ReferencePointKey& key, float x,
                                                              float z, float height, float variance) {
    GlobalHeightBin& bin = bins[static_cast<std::size_t>(row)];
    auto found = bin.find(key);
    if (found == bin.end()) {
        bin.emplace(key, ReferencePointEstimate{key, x, z, height, variance});
        return true;
    }
    if (found->second.variance > variance) {
        found->second = ReferencePointEstimate{key, x, z, height, variance};
        return true;
    }
    return false;
}

// Every point starts out valid with zero steps and unknown positions.
ReferencePointTriangulator::SearchSegments::SearchSegments(std::size_t count)
    : referencePixel(count, {unknownFloat(), unknownFloat()}),
      start(count, {unknownFloat(), unknownFloat()}),
      direction(count, {unknownFloat(), unknownFloat()}),
      steps(count, 0),
      valid(count, true) {}

ReferencePointTriangulator::ReferencePointTriangulator(const PatchTrackingPlaneDetectorSettings& modeSettings)
    : settings(modeSettings) {
    patchDistance = patchDistanceFor(settings.patchComparison, 3);
}

void computeScaledSobelPlanes(const GrayCameraImage& image, FloatImage& gradientX, FloatImage& gradientY) {
    // The 3 x 3 Sobel of computeSobelGradients (border pixels 0), written straight into the float
    // planes: one pass instead of an int16 image and a conversion.
    gradientX.allocate(image.width, image.height);
    gradientY.allocate(image.width, image.height);
    const std::int32_t w = image.width, h = image.height;
    for (std::int32_t y = 0; y < h; ++y) {
        float* gx = gradientX.row(y);
        float* gy = gradientY.row(y);
        // Also catches widths below 3, where no pixel has both horizontal neighbours, before gx[w
        // - 1] is written.
        if (y == 0 || y + 1 >= h || w < 3) {
            std::fill_n(gx, w, 0.0f);
            std::fill_n(gy, w, 0.0f);
            continue;
        }
        const std::uint8_t* above = image.row(y - 1);
        const std::uint8_t* here = image.row(y);
        const std::uint8_t* below = image.row(y + 1);
        gx[0] = gy[0] = gx[w - 1] = gy[w - 1] = 0.0f;
        for (std::int32_t x = 1; x + 1 < w; ++x) {
            const int sx =
                above[x + 1] + 2 * here[x + 1] + below[x + 1] - above[x - 1] - 2 * here[x - 1] - below[x - 1];
            const int sy =
                below[x - 1] + 2 * below[x] + below[x + 1] - above[x - 1] - 2 * above[x] - above[x + 1];
            // One eighth turns the Sobel sum into brightness change per pixel: a ramp rising by 10
            // per pixel sums to 80 and gives 10.
            gx[x] = static_cast<float>(sx) * 0.125f;
            gy[x] = static_cast<float>(sy) * 0.125f;
        }
    }
}

// Copies the current frame, so the keyframe outlives it. Settings with an unknown sample selection
// yield a keyframe without points.
std::int64_t ReferencePointTriangulator::addReferenceKeyframe() {
    auto keyframe = std::make_shared<ReferenceKeyframe>(*currentFrame);
    switch (settings.sampleSelection) {
        case kFixedGrid:
            selectGridSamples(*keyframe, settings.sampleCount);
            break;
        case kImageGradient:
            selectGradientSamples(*keyframe, settings.sampleCount);
            break;
        case kSemanticMask:
            // Without a mask this falls back to plain gradient sampling instead of finding
            // nothing.
            if (keyframe->labelImage.pixels.data != nullptr)
                selectMaskedGradientSamples(*keyframe, settings.sampleCount);
            else
                selectGradientSamples(*keyframe, settings.sampleCount);
            break;
        default:
            break;
    }
    // Read before the keyframe is moved into the map. If the key is already present, emplace()
    // keeps the old keyframe and latestReference points to that one.
    const std::int64_t key = keyframe->timeMs();
    latestReference = references.emplace(key, std::move(keyframe)).first;
    return key;
}

// Expects freshly selected points, since the patch vectors are appended to, and an existing global
// histogram.
void ReferencePointTriangulator::initReferencePointPatches(ReferenceKeyframe& keyframe) const {
    const int size = settings.patchSize;
    // The patch starts this far left of and above the point. Size 5 covers -2 to +2; an even size
    // 4 covers -2 to +1.
    const int half = static_cast<int>(static_cast<float>(size) * 0.5f);
    const std::size_t total = size > 0 ? static_cast<std::size_t>(size) * static_cast<std::size_t>(size) : 0;
    for (ReferencePoint& point : keyframe.points) {
        point.patchOffsets.reserve(total);
        point.patchValues.reserve(total);
        for (int i = 0; i < size; ++i)
            for (int j = 0; j < size; ++j) {
                const std::array<float, 2> position = {
                    point.pixel[0] - static_cast<float>(half) + static_cast<float>(j),
                    point.pixel[1] - static_cast<float>(half) + static_cast<float>(i)};
                point.patchOffsets.push_back(position);
                // Points sit at pixel centres, so truncation picks the pixel itself: 96.5 - 2 =
                // 94.5 reads column 94. The reads stay inside the image because fitsSampleLayout()
                // accepted it.
                point.patchValues.push_back(static_cast<float>(
                    keyframe.image.row(static_cast<int>(position[1]))[static_cast<int>(position[0])]));
            }
        auto histogram = std::make_shared<PointHeightHistogram>();
        histogram->referenceTimeMs = keyframe.timeMs();
        histogram->min = globalHistogram->min;
        histogram->max = globalHistogram->max;
        histogram->step = globalHistogram->step;
        // Same range, step and bin count as the global histogram, so a bin index means the same
        // height in both.
        histogram->bins.resize(globalHistogram->bins.size());
        point.histogram = std::move(histogram);
    }
}

void ReferencePointTriangulator::selectGridSamples(ReferenceKeyframe& keyframe, int count) const {
    keyframe.points.clear();
    // Half a pixel is added to reach a pixel centre: a width of 640 gives 320.5.
    const double cx = static_cast<double>(keyframe.image.width / 2) + 0.5;
    const double cy = static_cast<double>(keyframe.image.height / 2) + 0.5;
    for (const auto& sample : fixedSampleGrid(count, cx, cy)) {
        ReferencePoint point;
        point.pixel = {static_cast<float>(sample[0]), static_cast<float>(sample[1])};
        keyframe.points.push_back(std::move(point));
    }
    initReferencePointPatches(keyframe);
}

namespace {

struct GradientCells {
    float w, h, x0, y0;
};

// Divides the middle 70 percent of each image dimension into five cells. For 640 x 480 a cell is
// 89.6 x 67.2 and the first corner is (96.5, 72.5).
GradientCells gradientCells(const GrayCameraImage& image) {
    GradientCells c;
    c.w = static_cast<float>(image.width) * 0.7f * 0.2f;
    c.h = static_cast<float>(image.height) * 0.7f * 0.2f;
    c.x0 = static_cast<float>(image.width / 2) + 0.5f - 2.5f * c.w;
    c.y0 = static_cast<float>(image.height / 2) + 0.5f - 2.5f * c.h;
    return c;
}

// The strongest Sobel response of every cell, first in row-major order on ties; with a mask only
// where it is non-zero (outside the mask counts as zero).
void strongestGradientSamples(ReferencePointTriangulator::ReferenceKeyframe& keyframe,
                              const GrayCameraImage* mask) {
    GradientImage gradients;
    computeSobelGradients(keyframe.image, gradients);
    const GradientCells c = gradientCells(keyframe.image);
    for (int r = 0; r < kGradientCells; ++r)
        for (int k = 0; k < kGradientCells; ++k) {
            const float top = c.y0 + static_cast<float>(r) * c.h;
            const float left = c.x0 + static_cast<float>(k) * c.w;
            // Below any possible response, so even a flat cell yields its first pixel.
            float best = -std::numeric_limits<float>::max();
            int bestI = -1, bestJ = -1;
            // Truncating the start lets neighbouring cells share a boundary row: with height 480,
            // the first cell covers rows 72 to 139 and the second starts at 139.7, also row 139.
            for (int i = static_cast<int>(top); static_cast<float>(i) < top + c.h; ++i)
                for (int j = static_cast<int>(left); static_cast<float>(j) < left + c.w; ++j) {
                    if (mask != nullptr && (i >= mask->height || j >= mask->width || mask->row(i)[j] == 0))
                        continue;
                    const SobelGradient g = gradients.row(i)[j];
                    // The squared magnitude orders pixels as the magnitude would, without a root.
                    const std::int32_t m = std::int32_t(g.gx) * g.gx + std::int32_t(g.gy) * g.gy;
                    if (static_cast<float>(m) > best) {
                        best = static_cast<float>(m);
                        bestI = i;
                        bestJ = j;
                    }
                }
            // Reached only when the mask excludes the whole cell. Such a cell adds no point, so a
            // point's number does not always identify its cell.
            if (bestI < 0) continue;
            ReferencePointTriangulator::ReferencePoint point;
            point.pixel = {static_cast<float>(bestJ) + 0.5f, static_cast<float>(bestI) + 0.5f};
            keyframe.points.push_back(std::move(point));
        }
}

}  // namespace

void ReferencePointTriangulator::selectGradientSamples(ReferenceKeyframe& keyframe, int count) const {
    keyframe.points.clear();
    // The layout is fixed at 25 cells; with another count the keyframe gets no points.
    if (count == kGradientCells * kGradientCells) strongestGradientSamples(keyframe, nullptr);
    showSamplingOverlay(keyframe);
    initReferencePointPatches(keyframe);
}

void ReferencePointTriangulator::selectMaskedGradientSamples(ReferenceKeyframe& keyframe, int count) const {
    keyframe.points.clear();
    // The same fixed count applies here, and masked cells can reduce the result below 25.
    if (count == kGradientCells * kGradientCells) strongestGradientSamples(keyframe, &keyframe.labelImage);
    showSamplingOverlay(keyframe);
    initReferencePointPatches(keyframe);
}

bool ReferencePointTriangulator::fitsSampleLayout(const GrayCameraImage& image) const {
    const float half = static_cast<float>(static_cast<int>(static_cast<float>(settings.patchSize) * 0.5f));
    // Bilinear reads of a warped patch need one pixel beyond the patch.
    const float margin = half + 1.0f;
    const float width = static_cast<float>(image.width);
    const float height = static_cast<float>(image.height);
    // Rejects empty images and negative patch sizes before the layout is tested.
    if (image.width <= 0 || image.height <= 0 || settings.patchSize < 0) return false;
    if (settings.sampleSelection == kFixedGrid) {
        const float cx = static_cast<float>(image.width / 2) + 0.5f;
        const float cy = static_cast<float>(image.height / 2) + 0.5f;
        // The grid is taken to reach 120 pixels sideways and 80 up and down from the centre. Patch
        // size 5 gives a margin of 3, so the smallest accepted image is 247 x 167.
        return cx - 120.0f - margin >= 0.0f && cx + 120.0f + margin <= width && cy - 80.0f - margin >= 0.0f &&
               cy + 80.0f + margin <= height;
    }
    // Other selection modes are checked against the outline of the gradient cells.
    const GradientCells c = gradientCells(image);
    return c.x0 - margin >= 0.0f && c.x0 + 5.0f * c.w + margin <= width && c.y0 - margin >= 0.0f &&
           c.y0 + 5.0f * c.h + margin <= height;
}

}  // namespace kv
