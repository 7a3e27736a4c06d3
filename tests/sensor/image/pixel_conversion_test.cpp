/*
 * Tests the conversions between packed RGB pixels and 4:2:0 planes, the YUYV splitter, and the
 * YCbCrImage functions that convert whole images. Plane supplies buffers with sentinel gaps, and
 * forward and inverse fill the parameter structs, so a test needs little more than a size and a
 * variant. Exact expectations often come in pairs, because the integer blocks and the
 * floating-point tail of a row can round differently. Other tests compare the Best path with the
 * Scalar path byte for byte, or use OpenCV as an outside reference.
 */
#include "sensor/image/pixel_conversion.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <vector>

namespace kv {
namespace {

// Variants 0 and 1 take three bytes per pixel, 2 and 3 take four. Other values are not rejected
// here: -1 counts as three bytes and 99 as four.
int bytesPerPixel(int variant) {
    return variant >= 2 ? 4 : 3;
}

// Planes in exactly sized buffers (the last row ends the buffer, so reading past it is caught
// by AddressSanitizer) with a sentinel-filled gap between rows to catch writes past a row.
struct Plane {
    std::vector<uint8_t> bytes;
    int64_t stride = 0;
    int rowBytes = 0;
    int rows = 0;

    // The buffer leaves out the gap after the last row: 24 bytes by 2 rows with a gap of 7 takes
    // 31 + 24 = 55 bytes. Zero rows give an empty buffer, which is what the chroma of a one-row
    // image gets.
    Plane(int rowBytes_, int rows_, int gap = 7, uint8_t fill = 0xA5)
        : stride(rowBytes_ + gap), rowBytes(rowBytes_), rows(rows_) {
        bytes.assign(rows > 0 ? static_cast<size_t>((rows - 1) * stride + rowBytes) : 0, fill);
    }
    uint8_t* row(int r) { return bytes.data() + r * stride; }
    // An empty plane yields a null pointer, so the tests with a height of 1 pass null chroma to
    // the converters.
    uint8_t* data() { return bytes.empty() ? nullptr : bytes.data(); }
    // The fixed seed makes a failure repeatable. The gaps are overwritten as well, so gapsHold
    // says nothing about a plane filled this way.
    void randomize(unsigned seed) {
        std::srand(seed);
        for (auto& b : bytes) b = static_cast<uint8_t>(std::rand());
    }
    // Same bytes inside the rows (the gaps may differ).
    bool sameRows(const Plane& o) const {
        // Each plane is walked with its own stride, but the row count and row length come from
        // this one, so the other must be at least as large.
        for (int r = 0; r < rows; ++r)
            if (!std::equal(bytes.begin() + r * stride, bytes.begin() + r * stride + rowBytes,
                            o.bytes.begin() + r * o.stride))
                return false;
        return true;
    }
    // The last row is left out because the buffer ends with it. When rowBytes is 0, as for the
    // chroma of a 1 x 7 image, the whole stride counts as gap, so a stray write to those rows is
    // caught too.
    bool gapsHold(uint8_t fill) const {
        for (int r = 0; r + 1 < rows; ++r)
            for (int64_t i = rowBytes; i < stride; ++i)
                if (bytes[r * stride + i] != fill) return false;
        return true;
    }
};

// Chroma holds one Cb, Cr pair for each 2 x 2 block of pixels, and odd sizes truncate: a 47 x 5
// image gets 2 chroma rows of 46 bytes.
struct YCbCrPlanes {
    Plane y, cbcr;
    YCbCrPlanes(int w, int h, uint8_t fill = 0xA5) : y(w, h, 7, fill), cbcr(w / 2 * 2, h / 2, 7, fill) {}
};

// The planes start out filled with the given byte, so whatever the conversion leaves alone can be
// recognised afterwards.
YCbCrPlanes forward(Plane& packed, int w, int h, int variant, PixelKernelPath path = PixelKernelPath::Best,
                    uint8_t fill = 0xA5) {
    YCbCrPlanes out(w, h, fill);
    RgbToYCbCr420Params p;
    p.width = w;
    p.height = h;
    p.packed = packed.data();
    p.packedStride = packed.stride;
    p.y = out.y.data();
    p.yStride = out.y.stride;
    p.cbcr = out.cbcr.data();
    p.cbcrStride = out.cbcr.stride;
    p.variant = variant;
    convertRgbToYCbCr420(p, path);
    return out;
}

// Counterpart of forward. The packed buffer is sized from the variant, and its fill shows up
// wherever the conversion did not write.
Plane inverse(YCbCrPlanes& in, int w, int h, int variant, PixelKernelPath path = PixelKernelPath::Best,
              uint8_t fill = 0xA5) {
    Plane packed(w * bytesPerPixel(variant), h, 7, fill);
    YCbCr420ToRgbParams p;
    p.width = w;
    p.height = h;
    p.packed = packed.data();
    p.packedStride = packed.stride;
    p.y = in.y.data();
    p.yStride = in.y.stride;
    p.cbcr = in.cbcr.data();
    p.cbcrStride = in.cbcr.stride;
    p.variant = variant;
    convertYCbCr420ToRgb(p, path);
    return packed;
}

// The colour is given as R, G, B for every variant; variants 1 and 3 store blue first, so bytes 0
// and 2 trade places. The x argument goes into the fourth byte of the four-byte variants.
Plane uniformPacked(int w, int h, int variant, std::array<int, 3> rgb, uint8_t x = 0) {
    const int bpp = bytesPerPixel(variant);
    Plane packed(w * bpp, h);
    const bool bgr = variant == 1 || variant == 3;
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            uint8_t* px = packed.row(r) + c * bpp;
            px[0] = static_cast<uint8_t>(bgr ? rgb[2] : rgb[0]);
            px[1] = static_cast<uint8_t>(rgb[1]);
            px[2] = static_cast<uint8_t>(bgr ? rgb[0] : rgb[2]);
            if (bpp == 4) px[3] = x;
        }
    return packed;
}

// Width 26: columns 0-15 are one integer block and 16-25 the floating-point tail for the
// three-byte and BGRX variants; for RGBX the blocks are 8 wide and only 24-25 are tail.
constexpr int kMixedWidth = 26;

// One input colour with the result expected in a block column and in a tail column. The two may
// differ by one: full-range luma of pure blue is 0.114 * 255 = 29.07, which the tail gives as 29
// and the integer blocks as 28.
struct ForwardCase {
    std::array<int, 3> rgb;
    std::array<int, 3> block;  // Y, Cb, Cr
    std::array<int, 3> tail;
};

TEST(ConvertRgbToYCbCr420, WorkedValuesInBlockAndTail) {
    const ForwardCase cases[] = {
        {{255, 255, 255}, {255, 128, 128}, {255, 128, 128}},
        {{0, 0, 0}, {0, 128, 128}, {0, 128, 128}},
        {{0, 0, 255}, {28, 255, 107}, {29, 255, 107}},
        {{255, 0, 0}, {76, 85, 255}, {76, 84, 255}},
    };
    for (const auto& c : cases) {
        for (int variant = 0; variant < 4; ++variant) {
            SCOPED_TRACE(testing::Message() << "rgb " << c.rgb[0] << "," << c.rgb[1] << "," << c.rgb[2]
                                            << " variant " << variant);
            Plane packed = uniformPacked(kMixedWidth, 2, variant, c.rgb);
            YCbCrPlanes out = forward(packed, kMixedWidth, 2, variant);
            for (int r = 0; r < 2; ++r) {
                EXPECT_EQ(out.y.row(r)[0], c.block[0]);
                EXPECT_EQ(out.y.row(r)[kMixedWidth - 1], c.tail[0]);
            }
            EXPECT_EQ(out.cbcr.row(0)[0], c.block[1]);
            EXPECT_EQ(out.cbcr.row(0)[1], c.block[2]);
            // Chroma bytes 24 and 25 are the pair for pixel columns 24 and 25, which belong to the
            // tail in all four variants.
            EXPECT_EQ(out.cbcr.row(0)[kMixedWidth - 2], c.tail[1]);
            EXPECT_EQ(out.cbcr.row(0)[kMixedWidth - 1], c.tail[2]);
        }
    }
}

// The luma of blue reveals which code handled a column. At width 24, variant 0 has one block of
// 16, so column 15 gives 28 and column 16 gives 29. Variant 2 works in blocks of 8, so its column
// 23 still gives 28, while at width 10 its column 8 is already tail.
TEST(ConvertRgbToYCbCr420, BlockWidthDecidesRounding) {
    // Blue's luma is 28 from the integer blocks and 29 from the floating-point tail.
    struct Case {
        int variant, width, column, luma;
    };
    const Case cases[] = {
        {0, 8, 0, 29},   {1, 8, 7, 29},   {3, 8, 0, 29},   {2, 8, 7, 28},  {0, 24, 15, 28},
        {0, 24, 16, 29}, {3, 24, 16, 29}, {2, 24, 23, 28}, {2, 10, 8, 29}, {1, 32, 31, 28},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "variant " << c.variant << " width " << c.width << " column " << c.column);
        Plane packed = uniformPacked(c.width, 2, c.variant, {0, 0, 255});
        YCbCrPlanes out = forward(packed, c.width, 2, c.variant);
        EXPECT_EQ(out.y.row(1)[c.column], c.luma);
    }
}

