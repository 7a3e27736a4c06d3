/*
 * Draws the matcher's intermediate results as RGBA images and hands them to the shared
 * VisualLogger: dense matching costs, candidate matches beside the target image, the sampling area
 * and bar charts of a histogram. The two record types are set up from a reference keyframe, can be
 * filled while matching runs, and are displayed by their show() methods. Nothing here changes the
 * triangulator's state. Display depends on the logger's verbosity: level 1 for the two records,
 * level 2 for the sampling overlay and the bars.
 */
#include <algorithm>
#include <cinttypes>

#include "core/files/format_string.h"
#include "sensor/visual/visual_logger.h"
#include "planedetector/primitives/debug_colours.h"
#include "planedetector/primitives/overlay_drawing.h"
#include "planedetector/point_triangulator/reference_point_triangulator.h"
#include "sensor/image/image_files.h"

namespace kv {

namespace {

std::shared_ptr<RgbaCameraImage> blackImage(int width, int height) {
    auto image = std::make_shared<RgbaCameraImage>();
    image->allocate(width, height);
    // Writing through row() keeps this independent of the stride, and alpha 255 makes the black
    // opaque.
    for (int y = 0; y < height; ++y) std::fill_n(image->row(y), width, KVVector4<std::uint8_t>{0, 0, 0, 255});
    return image;
}

bool visualVerbosityAtLeast(int level) {
    return VisualLogger::instance().verbosity >= level;
}

}  // namespace

// Each sample gets ten columns and each global bin one row, so 25 samples over 80 bins give a 250
// x 80 image. A negative sample count is clamped to zero width. The global histogram is held by
// pointer and must outlive the record; the time is cut to its low 32 bits for the window title.
ReferencePointTriangulator::ReferenceHistogramImage::ReferenceHistogramImage(
    const ReferenceKeyframe& reference, const GlobalHeightHistogram& global, std::int32_t sampleCount,
    std::int32_t patchComparison)
    : scale(patchComparison == 2 ? 0.05f : 32.0f),
      referenceTime(static_cast<std::int32_t>(static_cast<std::uint32_t>(reference.timeMs()))),
      histogram(&global),
      image(blackImage(std::max(0, sampleCount) * 10, global.count())) {}

void ReferencePointTriangulator::ReferenceHistogramImage::show() const {
    if (visualVerbosityAtLeast(1))
        VisualLogger::instance().showRgbaImage(image,
                                               formatString("Reference Matching Costs [%d]", referenceTime));
}

// Keeps only the addresses of the keyframe and the frame, so both must outlive the record.
// Segments start as unknown values, which show() leaves undrawn, so a point whose segment was not
// filled in gets no line.
ReferencePointTriangulator::MatchDebugRecord::MatchDebugRecord(const ReferenceKeyframe& matched,
                                                               const FrameData& against)
    : reference(&matched),
      target(&against),
      start(matched.points.size(), {unknownFloat(), unknownFloat()}),
      direction(matched.points.size(), {unknownFloat(), unknownFloat()}),
      steps(matched.points.size(), 0.0f),
      candidates(matched.points.size()) {}

void ReferencePointTriangulator::MatchDebugRecord::show() const {
    const GrayCameraImage& left = reference->image;
    const GrayCameraImage& right = target->image;
    const int w = left.width, h = left.height;
    // Side by side at the reference's size; each image is read only within its own size.
    GrayCameraImage both;
    both.allocate(2 * w, h);
    // Clearing the whole buffer, stride padding included, leaves black whatever a smaller target
    // image does not cover.
    std::fill_n(both.pixels.data, static_cast<std::size_t>(both.stride) * static_cast<std::size_t>(h),
                std::uint8_t(0));
    for (int y = 0; y < h; ++y) {
        std::copy_n(left.row(y), w, both.row(y));
        if (y < right.height) std::copy_n(right.row(y), std::min(w, right.width), both.row(y) + w);
    }
    auto image = std::make_shared<RgbaCameraImage>();
    grayToRgbaImage(both, *image);
    const std::int64_t t = reference->timeMs();
    const float width = static_cast<float>(w);
    for (std::size_t j = 0; j < reference->points.size(); ++j) {
        // The circle, the search line and the candidate boxes of a point share this colour, which
        // ties the left half to the right half.
        const Colour3 colour = numberColour(t + static_cast<std::int64_t>(j) + 1);
        const Pixel2f pixel = {reference->points[j].pixel[0], reference->points[j].pixel[1]};
        drawCircle(*image, pixel, 3, colour, -1);
        drawText(*image, formatString("%d", static_cast<int>(j)), pixel, {255, 255, 255}, 0.5, 2);
        // In target coordinates; the shift into the right half comes only when drawing. Start
        // (100, 50), direction (1, 0) and 20 steps end at (120, 50), drawn from x = 740 to 760
        // when the reference is 640 wide.
        const Pixel2f end = {start[j][0] + steps[j] * direction[j][0],
                             start[j][1] + steps[j] * direction[j][1]};
        if (std::isfinite(start[j][0]) && std::isfinite(start[j][1]) && std::isfinite(direction[j][0]) &&
            std::isfinite(direction[j][1]) && std::isfinite(end[0]) && std::isfinite(end[1]))
            drawLine(*image, {width + start[j][0], start[j][1]}, {width + end[0], end[1]}, colour, 1, true);
        for (const HeightCandidate& candidate : candidates[j]) {
            const Matrix3f hom = homographyAtHeight(*reference, *target, candidate.height);
            // The matrix is column-major, so elements 0, 3 and 6 form its first row. Dividing by
            // qz turns the homogeneous result into a target pixel.
            const float qz = hom[2] * pixel[0] + hom[5] * pixel[1] + hom[8];
            const float qx = (hom[0] * pixel[0] + hom[3] * pixel[1] + hom[6]) / qz;
            const float qy = (hom[1] * pixel[0] + hom[4] * pixel[1] + hom[7]) / qz;
            drawRectangle(*image, {width + qx - 5, qy - 5}, {width + qx + 5, qy + 5}, colour, 1);
        }
    }
    drawText(*image, formatString("Frame %" PRId64, target->timeMs()),
             {2 * width - 180, static_cast<float>(h) - 20}, {255, 255, 255}, 0.5, 2);
    if (visualVerbosityAtLeast(1))
        VisualLogger::instance().showRgbaImage(
            image,
            formatString("Candidate matches [%d]", static_cast<std::int32_t>(static_cast<std::uint32_t>(t))));
}

void ReferencePointTriangulator::showSamplingOverlay(const ReferenceKeyframe& reference) const {
    if (!settings.showDebugDetails) return;
    auto image = std::make_shared<RgbaCameraImage>();
    grayToRgbaImage(reference.image, *image);
    // Must stay in step with gradientCells(), which places the cells that are really searched. For
    // a width of 640 a cell is 89.6 wide and the five span 96.5 to 544.5, the middle 70 percent.
    const float w = static_cast<float>(reference.image.width) * 0.7f * 0.2f;
    const float h = static_cast<float>(reference.image.height) * 0.7f * 0.2f;
    const float x0 = static_cast<float>(reference.image.width / 2) + 0.5f - 2.5f * w;
    const float y0 = static_cast<float>(reference.image.height / 2) + 0.5f - 2.5f * h;
    const Pixel2f corners[4] = {{x0, y0}, {x0 + 5 * w, y0}, {x0 + 5 * w, y0 + 5 * h}, {x0, y0 + 5 * h}};
    for (int i = 0; i < 4; ++i) drawLine(*image, corners[i], corners[(i + 1) % 4], {255, 0, 0}, 2, false);
    for (const ReferencePoint& point : reference.points)
        drawCircle(*image, {point.pixel[0], point.pixel[1]}, 5, {255, 255, 255}, -1);
    if (visualVerbosityAtLeast(2))
        VisualLogger::instance().showRgbaImage(
            image, formatString("Sampling Points Ref %" PRId64, reference.timeMs()));
}

void ReferencePointTriangulator::showHistogramBars(const std::vector<float>& values, float fullLength,
                                                   const std::vector<std::int32_t>& peaks,
                                                   const char* window) const {
    if (!visualVerbosityAtLeast(2)) return;
    const int n = static_cast<int>(values.size());
    auto image = blackImage(400, n);
    for (int i = 0; i < n; ++i) {
        const float v = values[static_cast<std::size_t>(i)];
        // Testing for a full bar first caps the length at 400. With fullLength 8, a value of 2
        // gives 100 pixels; a negative value gives none.
        const int length = v >= fullLength ? 400 : std::max(0, static_cast<int>(v / fullLength * 400.0f));
        std::fill_n(image->row(i), length, KVVector4<std::uint8_t>{160, 160, 160, 255});
    }
    for (std::int32_t peak : peaks) {
        const Colour3 c = colourRamp(static_cast<float>(peak), 0.0f, static_cast<float>(n));
        KVVector4<std::uint8_t>* row = image->row(peak);
        // Recolours the bar only, stopping at the first black pixel, so a peak row with an empty
        // bar stays black. The peak must be a valid index into values.
        for (int x = 0; x < 400 && (row[x].x != 0 || row[x].y != 0 || row[x].z != 0); ++x)
            row[x] = KVVector4<std::uint8_t>{c[0], c[1], c[2], 255};
    }
    VisualLogger::instance().showRgbaImage(image, window);
}

}  // namespace kv
