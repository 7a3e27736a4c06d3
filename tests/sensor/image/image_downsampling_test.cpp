/*
 * Compares the halving functions with a second source of truth: OpenCV's resize on seeded random
 * pixels, and hand-worked sums on small images. The first tests call the functions on raw buffers,
 * passing row steps in bytes and the size of the target rather than the source. The later ones go
 * through the image types, which also resize the target and adapt the camera data stored beside
 * the pixels. Spare columns, NaN values and preset markers are planted so that a read, write or
 * reset in the wrong place changes a checked result.
 */
#include "sensor/image/image_downsampling.h"
#include "sensor/image/ycbcr_image.h"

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
    // A newly created Mat has no gaps between its rows, so its step is simply the byte size of a
    // row.
    cv::Mat m(rows, cols, type);
    cv::RNG rng(seed);
    // The upper bound of a uniform fill is exclusive, so 256 is needed for 255 to occur.
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

// The mean is cut, not rounded: 1 + 2 + 3 + 4 = 10 gives 2.5 and then 2, and 3 * 255 + 254 = 1019
// gives 254.75 and then 254. The second block also shows that the sum must be held in more than 8
// bits.
TEST(DownsampleLuma2x, WorkedBlocks) {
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
        // The reference is computed in float because an 8-bit resize would round the mean and hide
        // the fraction that the floor has to drop.
        src.convertTo(srcF, CV_32F);
        // Cropping to 2 * tw columns keeps the scale at exactly 2; with the extra columns OpenCV
        // would average over fractional pixels.
        cv::resize(srcF(cv::Rect(0, 0, 2 * tw, 2 * th)), ref, cv::Size(tw, th), 0, 0, cv::INTER_AREA);
        // The last four columns are a guard: they must still hold 0xA5 afterwards, which shows
        // that a wide store did not run past the target width.
        cv::Mat out(th, tw + 4, CV_8U, cv::Scalar(0xA5));
        downsampleLuma2x(src.data, src.step, out.data, out.step, tw, th);
        // Exact comparison is sound here, since a sum of four bytes is at most 1020 and its
        // quarter is exact in float.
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
        // The size passed is that of the target luma, and it is odd on purpose. It must be halved
        // downwards: for 3 pairs, 7 / 2 = 3. Rounding up would write a fourth pair into the guard
        // and read beyond the source.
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

// Float addition is not associative, so the result depends on the order of the sum. Block and
// remainder code must add in the same order, or a pixel's value would change with the image width.
TEST(DownsampleFloat2x, MeanInTheGivenOrderAndNaNPropagates) {
    for (int tw : kTargetWidths) {
        SCOPED_TRACE(tw);
        const int th = 3;
        cv::Mat src(2 * th + 1, 2 * tw + 1, CV_32F);
        cv::RNG(tw).fill(src, cv::RNG::UNIFORM, -1000.0, 1000.0);
        // The NaN sits in the last source column that is used, in row 1, so it belongs to target
        // pixel (0, tw - 1) alone. For tw = 17 that is source column 33.
        src.at<float>(1, 2 * (tw - 1) + 1) = std::numeric_limits<float>::quiet_NaN();
        cv::Mat out(th, tw, CV_32F);
        downsampleFloat2x(src.ptr<float>(), src.step, out.ptr<float>(), out.step, tw, th);
        for (int y = 0; y < th; ++y)
            for (int x = 0; x < tw; ++x) {
                // The order is top right, top left, bottom left, bottom right; regrouping the
                // brackets can change the last bit and fail the exact comparison below.
                const float want = (((src.at<float>(2 * y, 2 * x + 1) + src.at<float>(2 * y, 2 * x)) +
                                     src.at<float>(2 * y + 1, 2 * x)) +
                                    src.at<float>(2 * y + 1, 2 * x + 1)) *
                                   0.25f;
                // NaN never equals itself, so this pixel needs its own check.
                if (y == 0 && x == tw - 1) {
                    EXPECT_TRUE(std::isnan(out.at<float>(y, x)));
                } else {
                    ASSERT_EQ(out.at<float>(y, x), want) << x;
                }
            }
    }
}

// Each target pixel is the top-left sample of its 2 x 2 block, with no averaging. In the 4 x 4
// example these are samples 0, 2, 8 and 10; the steps 8 and 4 are bytes, that is four and two
// 16-bit samples.
TEST(Decimate16, MatchesOpenCvNearestNeighbour) {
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
        // The infinity norm is the largest single difference, so zero means that the images are
        // identical.
        EXPECT_EQ(cv::norm(ref, mine, cv::NORM_INF), 0);
    }
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// Gives each position a predictable value: luma 10 * y + x, cb 4 * x and cr 100 + y. The sizes
// used here stay below 256 (16 x 16 ends at 165), so no value wraps.
void fillLuma(YCbCrImage& image, int w, int h) {
    image.resize(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) image.luma.row(y)[x] = static_cast<uint8_t>(10 * y + x);
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x)
            image.chroma.row(y)[x] = {static_cast<uint8_t>(4 * x), static_cast<uint8_t>(100 + y)};
}

