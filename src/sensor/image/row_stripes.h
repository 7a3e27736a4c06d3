#pragma once

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <cstdint>

namespace kv {

// Runs body(firstRow, endRow) over [0, rows) in stripes on OpenCV's thread pool when the image
// is large enough to gain from it, and on the calling thread otherwise. pixelsPerRow measures a
// row's work in bytes of a plain table walk: passes that do more per pixel count each pixel as
// several, so that costly rows are shared out from smaller images and in narrower stripes.
// Stripe boundaries are multiples of rowAlign, so row pairs stay together. Rows are independent
// in every caller, so the result does not depend on the split.
template <typename Body>
void forEachRowStripe(int rows, int64_t pixelsPerRow, int rowAlign, const Body& body) {
    constexpr int64_t kPixelsPerStripe = int64_t(1) << 16;
    constexpr int64_t kMinParallelPixels = int64_t(1) << 18;
    if (rows <= 0) return;
    const int64_t pixels = rows * std::max<int64_t>(pixelsPerRow, 1);
    const int groups = (rows + rowAlign - 1) / rowAlign;
    const int stripes = static_cast<int>(std::min<int64_t>(groups, pixels / kPixelsPerStripe));
    if (pixels < kMinParallelPixels || stripes < 2) {
        body(0, rows);
        return;
    }
    cv::parallel_for_(cv::Range(0, stripes), [&](const cv::Range& r) {
        const int first = static_cast<int>(int64_t(groups) * r.start / stripes) * rowAlign;
        const int end = std::min(rows, static_cast<int>(int64_t(groups) * r.end / stripes) * rowAlign);
        if (first < end) body(first, end);
    });
}

}  // namespace kv
