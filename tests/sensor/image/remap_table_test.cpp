/*
 * Checks the table that maps each output pixel of a pinhole view to a 2 x 2 block of fisheye
 * pixels, from the projection to the finished bytes. projectKannalaBrandt and remapSourcePosition
 * give a position, buildRemapTable clamps it and turns it into a source index with four weights,
 * and the two apply functions blend pixels with these. References come from OpenCV, worked numbers
 * and stored hashes. Positions count from pixel corners, so a centre lies at index plus 0.5, while
 * OpenCV puts it at the index; comparisons with its maps must allow for that half pixel.
 */
#include "sensor/image/remap_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <utility>

namespace {

using kv::Homography;
using kv::KBIntrinsicsBlock;

const KBIntrinsicsBlock kFisheye{281.5f, 280.75f, 321.3f, 238.6f, 0.08f, -0.015f, 0.004f, -0.0006f, 640, 480};
const VL::Intrinsics kPinhole(640, 480, 210.f, 212.f, 318.2f, 241.7f, 0.f, 0.f, 0.f, 0.f, 0.f);

// Rectified pixel from raw pinhole pixel: the pinhole camera turned by a few degrees.
Homography rotatingHomography() {
    cv::Matx33d r;
    cv::Rodrigues(cv::Vec3d(0.03, -0.05, 0.02), r);
    const cv::Matx33d k(kPinhole.fx, 0, kPinhole.cx, 0, kPinhole.fy, kPinhole.cy, 0, 0, 1);
    // Read from the right: a raw pixel becomes a viewing ray, the ray is turned, and the result is
    // projected back to a pixel. The rotation vector's length, about 0.062 radians, is the angle:
    // 3.5 degrees.
    const cv::Matx33d h = k * r * k.inv();
    Homography out;
    // A Homography is stored column by column, while cv::Matx is addressed by row and column.
    // Copying the nine values straight across would transpose the matrix.
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row) out[row + 3 * c] = h(row, c);
    return out;
}

cv::Matx33d fromColumnMajor(const Homography& h) {
    cv::Matx33d m;
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row) m(row, c) = h[row + 3 * c];
    return m;
}

// OpenCV's maps give sample coordinates (pixel centres at integers); ours start from pixel
// corners. Its camera P is folded into R, shifted by half a pixel, and the fisheye camera's
// principal point moves by half a pixel too, so that both maps give u - 0.5 for the same pixel.
void openCvMaps(const Homography* h, cv::Mat& mapX, cv::Mat& mapY) {
    const cv::Matx33d shift(1, 0, -0.5, 0, 1, -0.5, 0, 0, 1);
    const cv::Matx33d p(kPinhole.fx, 0, kPinhole.cx, 0, kPinhole.fy, kPinhole.cy, 0, 0, 1);
    // initUndistortRectifyMap applies the inverse of this product to each pixel index. Undone from
    // the left, that adds half a pixel, goes from the rectified pixel back to the raw pinhole
    // pixel, and then to a normalised ray.
    const cv::Matx33d r = shift * (h ? fromColumnMajor(*h) : cv::Matx33d::eye()) * p;
    const cv::Matx33d k(kFisheye.fx, 0, kFisheye.cx - 0.5, 0, kFisheye.fy, kFisheye.cy - 0.5, 0, 0, 1);
    const cv::Vec4d d(kFisheye.k1, kFisheye.k2, kFisheye.k3, kFisheye.k4);
    cv::fisheye::initUndistortRectifyMap(k, d, r, cv::Matx33d::eye(),
                                         cv::Size(kFisheye.width, kFisheye.height), CV_32FC1, mapX, mapY);
}