TEST(ConvertRgbToYCbCr420, AlphaIsIgnored) {
    for (int variant : {2, 3}) {
        Plane a(40 * 4, 6), b(40 * 4, 6);
        a.randomize(7);
        b.bytes = a.bytes;
        // Flips the fourth byte of each pixel and leaves the colour bytes equal, so a difference
        // in the output could come from nothing but alpha.
        for (int r = 0; r < 6; ++r)
            for (int c = 0; c < 40; ++c) b.row(r)[4 * c + 3] = static_cast<uint8_t>(~a.row(r)[4 * c + 3]);
        YCbCrPlanes oa = forward(a, 40, 6, variant), ob = forward(b, 40, 6, variant);
        // Whole buffers can be compared, gaps included, because both outputs started with the same
        // fill.
        EXPECT_EQ(oa.y.bytes, ob.y.bytes);
        EXPECT_EQ(oa.cbcr.bytes, ob.cbcr.bytes);
    }
}

// The same pairing for the way back. For Y 100, Cb 200, Cr 50, red is 100 - 1.402 * 78, about -9,
// and clamps to 0. Green is 100 - 0.344 * 72 + 0.714 * 78, about 130.9, which a block gives as 131
// and the tail as 130.
struct InverseCase {
    std::array<int, 3> ycbcr;
    std::array<int, 3> block;  // R, G, B
    std::array<int, 3> tail;
};

