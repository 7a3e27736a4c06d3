/*
 * Checks the 2x reductions of 8-bit luma, interleaved chroma, float and 16-bit images against
 * worked values, a local formula or OpenCV. Apart from the small hand-made blocks, each test fills
 * a source with random pixels, builds the reference, runs the function with strides in bytes and
 * compares exactly, without a tolerance. The target width doubles as the random seed, so a width
 * that fails does so again with the same pixels.
 */
#include "sensor/image_downsampling.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>

namespace kv {
namespace {

// Target sizes that cover whole vector blocks, the per-pixel remainder and both together.
const int kTargetWidths[] = {1, 3, 8, 15, 16, 17, 31, 40, 640};

// Source in an exactly sized buffer (reads past its last row are caught by AddressSanitizer).
cv::Mat exactSource(int rows, int cols, int type, uint64_t seed) {
    cv::Mat m(rows, cols, type);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

TEST(DownsampleLuma2x, WorkedBlocks) {
    // Read with a stride of 2, each array is one 2 x 2 block. The sums are 10 and 1019, and their
    // quarters 2.5 and 254.75; rounding to nearest would give 3 and 255, so 2 and 254 show that
    // the fraction is dropped.
    const uint8_t a[4] = {1, 2, 3, 4}, b[4] = {255, 255, 255, 254};
    uint8_t out = 0;
    downsampleLuma2x(a, 2, &out, 1, 1, 1);
    EXPECT_EQ(out, 2);
    downsampleLuma2x(b, 2, &out, 1, 1, 1);
    EXPECT_EQ(out, 254);
}

// The exact mean of a 2 x 2 block is what OpenCV's area resize of a float image gives; its
// floor is the truncated 8-bit halving.
TEST(DownsampleLuma2x, EqualsFloorOfOpenCvAreaMean) {
    for (int tw : kTargetWidths) {
        SCOPED_TRACE(tw);
        const int th = 5;
        cv::Mat src = exactSource(2 * th, 2 * tw + 3, CV_8U, tw);  // an extra odd column is never read
        cv::Mat srcF, ref;
        src.convertTo(srcF, CV_32F);
        // The crop leaves out the three spare columns to keep the scale at exactly 2; otherwise
        // the area filter would mix neighbouring blocks. Quarters of sums up to 1020 are exact in
        // float, so the floor taken below is exact too.
        cv::resize(srcF(cv::Rect(0, 0, 2 * tw, 2 * th)), ref, cv::Size(tw, th), 0, 0, cv::INTER_AREA);
        cv::Mat out(th, tw + 4, CV_8U, cv::Scalar(0xA5));
        downsampleLuma2x(src.data, src.step, out.data, out.step, tw, th);
        for (int y = 0; y < th; ++y) {
            for (int x = 0; x < tw; ++x)
                ASSERT_EQ(out.at<uint8_t>(y, x), std::floor(ref.at<float>(y, x))) << x;
            for (int x = tw; x < tw + 4; ++x) ASSERT_EQ(out.at<uint8_t>(y, x), 0xA5);
        }
    }
}

TEST(DownsampleChroma2x, EqualsFloorOfOpenCvAreaMeanPerChannel) {
    for (int tw : kTargetWidths) {
        const int pairs = tw;  // target pairs; the target luma width is twice that
        SCOPED_TRACE(pairs);
        const int rows = 3;
        cv::Mat src = exactSource(2 * rows, 2 * pairs, CV_8UC2, pairs);
        cv::Mat srcF, ref;
        src.convertTo(srcF, CV_32FC2);
        cv::resize(srcF, ref, cv::Size(pairs, rows), 0, 0, cv::INTER_AREA);
        cv::Mat out(rows, pairs + 2, CV_8UC2, cv::Scalar(0xA5, 0xA5));
        // Both sizes are odd on purpose and must be halved downwards: for 3 pairs the width is 7,
        // which still means 3 pairs. Rounding up would touch the guard pairs and read a row the
        // source does not have.
        downsampleChroma2x(src.data, src.step, out.data, out.step, 2 * pairs + 1, 2 * rows + 1);
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < pairs; ++x)
                for (int c = 0; c < 2; ++c)
                    ASSERT_EQ(out.at<cv::Vec2b>(y, x)[c], std::floor(ref.at<cv::Vec2f>(y, x)[c]))
                        << x << "," << c;
            for (int x = pairs; x < pairs + 2; ++x) ASSERT_EQ(out.at<cv::Vec2b>(y, x), cv::Vec2b(0xA5, 0xA5));
        }
    }
}

TEST(DownsampleFloat2x, MeanInTheGivenOrderAndNaNPropagates) {
    for (int tw : kTargetWidths) {
        SCOPED_TRACE(tw);
        const int th = 3;
        cv::Mat src(2 * th + 1, 2 * tw + 1, CV_32F);
        cv::RNG(tw).fill(src, cv::RNG::UNIFORM, -1000.0, 1000.0);
        src.at<float>(1, 2 * (tw - 1) + 1) = std::numeric_limits<float>::quiet_NaN();
        cv::Mat out(th, tw, CV_32F);
        downsampleFloat2x(src.ptr<float>(), src.step, out.ptr<float>(), out.step, tw, th);
        for (int y = 0; y < th; ++y)
            for (int x = 0; x < tw; ++x) {
                // Float addition is not associative, so the exact comparison holds only for this
                // order: upper right, upper left, lower left, lower right.
                const float want = (((src.at<float>(2 * y, 2 * x + 1) + src.at<float>(2 * y, 2 * x)) +
                                     src.at<float>(2 * y + 1, 2 * x)) +
                                    src.at<float>(2 * y + 1, 2 * x + 1)) *
                                   0.25f;
                // NaN never equals itself, so the block holding it needs its own check.
                if (y == 0 && x == tw - 1) {
                    EXPECT_TRUE(std::isnan(out.at<float>(y, x)));
                } else {
                    ASSERT_EQ(out.at<float>(y, x), want) << x;
                }
            }
    }
}

TEST(Decimate16, MatchesOpenCvNearestNeighbour) {
    // The strides are bytes: 8 is a row of four 16-bit values, so this is a 4 x 4 image. The upper
    // left value of each 2 x 2 block survives, at indices 0, 2, 8 and 10.
    const uint16_t small[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    uint16_t out[4] = {};
    decimate16(small, 8, out, 4, 2, 2);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 2);
    EXPECT_EQ(out[2], 8);
    EXPECT_EQ(out[3], 10);

    for (int tw : kTargetWidths) {
        SCOPED_TRACE(tw);
        const int th = 4;
        cv::Mat src(2 * th, 2 * tw, CV_16U);
        cv::RNG(tw).fill(src, cv::RNG::UNIFORM, 0, 65536);
        cv::Mat ref, mine(th, tw, CV_16U);
        cv::resize(src, ref, cv::Size(tw, th), 0, 0, cv::INTER_NEAREST);
        decimate16(src.ptr<uint16_t>(), src.step, mine.ptr<uint16_t>(), mine.step, tw, th);
        EXPECT_EQ(cv::norm(ref, mine, cv::NORM_INF), 0);
    }
}

}  // namespace
}  // namespace kv