TEST(ProjectKannalaBrandt, MatchesOpenCvFisheyeDistortion) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> coordinate(-1.5f, 1.5f);
    std::vector<cv::Point2d> normalised;
    for (int i = 0; i < 200; ++i) normalised.emplace_back(coordinate(rng), coordinate(rng));
    const cv::Matx33d k(kFisheye.fx, 0, kFisheye.cx, 0, kFisheye.fy, kFisheye.cy, 0, 0, 1);
    std::vector<cv::Point2d> expected;
    cv::fisheye::distortPoints(normalised, expected, k,
                               cv::Vec4d(kFisheye.k1, kFisheye.k2, kFisheye.k3, kFisheye.k4));
    for (std::size_t i = 0; i < normalised.size(); ++i) {
        // distortPoints takes normalised coordinates but projectKannalaBrandt takes pinhole
        // pixels, so the point is first put through the pinhole camera. The tolerance of 2e-3
        // pixel covers the float arithmetic on the way.
        const float x = static_cast<float>(normalised[i].x) * kPinhole.fx + kPinhole.cx;
        const float y = static_cast<float>(normalised[i].y) * kPinhole.fy + kPinhole.cy;
        const VL::Vector2<float> f = kv::projectKannalaBrandt(x, y, kFisheye, kPinhole);
        EXPECT_NEAR(f.x, expected[i].x, 2e-3) << i;
        EXPECT_NEAR(f.y, expected[i].y, 2e-3) << i;
    }
}

TEST(ProjectKannalaBrandt, WorkedValues) {
    // On the optical axis the radius is zero, where a ratio of angle to radius would be 0 / 0. The
    // result must still be exactly the principal point.
    const VL::Vector2<float> axis = kv::projectKannalaBrandt(kPinhole.cx, kPinhole.cy, kFisheye, kPinhole);
    EXPECT_EQ(axis.x, kFisheye.cx);
    EXPECT_EQ(axis.y, kFisheye.cy);

    KBIntrinsicsBlock plain = kFisheye;
    plain.k1 = plain.k2 = plain.k3 = plain.k4 = 0.f;
    // One focal length off the axis is a ray at 45 degrees. With no distortion the fisheye radius
    // is fx times the angle, so x is 281.5 * 0.7854 + 321.3, about 542.39.
    const VL::Vector2<float> side =
        kv::projectKannalaBrandt(kPinhole.cx + kPinhole.fx, kPinhole.cy, plain, kPinhole);
    EXPECT_NEAR(side.x, plain.fx * static_cast<float>(M_PI / 4) + plain.cx, 1e-3);
    EXPECT_NEAR(side.y, plain.cy, 1e-4);
}

TEST(RemapTable, PositionsMatchOpenCvFisheyeMaps) {
    const Homography h = rotatingHomography();
    // h leads from raw to rectified, but sampling starts at the rectified pixel and needs the way
    // back. remapSourcePosition therefore takes the inverse, whereas openCvMaps and
    // buildRemapTable take h itself.
    const Homography n = kv::invertMatrix3x3d(h.data());
    for (const Homography* given : {static_cast<const Homography*>(nullptr), &h}) {
        cv::Mat mapX, mapY;
        openCvMaps(given, mapX, mapY);
        double worst = 0;
        for (int i = 0; i < kFisheye.height; i += 7) {
            for (int j = 0; j < kFisheye.width; j += 5) {
                const VL::Vector2<float> uv =
                    kv::remapSourcePosition(j, i, kFisheye, kPinhole, given ? &n : nullptr);
                worst = std::max(worst, std::fabs(uv.x - 0.5 - mapX.at<float>(i, j)));
                worst = std::max(worst, std::fabs(uv.y - 0.5 - mapY.at<float>(i, j)));
            }
        }
        EXPECT_LT(worst, 5e-3) << (given ? "with homography" : "without homography");
    }
}