TEST(ConvertYCbCr420ToRgb, WorkedValuesInBlockAndTail) {
    const InverseCase cases[] = {
        {{100, 200, 50}, {0, 131, 227}, {0, 130, 227}},      {{235, 16, 240}, {255, 193, 37}, {255, 193, 36}},
        {{128, 0, 255}, {255, 80, 0}, {255, 81, 0}},         {{0, 128, 128}, {0, 0, 0}, {0, 0, 0}},
        {{255, 128, 128}, {255, 255, 255}, {255, 255, 255}}, {{16, 128, 128}, {16, 16, 16}, {16, 16, 16}},
    };
    const int w = 24;  // columns 0-15 one block, 16-23 the tail, in every variant
    for (const auto& c : cases) {
        for (int variant = 0; variant < 4; ++variant) {
            SCOPED_TRACE(testing::Message() << "ycbcr " << c.ycbcr[0] << "," << c.ycbcr[1] << ","
                                            << c.ycbcr[2] << " variant " << variant);
            YCbCrPlanes in(w, 2);
            std::fill(in.y.bytes.begin(), in.y.bytes.end(), static_cast<uint8_t>(c.ycbcr[0]));
            for (int k = 0; k < w / 2; ++k) {
                in.cbcr.row(0)[2 * k] = static_cast<uint8_t>(c.ycbcr[1]);
                in.cbcr.row(0)[2 * k + 1] = static_cast<uint8_t>(c.ycbcr[2]);
            }
            Plane out = inverse(in, w, 2, variant);
            const int bpp = bytesPerPixel(variant);
            const bool bgr = variant == 1 || variant == 3;
            for (int r = 0; r < 2; ++r) {
                // Both ends of the row and the two columns that meet at the block edge.
                for (int col : {0, 15, 16, 23}) {
                    const auto& want = col < 16 ? c.block : c.tail;
                    const uint8_t* px = out.row(r) + col * bpp;
                    EXPECT_EQ(px[bgr ? 2 : 0], want[0]) << "column " << col;
                    EXPECT_EQ(px[1], want[1]) << "column " << col;
                    EXPECT_EQ(px[bgr ? 0 : 2], want[2]) << "column " << col;
                    if (bpp == 4) {
                        // The planes carry no alpha, so the conversion has to write an opaque 255
                        // over the fill.
                        EXPECT_EQ(px[3], 255);
                    }
                }
            }
        }
    }
}