TEST(YCbCrImageDownsample2x, HalvesPlanesAndRescalesTheInfo) {
    YCbCrImage source, target;
    fillLuma(source, 6, 4);
    // The arguments run width, height, fx, fy, cx, cy and then k1, as the checks below confirm.
    source.info.intrinsics = VL::Intrinsics(6, 4, 10, 12, 3, 2, 0.1f, 0, 0, 0, 0);
    // Valid second intrinsics are set so that the empty ones expected in the target prove a reset,
    // not a default left over from the source.
    source.info.secondIntrinsics = source.info.intrinsics;
    source.info.kbIntrinsics.fx = 8;
    source.info.kbIntrinsics.fy = 8;
    source.info.kbIntrinsics.cx = 3;
    source.info.kbIntrinsics.cy = 2;
    source.info.kbIntrinsics.k1 = source.info.kbIntrinsics.k2 = source.info.kbIntrinsics.k3 = 0;
    source.info.kbIntrinsics.k4 = 0;
    source.info.kbIntrinsics.width = 6;
    source.info.kbIntrinsics.height = 4;
    source.info.presentationTimestamp = 12.5;

    YCbCrImage::downsample2x(source, target, false);
    ASSERT_EQ(target.luma.width, 3);
    ASSERT_EQ(target.luma.height, 2);
    // Strides are in bytes and the rows are packed: three luma bytes, and one two-byte chroma
    // pair.
    EXPECT_EQ(target.luma.stride, 3);
    ASSERT_EQ(target.chroma.width, 1);
    ASSERT_EQ(target.chroma.height, 1);
    EXPECT_EQ(target.chroma.stride, 2);
    // Row pair (0, 1), columns (0, 1): 0 + 1 + 10 + 11 = 22, >> 2 = 5.
    EXPECT_EQ(target.luma.row(0)[0], 5);
    EXPECT_EQ(target.luma.row(1)[2], (24 + 25 + 34 + 35) >> 2);
    EXPECT_EQ(target.chroma.row(0)[0].cb, (0 + 4 + 0 + 4) >> 2);
    // 402 / 4 = 100.5 is cut to 100, the same truncation as for luma.
    EXPECT_EQ(target.chroma.row(0)[0].cr, (100 + 100 + 101 + 101) >> 2);

    // The image and its luma plane each carry an info, and both must be rescaled.
    for (const CameraImageInfo* info : {&target.info, &target.luma.info}) {
        EXPECT_EQ(info->intrinsics.width, 3);
        EXPECT_FLOAT_EQ(info->intrinsics.fx, 5);
        EXPECT_FLOAT_EQ(info->intrinsics.fy, 6);
        EXPECT_FLOAT_EQ(info->intrinsics.cx, 1.5f);
        // Focal lengths and centre scale with the size, while the distortion coefficient stays as
        // it is.
        EXPECT_EQ(info->intrinsics.k1, 0.1f);
        EXPECT_EQ(info->secondIntrinsics.width, 0);
        EXPECT_TRUE(std::isnan(info->secondIntrinsics.fx));
        EXPECT_EQ(info->kbIntrinsics.width, 3);
        EXPECT_FLOAT_EQ(info->kbIntrinsics.cx, 1.5f);
        EXPECT_EQ(info->presentationTimestamp, 12.5);
    }
}

TEST(YCbCrImageDownsample2x, SkipChromaLeavesTheTargetChroma) {
    YCbCrImage source, target;
    fillLuma(source, 8, 8);
    // The target already has the resulting size, so its chroma can be kept; the marks below lie in
    // two different rows.
    target.resize(4, 4);
    target.chroma.row(0)[0] = {0x77, 0x66};
    target.chroma.row(1)[1] = {0x55, 0x44};
    YCbCrImage::downsample2x(source, target, true);
    EXPECT_EQ(target.chroma.row(0)[0].cb, 0x77);
    EXPECT_EQ(target.chroma.row(0)[0].cr, 0x66);
    EXPECT_EQ(target.chroma.row(1)[1].cb, 0x55);
    EXPECT_EQ(target.luma.row(0)[0], (0 + 1 + 10 + 11) >> 2);
}