TEST(RemapTable, EntriesAreTheClampedPositionsWithRoundedWeights) {
    const Homography h = rotatingHomography();
    const Homography n = kv::invertMatrix3x3d(h.data());
    const kv::RemapTable table = kv::buildRemapTable(kFisheye, kPinhole, &h);
    ASSERT_EQ(table.width, 640);
    ASSERT_EQ(table.height, 480);
    ASSERT_EQ(table.entries.size(), 640u * 480u);
    for (int i = 0; i < table.height; ++i) {
        for (int j = 0; j < table.width; ++j) {
            const kv::RemapTableEntry& e = table.entries[i * table.width + j];
            // The weights are fixed-point fractions of 512, each rounded by itself, so their sum
            // may miss 512 by a little. A sum of 513 still fits a byte after the shift: 255 * 513
            // >> 9 = 255.
            const int sum = e.w00 + e.w01 + e.w10 + e.w11;
            ASSERT_GE(sum, 510);
            ASSERT_LE(sum, 513);
            // source is x0 + width * y0 for the block's upper left pixel. Blending also reads one
            // column right and one row down, so x0 may not pass width - 2, nor y0 height - 2.
            const int x0 = e.source % table.width;
            const int y0 = e.source / table.width;
            ASSERT_LE(x0, table.width - 2);
            ASSERT_LE(y0, table.height - 2);
            const VL::Vector2<float> uv = kv::remapSourcePosition(j, i, kFisheye, kPinhole, &n);
            // The upper bound keeps the block inside the image: 640 - 0.51 - 0.5 = 638.99
            // truncates to 638, and its right neighbour is 639, the last column. The lower bound
            // makes u at least 0, where the cast to int rounds down as needed.
            const float u = std::min(std::max(uv.x, 0.5f), 640 - 0.51f) - 0.5f;
            const float v = std::min(std::max(uv.y, 0.5f), 480 - 0.51f) - 0.5f;
            ASSERT_EQ(x0, static_cast<int>(u));
            ASSERT_EQ(y0, static_cast<int>(v));
            ASSERT_NEAR((e.w01 + e.w11) / 512.0, u - x0, 2.0 / 512);
            ASSERT_NEAR((e.w10 + e.w11) / 512.0, v - y0, 2.0 / 512);
        }
    }
}

// One line of WorkedEntries: where output pixel (0, 0) lands in a 16 x 12 fisheye image, and the
// block corner and weights its entry must then hold.
struct WeightCase {
    const char* name;
    float pinholeCx, pinholeCy;  // chosen so that output pixel (0, 0) samples the fisheye point below
    float fisheyeCx, fisheyeCy;
    int x0, y0;
    std::int16_t w00, w01, w10, w11;
};

// Output pixel (0, 0) has its centre at (0.5, 0.5); a pinhole principal point there sends it to
// the fisheye principal point.
TEST(RemapTable, WorkedEntries) {
    // Take the third: 8.75 - 0.5 = 8.25, so x0 is 8 with a fraction of 0.25, and the weights are
    // 0.75 * 512 = 384 and 0.25 * 512 = 128. In the fourth, 100 is clamped to 16 - 0.51 = 15.49,
    // giving 14.99: x0 is 14, and the weights 5.12 and 506.88 are rounded to 5 and 507.
    const WeightCase cases[] = {
        {"on a pixel centre", 0.5f, 0.5f, 8.5f, 5.5f, 8, 5, 512, 0, 0, 0},
        {"halfway between four centres", 0.5f, 0.5f, 9.0f, 6.0f, 8, 5, 128, 128, 128, 128},
        {"a quarter to the right", 0.5f, 0.5f, 8.75f, 5.5f, 8, 5, 384, 128, 0, 0},
        {"beyond the right edge", 0.5f, 0.5f, 100.f, 5.5f, 14, 5, 5, 507, 0, 0},
        {"beyond the bottom edge", 0.5f, 0.5f, 8.5f, -30.f, 8, 0, 512, 0, 0, 0},
        {"below and right of the image", 0.5f, 0.5f, 1e6f, 1e6f, 14, 10, 0, 5, 5, 502},
    };
    for (const WeightCase& c : cases) {
        KBIntrinsicsBlock k{100.f, 100.f, c.fisheyeCx, c.fisheyeCy, 0.f, 0.f, 0.f, 0.f, 16, 12};
        const VL::Intrinsics p(16, 12, 50.f, 50.f, c.pinholeCx, c.pinholeCy, 0.f, 0.f, 0.f, 0.f, 0.f);
        const kv::RemapTable table = kv::buildRemapTable(k, p, nullptr);
        const kv::RemapTableEntry& e = table.entries[0];
        EXPECT_EQ(e.source, c.x0 + 16 * c.y0) << c.name;
        EXPECT_EQ(e.w00, c.w00) << c.name;
        EXPECT_EQ(e.w01, c.w01) << c.name;
        EXPECT_EQ(e.w10, c.w10) << c.name;
        EXPECT_EQ(e.w11, c.w11) << c.name;
    }
}