TEST(PixelConversion, UnknownVariantWritesNothing) {
    // The values just outside the valid range of 0 to 3 on either side, and one far from it.
    for (int variant : {-1, 4, 99}) {
        Plane packed = uniformPacked(32, 4, 0, {10, 20, 30});
        YCbCrPlanes planes(32, 4);
        RgbToYCbCr420Params f;
        f.width = 32;
        f.height = 4;
        f.packed = packed.data();
        f.packedStride = packed.stride;
        f.y = planes.y.data();
        f.yStride = planes.y.stride;
        f.cbcr = planes.cbcr.data();
        f.cbcrStride = planes.cbcr.stride;
        f.variant = variant;
        convertRgbToYCbCr420(f);
        EXPECT_EQ(planes.y.bytes, std::vector<uint8_t>(planes.y.bytes.size(), 0xA5));
        EXPECT_EQ(planes.cbcr.bytes, std::vector<uint8_t>(planes.cbcr.bytes.size(), 0xA5));

        // The way back writes into packed, which holds a colour instead of the sentinel, so it is
        // compared with a snapshot.
        const std::vector<uint8_t> before = packed.bytes;
        YCbCr420ToRgbParams b;
        b.width = 32;
        b.height = 4;
        b.packed = packed.data();
        b.packedStride = packed.stride;
        b.y = planes.y.data();
        b.yStride = planes.y.stride;
        b.cbcr = planes.cbcr.data();
        b.cbcrStride = planes.cbcr.stride;
        b.variant = variant;
        convertYCbCr420ToRgb(b);
        EXPECT_EQ(packed.bytes, before);
    }
}

// Sizes that exercise whole blocks, the tails, odd widths and heights, and (640 x 480) the
// split of a large image into stripes.
const std::array<int, 3> kSizes[] = {
    // width, height, seed
    {640, 480, 1}, {1280, 8, 15}, {16, 2, 2}, {24, 4, 3}, {26, 6, 4},  {8, 2, 5},   {2, 2, 6},    {47, 5, 7},
    {33, 3, 8},    {17, 1, 9},    {1, 1, 10}, {1, 7, 11}, {31, 2, 12}, {90, 9, 13}, {15, 16, 14},
};

TEST(PixelConversion, VectorAndScalarPathsAgreeAndStayInsideTheImages) {
    for (const auto& s : kSizes) {
        const int w = s[0], h = s[1];
        for (int variant = 0; variant < 4; ++variant) {
            SCOPED_TRACE(testing::Message() << w << "x" << h << " variant " << variant);
            Plane packed(w * bytesPerPixel(variant), h);
            packed.randomize(s[2]);
            // Different fills: equal rows mean both paths wrote every byte, and wrote the same.
            YCbCrPlanes best = forward(packed, w, h, variant, PixelKernelPath::Best, 0xA5);
            YCbCrPlanes scalar = forward(packed, w, h, variant, PixelKernelPath::Scalar, 0x5A);
            EXPECT_TRUE(best.y.sameRows(scalar.y));
            EXPECT_TRUE(best.cbcr.sameRows(scalar.cbcr));
            EXPECT_TRUE(best.y.gapsHold(0xA5) && best.cbcr.gapsHold(0xA5));
            EXPECT_TRUE(scalar.y.gapsHold(0x5A) && scalar.cbcr.gapsHold(0x5A));

            // Random planes, not the output of forward, so the input can include Y, Cb, Cr
            // combinations that no RGB colour produces and that need clamping.
            YCbCrPlanes in(w, h);
            in.y.randomize(s[2] + 100);
            in.cbcr.randomize(s[2] + 200);
            Plane pb = inverse(in, w, h, variant, PixelKernelPath::Best, 0xA5);
            Plane ps = inverse(in, w, h, variant, PixelKernelPath::Scalar, 0x5A);
            EXPECT_TRUE(pb.sameRows(ps));
            // Each buffer is checked against its own fill, since the two paths started from
            // different ones.
            EXPECT_TRUE(pb.gapsHold(0xA5) && ps.gapsHold(0x5A));
        }
    }
}

