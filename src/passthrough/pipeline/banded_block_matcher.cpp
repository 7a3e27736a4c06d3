#include "passthrough/pipeline/banded_block_matcher.h"

#include <algorithm>

#include <opencv2/core/utility.hpp>

namespace norvik {

namespace {

// Rows below which a band costs more in its margins than it saves.
constexpr int kMinKeptRowsPerMargin = 2;

void copySettings(const cv::StereoBM& from, cv::StereoBM& to) {
    to.setMinDisparity(from.getMinDisparity());
    to.setNumDisparities(from.getNumDisparities());
    to.setBlockSize(from.getBlockSize());
    to.setSpeckleWindowSize(from.getSpeckleWindowSize());
    to.setSpeckleRange(from.getSpeckleRange());
    to.setDisp12MaxDiff(from.getDisp12MaxDiff());
    to.setPreFilterType(from.getPreFilterType());
    to.setPreFilterSize(from.getPreFilterSize());
    to.setPreFilterCap(from.getPreFilterCap());
    to.setTextureThreshold(from.getTextureThreshold());
    to.setUniquenessRatio(from.getUniquenessRatio());
    to.setSmallerBlockSize(from.getSmallerBlockSize());
    to.setROI1(from.getROI1());
    to.setROI2(from.getROI2());
}

}  // namespace

void BandedBlockMatcher::compute(cv::StereoBM& matcher, const cv::Mat& left, const cv::Mat& right,
                                 cv::Mat& disparity) {
    // A pixel's disparity depends on the prefiltered rows of its block, and a prefiltered row on
    // the rows next to it; rows nearer than that to a band's cut see the cut as the image's edge.
    const int reach =
        matcher.getPreFilterType() == cv::StereoBM::PREFILTER_XSOBEL ? 1 : matcher.getPreFilterSize() / 2;
    const int margin = matcher.getBlockSize() / 2 + reach + 1;
    const int rows = left.rows;
    // Speckle filtering looks at whole regions, and the valid rectangles at the whole image. The
    // left-right check compares matching costs that OpenCV leaves unwritten for some pixels, so
    // its result depends on what the matcher's buffers held before: only the matcher's own run
    // gives its bits, unless the allowed difference exceeds any two disparities' difference.
    const int disp12MaxDiff = matcher.getDisp12MaxDiff();
    const bool local = (matcher.getSpeckleWindowSize() <= 0 || matcher.getSpeckleRange() < 0) &&
                       matcher.getROI1().area() == 0 && matcher.getROI2().area() == 0 &&
                       (disp12MaxDiff < 0 || disp12MaxDiff / 16 >= matcher.getNumDisparities());
    const int bands =
        local && left.size() == right.size() && left.type() == CV_8UC1 && right.type() == CV_8UC1
            ? std::min(cv::getNumThreads(), (rows + 2 * margin) / ((kMinKeptRowsPerMargin + 2) * margin))
            : 1;
    if (bands < 2) {
        matcher.compute(left, right, disparity);
        return;
    }
    while (static_cast<int>(matchers_.size()) < bands) matchers_.push_back(cv::StereoBM::create());
    outputs_.resize(static_cast<std::size_t>(bands));
    disparity.create(left.size(), CV_16SC1);
    // Every band matches the same number of rows: the inner ones keep fewer, having margins on
    // both sides.
    const int matched = (rows + 2 * margin * (bands - 1) + bands - 1) / bands;
    std::vector<int> firstKept(static_cast<std::size_t>(bands) + 1);
    for (int b = 0; b < bands; ++b)
        firstKept[static_cast<std::size_t>(b)] =
            std::min(rows, b * (matched - 2 * margin) + (b > 0 ? margin : 0));
    firstKept[static_cast<std::size_t>(bands)] = rows;
    for (int b = 0; b < bands; ++b) copySettings(matcher, *matchers_[static_cast<std::size_t>(b)]);
    cv::parallel_for_(
        cv::Range(0, bands),
        [&](const cv::Range& range) {
            for (int b = range.start; b < range.end; ++b) {
                const std::size_t i = static_cast<std::size_t>(b);
                const int keep0 = firstKept[i], keep1 = firstKept[i + 1];
                if (keep0 >= keep1) continue;
                // The prefilter takes rows in pairs from the top and fills a last unpaired row
                // with a constant: a band that ends at the bottom must start on the parity of the
                // image's first row.
                const int row0 = std::max(0, keep0 - margin) & ~1, row1 = std::min(rows, keep1 + margin);
                cv::Mat& out = outputs_[i];
                // Where the settings leave no valid region, the matcher writes nothing and the
                // caller's disparity keeps its values.
                out.create(row1 - row0, left.cols, CV_16SC1);
                disparity.rowRange(keep0, keep1).copyTo(out.rowRange(keep0 - row0, keep1 - row0));
                matchers_[i]->compute(left.rowRange(row0, row1), right.rowRange(row0, row1), out);
                out.rowRange(keep0 - row0, keep1 - row0).copyTo(disparity.rowRange(keep0, keep1));
            }
        },
        bands);
}

}  // namespace norvik