TEST(RemapTable, NanPositionsEndAtTheUpperBound) {
    KBIntrinsicsBlock k{100.f, 100.f, 8.f, 6.f, 0.f, 0.f, 0.f, 0.f, 16, 12};
    const VL::Intrinsics p(16, 12, std::numeric_limits<float>::quiet_NaN(), 50.f, 8.f, 6.f, 0.f, 0.f, 0.f,
                           0.f, 0.f);
    const kv::RemapTable table = kv::buildRemapTable(k, p, nullptr);
    ASSERT_FALSE(table.empty());
    // NaN fails every ordering comparison, so the bound it ends at depends on how the clamp is
    // written, and casting an unclamped NaN to int is undefined. The expected values are those of
    // a point far below and right: source 14 + 16 * 10 = 174 and w11 = 0.99 * 0.99 * 512, rounded
    // to 502.
    for (const kv::RemapTableEntry& e : table.entries) {
        EXPECT_EQ(e.source, 14 + 16 * 10);
        EXPECT_EQ(e.w11, 502);
    }
}

TEST(RemapTable, ImagesWithoutATwoByTwoNeighbourhoodGetNoTable) {
    // Besides images with no second row or column, 65536 x 65536 is refused: its 2^32 pixels are
    // more than a 32-bit index can name.
    for (const auto& size : {std::pair<int, int>{1, 12}, {16, 1}, {0, 0}, {-4, 8}, {1 << 16, 1 << 16}}) {
        KBIntrinsicsBlock k{100.f, 100.f, 8.f, 6.f, 0.f, 0.f, 0.f, 0.f, size.first, size.second};
        EXPECT_TRUE(kv::buildRemapTable(k, kPinhole, nullptr).empty()) << size.first << " x " << size.second;
    }
    KBIntrinsicsBlock smallest{100.f, 100.f, 1.f, 1.f, 0.f, 0.f, 0.f, 0.f, 2, 2};
    const kv::RemapTable table = kv::buildRemapTable(smallest, kPinhole, nullptr);
    ASSERT_EQ(table.entries.size(), 4u);
    for (const kv::RemapTableEntry& e : table.entries) EXPECT_EQ(e.source, 0);
}