TEST(PixelConversion, OddSizesHandleTheLastColumnAndRow) {
    // 3 x 3: the last column and row have no chroma of their own and reuse the nearest pair.
    YCbCrPlanes in(3, 3);
    std::fill(in.y.bytes.begin(), in.y.bytes.end(), 100);
    in.cbcr.row(0)[0] = 200;
    in.cbcr.row(0)[1] = 50;
    Plane out = inverse(in, 3, 3, 0);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            // Three columns are too few for a block, so green is the tail's 130 and not 131. All
            // nine pixels use the single stored pair, column 2 and row 2 included.
            const uint8_t* px = out.row(r) + 3 * c;
            EXPECT_EQ(px[0], 0);
            EXPECT_EQ(px[1], 130);
            EXPECT_EQ(px[2], 227);
        }
    // A single row has no chroma at all: neutral chroma gives grey.
    YCbCrPlanes line(20, 1);
    std::fill(line.y.bytes.begin(), line.y.bytes.end(), 77);
    // The height of 1 halves to 0 chroma rows. Width 20 covers both a block and a tail, and each
    // must turn luma 77 into grey 77.
    Plane grey = inverse(line, 20, 1, 2);
    for (int c = 0; c < 20; ++c) EXPECT_EQ(grey.row(0)[4 * c + 1], 77);

    Plane packed = uniformPacked(3, 3, 0, {0, 0, 255});
    YCbCrPlanes planes = forward(packed, 3, 3, 0);
    // The corner pixel gets a luma value of its own although no chroma pair is stored for it.
    EXPECT_EQ(planes.y.row(2)[2], 29);
    EXPECT_EQ(planes.cbcr.row(0)[0], 255);
    EXPECT_EQ(planes.cbcr.row(0)[1], 107);
}

TEST(PixelConversion, CloseToOpenCvFullRangeYCrCb) {
    const int w = 70, h = 40;  // four blocks and a tail
    cv::Mat rgb(h, w, CV_8UC3);
    cv::randu(rgb, 0, 256);
    Plane packed(w * 3, h, 0);
    for (int r = 0; r < h; ++r) std::memcpy(packed.row(r), rgb.ptr(r), w * 3);
    YCbCrPlanes ours = forward(packed, w, h, kPackedRgb);

    cv::Mat ycrcb;
    cv::cvtColor(rgb, ycrcb, cv::COLOR_RGB2YCrCb);
    cv::Mat ycrcbF;
    // Sums of byte vectors saturate at 255 in OpenCV, so the chroma is averaged in float.
    ycrcb.convertTo(ycrcbF, CV_32FC3);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            ASSERT_NEAR(ours.y.row(r)[c], ycrcb.at<cv::Vec3b>(r, c)[0], 2) << r << "," << c;
    for (int r = 0; r < h / 2; ++r)
        for (int k = 0; k < w / 2; ++k) {
            // The reference averages four chroma values that were already rounded to bytes, so it
            // need not match exactly; a difference of up to 2 is accepted.
            const cv::Vec3f m =
                (ycrcbF.at<cv::Vec3f>(2 * r, 2 * k) + ycrcbF.at<cv::Vec3f>(2 * r, 2 * k + 1) +
                 ycrcbF.at<cv::Vec3f>(2 * r + 1, 2 * k) + ycrcbF.at<cv::Vec3f>(2 * r + 1, 2 * k + 1)) *
                0.25f;
            // OpenCV orders the channels Y, Cr, Cb, while the plane stores Cb before Cr, so the
            // indices cross over.
            ASSERT_NEAR(ours.cbcr.row(r)[2 * k], m[2], 2) << r << "," << k;
            ASSERT_NEAR(ours.cbcr.row(r)[2 * k + 1], m[1], 2) << r << "," << k;
        }

    // Back again, against OpenCV on the chroma spread over each 2 x 2 block.
    cv::Mat full(h, w, CV_8UC3);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            // Integer division spreads a pair over its 2 x 2 block: row 5, column 7 reads chroma
            // row 2, bytes 6 and 7.
            const uint8_t* pair = ours.cbcr.row(r / 2) + 2 * (c / 2);
            full.at<cv::Vec3b>(r, c) = cv::Vec3b(ours.y.row(r)[c], pair[1], pair[0]);
        }
    cv::Mat back;
    cv::cvtColor(full, back, cv::COLOR_YCrCb2RGB);
    Plane ourBack = inverse(ours, w, h, kPackedRgb);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w * 3; ++c) ASSERT_NEAR(ourBack.row(r)[c], back.ptr(r)[c], 2) << r << "," << c;
}

