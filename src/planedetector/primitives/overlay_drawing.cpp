/*
 * Draws circles, lines, rectangles and text straight into the caller's pixels through OpenCV. Each
 * function first checks its coordinates, then wraps the image in a cv::Mat header that shares the
 * memory, and then hands integer points to OpenCV, which clips to the image. Unusable coordinates
 * or an empty image mean that nothing is drawn.
 */
#include "planedetector/primitives/overlay_drawing.h"

#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace kv {

namespace {

constexpr float kIntLimit = 2147483648.0f;

// NaN and infinity fail these comparisons too. The bound is 2^31, and the next float below it
// still fits an int, so the later conversions cannot overflow.
bool usable(const Pixel2f& p) {
    return std::fabs(p[0]) < kIntLimit && std::fabs(p[1]) < kIntLimit;
}

// The image's pixels, not copied.
bool headerOver(RgbaCameraImage& image, cv::Mat& mat) {
    if (image.width <= 0 || image.height <= 0 || image.pixels.data == nullptr) return false;
    // The stride is passed as the row step, so rows may carry padding bytes at their end.
    mat = cv::Mat(image.height, image.width, CV_8UC4, image.pixels.data, static_cast<size_t>(image.stride));
    return true;
}

cv::Scalar scalarOf(const Colour3& colour) {
    return cv::Scalar(colour[0], colour[1], colour[2], 255);
}

cv::Point rounded(const Pixel2f& p) {
    return cv::Point(cvRound(p[0]), cvRound(p[1]));
}

}  // namespace

void drawCircle(RgbaCameraImage& image, const Pixel2f& centre, int radius, const Colour3& colour,
                int thickness) {
    cv::Mat mat;
    if (!usable(centre) || !headerOver(image, mat)) return;
    cv::circle(mat, rounded(centre), radius, scalarOf(colour), thickness, cv::LINE_8);
}

void drawLine(RgbaCameraImage& image, const Pixel2f& p1, const Pixel2f& p2, const Colour3& colour,
              int thickness, bool endDot) {
    const float w = static_cast<float>(image.width);
    const float h = static_cast<float>(image.height);
    // Only lines wholly beyond one edge stop here; one that passes a corner outside goes on to be
    // clipped.
    if ((p1[1] < 0 && p2[1] < 0) || (p1[0] < 0 && p2[0] < 0) || (p1[0] > w && p2[0] > w) ||
        (p1[1] > h && p2[1] > h))
        return;
    cv::Mat mat;
    if (!usable(p1) || !usable(p2) || !headerOver(image, mat)) return;
    cv::line(mat, rounded(p1), rounded(p2), scalarOf(colour), thickness, cv::LINE_4);
    // Painted after the line so that the dot covers its end.
    if (endDot) cv::circle(mat, rounded(p1), 3, scalarOf(colour), -1, cv::LINE_8);
}

void drawRectangle(RgbaCameraImage& image, const Pixel2f& p1, const Pixel2f& p2, const Colour3& colour,
                   int thickness) {
    cv::Mat mat;
    if (!usable(p1) || !usable(p2) || !headerOver(image, mat)) return;
    // The casts cut toward zero: 10.7 becomes 10, where rounded would give 11.
    cv::rectangle(mat, cv::Point(static_cast<int>(p1[0]), static_cast<int>(p1[1])),
                  cv::Point(static_cast<int>(p2[0]), static_cast<int>(p2[1])), scalarOf(colour), thickness,
                  cv::LINE_8);
}

void drawText(RgbaCameraImage& image, const std::string& text, const Pixel2f& origin, const Colour3& colour,
              double scale, int thickness) {
    cv::Mat mat;
    if (!usable(origin) || !headerOver(image, mat)) return;
    cv::putText(mat, text, rounded(origin), cv::FONT_HERSHEY_SIMPLEX, scale, scalarOf(colour), thickness,
                cv::LINE_8);
}

}  // namespace kv