// Every output byte is (S[e] w00 + S[e + 1] w01 + S[e + W] w10 + S[e + W + 1] w11) >> 9, whatever
// path computes it: widths around the 8-pixel blocks, bright sources, weights summing to 513,
// and a plane large enough to be shared out in row stripes.
TEST(RemapTable, AppliedBytesFollowTheIntegerRule) {
    std::mt19937 rng(3);
    const std::pair<int, int> sizes[] = {{2, 5}, {7, 5}, {8, 5}, {9, 5}, {37, 5}, {1283, 211}};
    for (const auto& [width, height] : sizes) {
        kv::RemapTable table;
        table.width = width;
        table.height = height;
        std::uniform_int_distribution<int> x0(0, width - 2), y0(0, height - 2);
        for (int i = 0; i < width * height; ++i) {
            // Four weights that sum to 510 to 513, as a table's do.
            const int a = static_cast<int>(rng() % 513), b = static_cast<int>(rng() % (513 - a));
            const int c = static_cast<int>(rng() % (513 - a - b));
            // The random term adds -2 to 1, which gives the sums 510 to 513. When a, b and c
            // already use up 512, max keeps the weight from going negative.
            const int d = std::max(0, 512 - a - b - c + static_cast<int>(rng() % 4) - 2);
            table.entries.push_back({x0(rng) + width * y0(rng), static_cast<std::int16_t>(a),
                                     static_cast<std::int16_t>(b), static_cast<std::int16_t>(c),
                                     static_cast<std::int16_t>(d)});
        }
        std::vector<std::uint8_t> src(width * height);
        // About a quarter of the bytes are forced to 255 to press on the limits: one product can
        // reach 255 * 512 = 130560, too much for 16 bits.
        for (std::uint8_t& v : src) v = static_cast<std::uint8_t>(rng() % 4 == 0 ? 255 : rng());
        const int stride = width + 3;
        std::vector<std::uint8_t> dst(stride * height, 1);
        kv::applyRemapTable(table, src.data(), dst.data(), stride);
        for (int i = 0; i < height; ++i) {
            for (int j = 0; j < width; ++j) {
                const kv::RemapTableEntry& e = table.entries[i * width + j];
                const std::uint8_t* p = src.data() + e.source;
                const int sum = p[0] * e.w00 + p[1] * e.w01 + p[width] * e.w10 + p[width + 1] * e.w11;
                ASSERT_EQ(dst[i * stride + j], sum >> 9) << width << ": " << i << ", " << j;
            }
            for (int j = width; j < stride; ++j) ASSERT_EQ(dst[i * stride + j], 1);
        }
    }
}

// The same rule for interleaved pairs (each channel on its own), on a plane large enough for stripes.
TEST(RemapTable, AppliedPairBytesFollowTheIntegerRule) {
    std::mt19937 rng(5);
    const int width = 700, height = 400;
    kv::RemapTable table;
    table.width = width;
    table.height = height;
    for (int i = 0; i < width * height; ++i) {
        const int a = static_cast<int>(rng() % 513), b = static_cast<int>(rng() % (513 - a));
        const int c = static_cast<int>(rng() % (513 - a - b));
        table.entries.push_back(
            {static_cast<int>(rng() % (width - 1)) + width * static_cast<int>(rng() % (height - 1)),
             static_cast<std::int16_t>(a), static_cast<std::int16_t>(b), static_cast<std::int16_t>(c),
             static_cast<std::int16_t>(512 - a - b - c)});
    }
    std::vector<std::uint8_t> src(2 * width * height);
    for (std::uint8_t& v : src) v = static_cast<std::uint8_t>(rng());
    const int stride = 2 * width + 4;
    std::vector<std::uint8_t> dst(stride * height, 1);
    kv::applyRemapTableToPairs(table, src.data(), dst.data(), stride);
    for (int i = 0; i < height; ++i) {
        for (int j = 0; j < width; ++j) {
            const kv::RemapTableEntry& e = table.entries[i * width + j];
            for (int k = 0; k < 2; ++k) {
                // source counts pixels, so the byte offset is twice that plus the channel.
                // Neighbours of the same channel lie 2 bytes to the right and 2 * width bytes
                // down; steps of 1 would mix the two channels.
                const std::uint8_t* p = src.data() + 2 * e.source + k;
                const int sum = p[0] * e.w00 + p[2] * e.w01 + p[2 * width] * e.w10 + p[2 * width + 2] * e.w11;
                ASSERT_EQ(dst[i * stride + 2 * j + k], sum >> 9) << i << ", " << j << ", " << k;
            }
        }
        for (int j = 2 * width; j < stride; ++j) ASSERT_EQ(dst[i * stride + j], 1);
    }
}