TEST(SplitYuyvToYAndUv, SplitsLumaAndAveragesChroma) {
    // U bytes 10 and 11 in rows y and y + 1 round up to 11.
    for (int w : {2, 16, 22}) {
        Plane src(2 * w, 2);
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < w; ++c) {
                src.row(r)[2 * c] = static_cast<uint8_t>(c + 40 * r);
                // Odd source bytes hold U in even columns and V in odd ones. The V bytes are 200
                // and 203, whose mean of 201.5 rounds up to 202.
                src.row(r)[2 * c + 1] = static_cast<uint8_t>(c % 2 ? 200 + r * 3 : 10 + r);
            }
        // Two columns share a U, V pair, so a chroma row has as many bytes as the image has
        // columns, and two image rows give one chroma row.
        Plane y(w, 2), uv(w, 1);
        splitYuyvToYAndUv(w, 2, src.data(), src.stride, y.data(), uv.data(), y.stride, uv.stride);
        for (int c = 0; c < w; ++c) {
            EXPECT_EQ(y.row(0)[c], c);
            EXPECT_EQ(y.row(1)[c], c + 40);
            EXPECT_EQ(uv.row(0)[c], c % 2 ? 202 : 11) << "width " << w << " column " << c;
        }
    }
}

TEST(SplitYuyvToYAndUv, MatchesOpenCvLumaAndStaysInsideRows) {
    for (const auto& s : kSizes) {
        const int w = s[0], h = s[1];
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        // Cameras side by side in one buffer: the stride is wider than the row.
        Plane src(2 * w, h, 2 * w + 5);
        src.randomize(s[2]);
        Plane yb(w, h), uvb(w, h / 2), ys(w, h, 7, 0x5A), uvs(w, h / 2, 7, 0x5A);
        splitYuyvToYAndUv(w, h, src.data(), src.stride, yb.data(), uvb.data(), yb.stride, uvb.stride);
        splitYuyvToYAndUv(w, h, src.data(), src.stride, ys.data(), uvs.data(), ys.stride, uvs.stride,
                          PixelKernelPath::Scalar);
        // The outputs started with different fills, so equality over the full row length also
        // proves that the last chroma byte of an odd width was written by both paths.
        EXPECT_TRUE(yb.sameRows(ys) && uvb.sameRows(uvs));
        EXPECT_TRUE(yb.gapsHold(0xA5) && uvb.gapsHold(0xA5));
        // YUYV stores columns in pairs, so OpenCV serves as the reference for even widths.
        if (w % 2 == 0) {
            // The Mat borrows the source bytes and their stride without copying them.
            cv::Mat yuyv(h, w, CV_8UC2, src.data(), src.stride), grey;
            cv::cvtColor(yuyv, grey, cv::COLOR_YUV2GRAY_YUY2);
            // Luma is copied and not computed, so the match has to be exact.
            for (int r = 0; r < h; ++r) EXPECT_EQ(0, std::memcmp(grey.ptr(r), yb.row(r), w));
        }
    }
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

using RgbaImage = Image<KVVector4<uint8_t>, CameraImageInfo>;

TEST(YCbCrImageConvertToRgba, SizesTheTargetAndCopiesTheInfo) {
    YCbCrImage source;
    source.resize(24, 4);
    std::fill(source.luma.pixels.data, source.luma.pixels.data + source.luma.pixels.size, 100);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 12; ++x) source.chroma.row(y)[x] = {200, 50};
    source.info.presentationTimestamp = 3.25;
    source.info.intrinsics = VL::Intrinsics(24, 4, 1, 1, 1, 1, 0, 0, 0, 0, 0);

    RgbaImage target;
    // A wrong size and a stale timestamp, so the test can see both being replaced.
    target.allocate(5, 3);
    target.info.arrivalTimestamp = 9;
    ASSERT_TRUE(source.convertToRgba(target));
    ASSERT_EQ(target.width, 24);
    ASSERT_EQ(target.height, 4);
    EXPECT_EQ(target.stride, 96);
    EXPECT_EQ(target.info.presentationTimestamp, 3.25);
    // The source never set this field. Its NaN replaces the 9, which shows that the info is copied
    // as a whole and not merged.
    EXPECT_TRUE(std::isnan(target.info.arrivalTimestamp));
    EXPECT_EQ(target.info.intrinsics.width, 24);
    // Width 24 is one block of 16 and a tail of 8, so green is 131 in column 0 and 130 in column
    // 23.
    const KVVector4<uint8_t> block = target.row(3)[0], tail = target.row(3)[23];
    EXPECT_EQ(block.x, 0);
    EXPECT_EQ(block.y, 131);
    EXPECT_EQ(block.z, 227);
    EXPECT_EQ(block.w, 255);
    EXPECT_EQ(tail.y, 130);

    // A chroma plane too small for the luma plane is refused.
    source.chroma.allocate(3, 2);
    // Marks a pixel to show that the refused call leaves the target alone; a conversion would have
    // set the fourth byte to 255.
    target.row(0)[0] = {1, 2, 3, 4};
    EXPECT_FALSE(source.convertToRgba(target));
    EXPECT_EQ(target.row(0)[0].w, 4);
}

