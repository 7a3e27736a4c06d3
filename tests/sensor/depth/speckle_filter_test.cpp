/*
 * Checks two speckle filters on packed disparity: the exact one against cv::filterSpeckles, and
 * the fast one against the exact one. Both work in place, link neighbouring pixels whose values
 * differ by no more than a limit, and overwrite regions of up to maxSize pixels with the invalid
 * value. The fast filter leaves the outermost pixels alone, so its reference is the exact filter
 * run on the image without its border. One scratch buffer serves several calls, so leftovers from
 * one run must not affect the next.
 */
#include "sensor/depth/speckle_filter.h"

#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>
#include <random>

#include "sensor/frames/disparity_frame_header.h"

namespace kv {
namespace {

// Blocks of similar disparity with noise, small islands and invalid samples: valid samples stay
// in 0x200..0x7000, so they never come within reach of 0xFFF0 as 16-bit differences.
cv::Mat speckledDisparity(int w, int h, unsigned seed) {
    std::mt19937 rng(seed);
    cv::Mat m(h, w, CV_16U);
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j) {
            const int block = ((i / 9) * 7 + (j / 13) * 3) % 11;
            // Noise stays below 100, within the limit of 128 used by the tests, so a block holds
            // together. Adjacent blocks differ by at least 0x300 before noise and never join.
            int v = 0x800 + block * 0x300 + static_cast<int>(rng() % 100);
            const unsigned r = rng() % 100;
            if (r < 6) v = 0x4000 + static_cast<int>(rng() % 0x2000);
            if (r >= 96) v = kInvalidDisparity;
            m.at<std::uint16_t>(i, j) = static_cast<std::uint16_t>(v);
        }
    return m;
}

TEST(SpeckleFilter, EqualsOpenCVOnSigned16BitDisparity) {
    for (const int maxSize : {1, 4, 30, 200}) {
        cv::Mat ours = speckledDisparity(97, 61, 1 + maxSize);
        cv::Mat signedCopy;
        ours.convertTo(signedCopy, CV_16S);
        // convertTo saturates, turning 0xFFF0 into 32767. This pass rewrites each pixel with its
        // bits unchanged, so 0xFFF0 becomes -16, the value OpenCV is told to treat as invalid.
        ours.forEach<std::uint16_t>([&](std::uint16_t& v, const int* p) {
            signedCopy.at<short>(p[0], p[1]) = static_cast<short>(v);
        });
        ByteBuffer scratch;
        // step1() gives the row step in elements, as the filter's pointer counts them, not in
        // bytes.
        filterSpecklesDisparity16(ours.ptr<std::uint16_t>(), ours.cols, ours.rows, ours.step1(), maxSize, 128,
                                  scratch);
        cv::filterSpeckles(signedCopy, -16, maxSize, 128);
        for (int i = 0; i < ours.rows; ++i)
            for (int j = 0; j < ours.cols; ++j)
                ASSERT_EQ(static_cast<short>(ours.at<std::uint16_t>(i, j)), signedCopy.at<short>(i, j))
                    << "maxSize " << maxSize << " at " << i << "," << j;
    }
}

TEST(SpeckleFilter, FastFilterAgreesOnInnerPixelsAndKeepsTheBorder) {
    for (const int maxSize : {2, 25, 300}) {
        const cv::Mat original = speckledDisparity(83, 45, 40 + maxSize);
        cv::Mat fast = original.clone();
        // The clone keeps the filter from writing into original, which still supplies the expected
        // border values.
        cv::Mat inner = original(cv::Rect(1, 1, original.cols - 2, original.rows - 2)).clone();
        ByteBuffer scratch;
        filterSpecklesDisparity16Fast(fast.ptr<std::uint16_t>(), fast.cols, fast.rows, fast.step1(), maxSize,
                                      128, scratch);
        filterSpecklesDisparity16(inner.ptr<std::uint16_t>(), inner.cols, inner.rows, inner.step1(), maxSize,
                                  128, scratch);
        for (int i = 0; i < original.rows; ++i)
            for (int j = 0; j < original.cols; ++j) {
                const bool border = i == 0 || j == 0 || i + 1 == original.rows || j + 1 == original.cols;
                // The cropped image starts at (1, 1), so its indices are one lower in both
                // directions.
                const std::uint16_t expected =
                    border ? original.at<std::uint16_t>(i, j) : inner.at<std::uint16_t>(i - 1, j - 1);
                ASSERT_EQ(fast.at<std::uint16_t>(i, j), expected)
                    << "maxSize " << maxSize << " at " << i << "," << j;
            }
    }
}

TEST(SpeckleFilter, FastFilterKeepsItsVerdictsPastTheSixteenBitLabelRange) {
    // A chequerboard of unlinked values gives every inner pixel a region of its own: far more
    // regions than 16-bit labels can tell apart. With maxSize 0 nothing is a speckle.
    const int w = 402, h = 202;
    std::vector<std::uint16_t> samples(w * h);
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j) samples[i * w + j] = ((i + j) % 2) ? 0x1000 : 0x3000;
    auto kept = samples;
    ByteBuffer scratch;
    filterSpecklesDisparity16Fast(kept.data(), w, h, w, 0, 128, scratch);
    EXPECT_EQ(kept, samples);
    // A large smooth region after 70,000 single-pixel speckles keeps its pixels.
    auto mixed = samples;
    // Inner rows 1 to 176 hold 70,400 speckles ahead of this region. A label wrapped to 16 bits
    // would coincide with a speckle's, and the two could share a verdict.
    for (int i = 177; i < h; ++i)
        for (int j = 0; j < w; ++j) mixed[i * w + j] = 0x2000;
    filterSpecklesDisparity16Fast(mixed.data(), w, h, w, 1, 128, scratch);
    EXPECT_EQ(mixed[(h - 2) * w + w / 2], 0x2000);
    EXPECT_EQ(mixed[5 * w + 5], kInvalidDisparity);
}

TEST(SpeckleFilter, IsolatedPixelBecomesInvalid) {
    std::vector<std::uint16_t> samples(25, 0x1000);
    samples[12] = 0x2000;
    ByteBuffer scratch;
    auto exact = samples, fast = samples;
    // Index 12 is the centre of the 5x5 image. Its region has one pixel, equal to maxSize, so the
    // size limit is inclusive.
    filterSpecklesDisparity16(exact.data(), 5, 5, 5, 1, 128, scratch);
    filterSpecklesDisparity16Fast(fast.data(), 5, 5, 5, 1, 128, scratch);
    EXPECT_EQ(exact[12], kInvalidDisparity);
    EXPECT_EQ(fast[12], kInvalidDisparity);
    EXPECT_EQ(exact[11], 0x1000);
}

}  // namespace
}  // namespace kv