// A smooth picture keeps OpenCV's 1/32-pixel interpolation steps within one grey level.
cv::Mat smoothPicture(int width, int height, int channels) {
    // Values stay between 7.5 and 247.5, so the cast to a byte never wraps. The shift by c gives
    // the channels different patterns, so that mixing them up would show.
    cv::Mat image(height, width, CV_8UC(channels));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c)
                image.ptr<std::uint8_t>(y)[channels * x + c] = static_cast<std::uint8_t>(
                    127.5 + 120 * std::sin(0.031 * x + 0.7 * c) * std::cos(0.023 * y - 0.4 * c));
    return image;
}

TEST(RemapTable, SampledPlanesMatchOpenCvRemap) {
    const Homography h = rotatingHomography();
    cv::Mat mapX, mapY;
    openCvMaps(&h, mapX, mapY);
    // Our positions are clamped to the 2 x 2 neighbourhoods inside the image.
    mapX = cv::min(cv::max(mapX, 0.0), 640 - 1.01);
    mapY = cv::min(cv::max(mapY, 0.0), 480 - 1.01);
    const kv::RemapTable table = kv::buildRemapTable(kFisheye, kPinhole, &h);

    const cv::Mat grey = smoothPicture(640, 480, 1);
    cv::Mat expected;
    cv::remap(grey, expected, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    // Padded rows: the padding stays untouched.
    cv::Mat padded(480, 700, CV_8UC1, cv::Scalar(77));
    kv::applyRemapTable(table, grey.data, padded.data, padded.step);
    double worst = cv::norm(padded.colRange(0, 640), expected, cv::NORM_INF);
    EXPECT_LE(worst, 2);
    EXPECT_EQ(cv::countNonZero(padded.colRange(640, 700) != 77), 0);

    // The chroma plane is sampled through its own half-size table, pair by pair.
    const kv::RemapTable half = kv::buildRemapTable(
        KBIntrinsicsBlock{kFisheye.fx / 2, kFisheye.fy / 2, kFisheye.cx / 2, kFisheye.cy / 2, kFisheye.k1,
                          kFisheye.k2, kFisheye.k3, kFisheye.k4, 320, 240},
        VL::Intrinsics(320, 240, kPinhole.fx / 2, kPinhole.fy / 2, kPinhole.cx / 2, kPinhole.cy / 2, 0, 0, 0,
                       0, 0),
        nullptr);
    const cv::Mat pairs = smoothPicture(320, 240, 2);
    cv::Mat halfX(240, 320, CV_32FC1), halfY(240, 320, CV_32FC1);
    for (int i = 0; i < 240; ++i) {
        for (int j = 0; j < 320; ++j) {
            // OpenCV's maps are rebuilt from the table's own entries, so this part tests only the
            // blending of pairs, not the positions. x is x0 plus the summed right-hand weights
            // over 512; a sum of 128 gives x0 + 0.25.
            const kv::RemapTableEntry& e = half.entries[i * 320 + j];
            halfX.at<float>(i, j) = e.source % 320 + (e.w01 + e.w11) / 512.f;
            halfY.at<float>(i, j) = e.source / 320 + (e.w10 + e.w11) / 512.f;
        }
    }
    cv::Mat expectedPairs, pairsOut(240, 320, CV_8UC2);
    cv::remap(pairs, expectedPairs, halfX, halfY, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    kv::applyRemapTableToPairs(half, pairs.data, pairsOut.data, pairsOut.step);
    EXPECT_LE(cv::norm(pairsOut, expectedPairs, cv::NORM_INF), 2);
}

std::uint64_t fnv1a(const void* data, std::size_t size) {
    std::uint64_t h = 14695981039346656037ull;
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

std::uint64_t tableHash(const kv::RemapTable& t) {
    // The raw memory of the entries is hashed, so the result also depends on their field order,
    // byte order and freedom from padding. Width and height are not part of it.
    return fnv1a(t.entries.data(), t.entries.size() * sizeof(kv::RemapTableEntry));
}

// The tables are pinned to the bit: the hashes were taken from the row-by-row build on one
// thread, and a build shared out over OpenCV's pool must give the same bytes. The cases cover
// both sides of the size at which the build goes parallel, one-row and one-column stripes,
// positions clamped on every side and NaN positions.
TEST(RemapTable, BuildsAreBitIdenticalWhateverTheThreadCount) {
    const Homography turn = rotatingHomography();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Sizes run from 333 x 17 to 1280 x 800, with 2 x 2000 and 2000 x 2 for narrow stripes. The
    // last two cases bring in a NaN distortion coefficient and a zero pinhole focal length.
    struct Case {
        KBIntrinsicsBlock fisheye;
        VL::Intrinsics pinhole;
        bool turned;
        std::uint64_t hash;
    } cases[] = {
        {kFisheye, kPinhole, false, 0xe7225b6e8b54715aull},
        {kFisheye, kPinhole, true, 0xbc7505698c3c6dbeull},
        {{560.f, 561.f, 641.3f, 399.2f, 0.08f, -0.015f, 0.004f, -0.0006f, 1280, 800},
         VL::Intrinsics(1280, 800, 420.f, 420.f, 640.f, 400.f, 0.f, 0.f, 0.f, 0.f, 0.f),
         true,
         0x39fbffb329d99da8ull},
        {{280.f, 280.5f, 320.4f, 199.4f, 0.08f, -0.015f, 0.004f, -0.0006f, 640, 400},
         VL::Intrinsics(640, 400, 210.f, 210.f, 320.f, 200.f, 0.f, 0.f, 0.f, 0.f, 0.f),
         true,
         0x3362bfac2090ad6ull},
        {{90.f, 95.f, 160.f, 8.f, 0.3f, -0.1f, 0.02f, 0.f, 333, 17},
         VL::Intrinsics(333, 17, 40.f, 30.f, 150.f, 9.f, 0.f, 0.f, 0.f, 0.f, 0.f),
         false,
         0xc37af4f03901da52ull},
        {{1.f, 1.f, 1.f, 1000.f, 0.f, 0.f, 0.f, 0.f, 2, 2000},
         VL::Intrinsics(2, 2000, 0.5f, 2.f, 1.f, 900.f, 0.f, 0.f, 0.f, 0.f, 0.f),
         false,
         0xc2a1198d85583415ull},
        {{600.f, 1.f, 1000.f, 1.f, 0.1f, 0.f, 0.f, 0.f, 2000, 2},
         VL::Intrinsics(2000, 2, 700.f, 3.f, 1100.f, 1.f, 0.f, 0.f, 0.f, 0.f, 0.f),
         true,
         0x65601a50c68e92adull},
        {{281.5f, 280.75f, 321.3f, 238.6f, 0.08f, -0.015f, 0.004f, nan, 640, 480},
         kPinhole,
         false,
         0x9f421de0d663e325ull},
        {kFisheye, VL::Intrinsics(640, 480, 0.f, 212.f, 318.2f, 241.7f, 0.f, 0.f, 0.f, 0.f, 0.f), false,
         0xcb737dc4db0f8925ull},
    };
    const int saved = cv::getNumThreads();
    for (const Case& c : cases) {
        const Homography* h = c.turned ? &turn : nullptr;
        cv::setNumThreads(1);
        const kv::RemapTable serial = kv::buildRemapTable(c.fisheye, c.pinhole, h);
        // The thread count is a global OpenCV setting, so it is put back before the assertion
        // below can leave the test early.
        cv::setNumThreads(saved);
        const kv::RemapTable shared = kv::buildRemapTable(c.fisheye, c.pinhole, h);
        ASSERT_EQ(serial.entries.size(), std::size_t(c.fisheye.width) * c.fisheye.height);
        // On a mismatch the message prints the hash actually found. Comparing both builds with the
        // stored value, not just with each other, also catches a change that alters them alike.
        EXPECT_EQ(tableHash(serial), c.hash)
            << c.fisheye.width << " x " << c.fisheye.height << std::hex << " 0x" << tableHash(serial);
        EXPECT_EQ(tableHash(shared), c.hash) << c.fisheye.width << " x " << c.fisheye.height;
    }
}

}  // namespace