// Halving rounds down, so a source of height 1 has no full 2 x 2 block and gives height 0, and
// width 3 gives width 1.
TEST(YCbCrImageDownsample2x, TinyAndInconsistentSourcesStayInside) {
    for (int w : {0, 1, 2, 3}) {
        YCbCrImage source, target;
        fillLuma(source, w, 1);
        YCbCrImage::downsample2x(source, target, false);
        EXPECT_EQ(target.luma.width, w / 2);
        EXPECT_EQ(target.luma.height, 0);
    }
    // A chroma plane smaller than its luma: only what it holds is read.
    YCbCrImage source, target;
    fillLuma(source, 16, 16);
    source.chroma.allocate(2, 2);
    YCbCrImage::downsample2x(source, target, false);
    EXPECT_EQ(target.luma.width, 8);
}

// The unused row and column hold NaN, so taking in even one of their samples would turn a checked
// mean into NaN.
TEST(FloatImageDownsample2x, OddSizesIgnoreTheLastRowAndColumn) {
    Image<float, NoImageInfo> source, target;
    source.allocate(5, 5);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x)
            source.row(y)[x] = (x == 4 || y == 4) ? NAN : static_cast<float>(x + 5 * y);
    Image<float, NoImageInfo>::downsample2x(source, target);
    ASSERT_EQ(target.width, 2);
    ASSERT_EQ(target.height, 2);
    EXPECT_EQ(target.stride, 8);
    EXPECT_EQ(target.row(0)[0], (1.0f + 0.0f + 5.0f + 6.0f) * 0.25f);
    EXPECT_EQ(target.row(1)[1], (13.0f + 12.0f + 17.0f + 18.0f) * 0.25f);

    // Sample (2, 3) lies in the block of target pixel (1, 1), so its left neighbour must stay a
    // number.
    source.row(2)[3] = NAN;
    Image<float, NoImageInfo>::downsample2x(source, target);
    EXPECT_TRUE(std::isnan(target.row(1)[1]));
    EXPECT_FALSE(std::isnan(target.row(1)[0]));
}

// A minimal header: the default of -1 makes a rebuilt header distinguishable from one that was
// kept.
struct SensorHeader {
    VL::Intrinsics intrinsics;
    int marker = -1;
};

TEST(DecimateImage16, KeepsTopLeftSamplesAndRescalesIntrinsics) {
    Image<uint16_t, SensorHeader> source, target;
    source.allocate(4, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) source.row(y)[x] = static_cast<uint16_t>(x + 4 * y);
    source.info.intrinsics = VL::Intrinsics(4, 4, 100, 100, 2, 2, 0, 0, 0, 0, 0);
    target.info.marker = 7;
    decimateImage16(source, target, &SensorHeader::intrinsics);
    ASSERT_EQ(target.width, 2);
    EXPECT_EQ(target.stride, 4);
    EXPECT_EQ(target.row(0)[0], 0);
    EXPECT_EQ(target.row(0)[1], 2);
    EXPECT_EQ(target.row(1)[0], 8);
    EXPECT_EQ(target.row(1)[1], 10);
    EXPECT_EQ(target.info.marker, -1);  // a new size resets the header
    EXPECT_FLOAT_EQ(target.info.intrinsics.fx, 50);
    // With pixel centres at half positions, the kept sample at 0.5 stays at 0.5, so x becomes x /
    // 2 + 0.25 and 2 becomes 1.25. The averaging version above shifts nothing and simply halves
    // cx.
    EXPECT_FLOAT_EQ(target.info.intrinsics.cx, 1.25f);

    // The same target size keeps the header; of a 5 x 5 source, row 4 and column 4 are not used.
    source.allocate(5, 5);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x) source.row(y)[x] = static_cast<uint16_t>(60000 + x + 5 * y);
    target.info.marker = 9;
    decimateImage16(source, target);
    EXPECT_EQ(target.info.marker, 9);
    // Source row 2, column 2 holds 60012, which is above the signed 16-bit range and so also shows
    // that samples stay unsigned.
    EXPECT_EQ(target.row(1)[1], 60000 + 2 + 10);
}

}  // namespace
}  // namespace kv