TEST(ToYCbCrImage, ConvertsAndCopiesTheInfoIntoBothRecords) {
    RgbaImage source;
    source.allocate(26, 2);
    // The colour is constant while alpha changes with the column, so alpha leaking into the result
    // would show.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 26; ++x) source.row(y)[x] = {0, 0, 255, static_cast<uint8_t>(x)};
    source.info.exposureDuration = 0.01;

    YCbCrImage target;
    ASSERT_TRUE(toYCbCrImage(source, target));
    ASSERT_EQ(target.luma.width, 26);
    ASSERT_EQ(target.chroma.width, 13);
    EXPECT_EQ(target.chroma.stride, 26);
    EXPECT_EQ(target.luma.row(1)[0], 28);   // integer blocks of 8
    EXPECT_EQ(target.luma.row(1)[25], 29);  // floating-point tail
    // Pair 12 covers pixel columns 24 and 25, the tail that follows three blocks of 8.
    EXPECT_EQ(target.chroma.row(0)[12].cb, 255);
    EXPECT_EQ(target.chroma.row(0)[12].cr, 107);
    EXPECT_EQ(target.info.exposureDuration, 0.01);
    // The image and its luma plane each have an info record, and both must receive the source's
    // values.
    EXPECT_EQ(target.luma.info.exposureDuration, 0.01);

    // Pixels shorter than the size they claim are refused.
    source.pixels.size -= 1;
    // 26 x 2 pixels of 4 bytes need 208 bytes and the buffer now claims 207, so the width and
    // height alone must not be believed.
    EXPECT_FALSE(toYCbCrImage(source, target));
}

TEST(ToYCbCrImage, RoundTripStaysClose) {
    RgbaImage source, back;
    source.allocate(64, 32);
    // The Mat is a view of the source's own pixels. The blur below keeps the size and type, so
    // OpenCV reuses the buffer and the result lands in the source image.
    cv::Mat smooth(32, 64, CV_8UC4, source.pixels.data, source.stride);
    cv::randu(smooth, 0, 256);
    cv::GaussianBlur(smooth, smooth, cv::Size(0, 0), 4);  // 4:2:0 loses detail that is not smooth
    YCbCrImage mid;
    ASSERT_TRUE(toYCbCrImage(source, mid));
    ASSERT_TRUE(mid.convertToRgba(back));
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x) {
            const KVVector4<uint8_t> a = source.row(y)[x], b = back.row(y)[x];
            // Alpha is left out of the comparison because the planes do not carry it and it comes
            // back as 255.
            EXPECT_NEAR(a.x, b.x, 6);
            EXPECT_NEAR(a.y, b.y, 6);
            EXPECT_NEAR(a.z, b.z, 6);
        }
}

}  // namespace
}  // namespace kv
