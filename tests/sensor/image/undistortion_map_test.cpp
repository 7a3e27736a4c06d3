/*
 * Tests the two stages of undistortion: building a table that gives, for each target pixel, the
 * byte offsets of two source rows and two blend weights, and applying such tables to a luma plane
 * and an interleaved chroma plane. Positions and pictures are compared with OpenCV within a
 * tolerance, while table bytes are pinned by hashes and output bytes by a plain scalar sampler,
 * both exactly. Chroma goes through the same code as luma, with half-size cameras and two bytes
 * per sample. Most cases derive from one distorted camera and its distortion-free counterpart.
 */
#include "sensor/image/undistortion_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "core/math/nan.h"

namespace {

using kv::UndistortionTable;

const VL::Intrinsics kDistorted(640, 480, 420.f, 418.f, 322.4f, 237.9f, -0.21f, 0.05f, -0.004f, 0.f, 0.f);

// Works on its own copy of the camera, so the caller's stays distorted. A scale below 1 widens the
// view: 0.8 turns a focal length of 420 into 336, and target pixels near the edge may then fall
// outside the source.
VL::Intrinsics withoutDistortion(VL::Intrinsics k, float focalScale) {
    k.fx *= focalScale;
    k.fy *= focalScale;
    k.k1 = k.k2 = k.k3 = k.p1 = k.p2 = 0.f;
    return k;
}

// OpenCV's maps are in sample coordinates (pixel centres at integers): both principal points
// move by half a pixel to compare with positions measured from pixel corners.
void openCvMaps(const VL::Intrinsics& s, const VL::Intrinsics& t, cv::Mat& mapX, cv::Mat& mapY) {
    const cv::Matx33d source(s.fx, 0, s.cx - 0.5, 0, s.fy, s.cy - 0.5, 0, 0, 1);
    const cv::Matx33d target(t.fx, 0, t.cx - 0.5, 0, t.fy, t.cy - 0.5, 0, 0, 1);
    // OpenCV expects the order k1, k2, p1, p2, k3. The tangential pair is passed as zero because
    // the tables leave those terms out.
    const std::vector<double> d{s.k1, s.k2, 0.0, 0.0, s.k3};
    cv::initUndistortRectifyMap(source, d, cv::Matx33d::eye(), target, cv::Size(s.width, s.height), CV_32FC1,
                                mapX, mapY);
}

TEST(UndistortionMap, PositionsMatchOpenCvUndistortionMaps) {
    const VL::Intrinsics target = withoutDistortion(kDistorted, 0.8f);
    for (int plane = 0; plane < 2; ++plane) {
        const int b = plane + 1;
        const VL::Intrinsics s = plane ? kv::halfSizeIntrinsics(kDistorted) : kDistorted;
        const VL::Intrinsics t = plane ? kv::halfSizeIntrinsics(target) : target;
        // Both planes get a stride of 656, from 640 + 16 and 2 * 320 + 16, so the padding shows up
        // any mix-up of width and stride.
        const std::int64_t stride = b * s.width + 16;
        const UndistortionTable table = kv::buildUndistortionTable(s, t, stride, b);
        ASSERT_EQ(table.width, s.width);
        ASSERT_EQ(table.stride, stride);
        cv::Mat mapX, mapY;
        openCvMaps(s, t, mapX, mapY);
        int compared = 0;
        for (int r = 0; r < s.height; ++r) {
            for (int c = 0; c < s.width; ++c) {
                const kv::RemapEntry& e = table.entries[r * s.width + c];
                ASSERT_EQ(e.offset1, e.offset0 + stride);
                const float x = mapX.at<float>(r, c), y = mapY.at<float>(r, c);
                // OpenCV leaves positions outside the picture as they are, while the table clamps
                // them, so only those inside can be compared.
                if (x < 0 || y < 0 || x > s.width - 1 || y > s.height - 1) continue;
                // An offset splits into row and column by the stride. For stride 656 and two bytes
                // per sample, offset 1320 is row 2 with 8 bytes left over, which is column 4. The
                // fraction is then added to the whole column.
                const double u = (e.offset0 % stride) / b + e.fracX;
                const double v = e.offset0 / stride + e.fracY;
                ASSERT_NEAR(u, x, 2e-3) << plane << " " << r << " " << c;
                ASSERT_NEAR(v, y, 2e-3) << plane << " " << r << " " << c;
                ++compared;
            }
        }
        // Without this count the test would also pass if nearly every position were skipped as
        // outside.
        EXPECT_GT(compared, s.width * s.height / 2);
    }
}

TEST(UndistortionMap, WithoutDistortionEachEntrySamplesItsOwnPixel) {
    const VL::Intrinsics k = withoutDistortion(kDistorted, 1.f);
    const UndistortionTable table = kv::buildUndistortionTable(k, k, 640, 1);
    for (int r = 0; r < 480; ++r) {
        for (int c = 0; c < 640; ++c) {
            const kv::RemapEntry& e = table.entries[r * 640 + c];
            const int iu = e.offset0 % 640, iv = e.offset0 / 640;
            // Whole part and fraction are checked as a sum, because rounding may give column 5 as
            // 4 plus 0.9999 just as well as 5 plus 0.
            EXPECT_NEAR(iu + e.fracX, c, 1e-3);
            EXPECT_NEAR(iv + e.fracY, r, 1e-3);
            // The right neighbour must still lie in the row, so the last column is stored as
            // column 638 with full weight on its neighbour. The last row is handled alike, as row
            // 478 with weight 1.
            if (c == 639) {
                EXPECT_EQ(iu, 638);
                EXPECT_EQ(e.fracX, 1.f);
            }
            if (r == 479) {
                EXPECT_EQ(iv, 478);
                EXPECT_EQ(e.fracY, 1.f);
            }
        }
    }
}

TEST(UndistortionMap, OutsidePositionsClampToTheBorder) {
    // A target looking far to the upper left of the source.
    VL::Intrinsics t = withoutDistortion(kDistorted, 1.f);
    // With equal focal lengths, target column c looks at source column c - 5000, so even the last
    // one, 639, lands at about -4361. Rows behave the same way, and both coordinates clamp to 0.
    t.cx += 5000.f;
    t.cy += 5000.f;
    const UndistortionTable table = kv::buildUndistortionTable(withoutDistortion(kDistorted, 1.f), t, 640, 1);
    for (const kv::RemapEntry& e : table.entries) {
        EXPECT_EQ(e.offset0, 0);
        EXPECT_EQ(e.fracX, 0.f);
        EXPECT_EQ(e.fracY, 0.f);
    }
    // NaN positions go to the first sample too.
    t.fx = kv::unknownFloat();
    // The loop binds to a member of the temporary table, which keeps the whole table alive until
    // the loop ends.
    for (const kv::RemapEntry& e : kv::buildUndistortionTable(kDistorted, t, 640, 1).entries)
        EXPECT_EQ(e.offset0, 0);
}

TEST(UndistortionMap, OnlyTheRadialTermsAreApplied) {
    VL::Intrinsics tangential = kDistorted;
    tangential.p1 = 0.01f;
    tangential.p2 = -0.02f;
    const VL::Intrinsics t = withoutDistortion(kDistorted, 0.9f);
    const UndistortionTable a = kv::buildUndistortionTable(kDistorted, t, 640, 1);
    const UndistortionTable b = kv::buildUndistortionTable(tangential, t, 640, 1);
    ASSERT_EQ(a.entries.size(), b.entries.size());
    // Comparing raw bytes asks for more than equal positions: even a difference in the last bit of
    // a weight fails. The sizes are asserted first so that the comparison cannot run past the
    // shorter table.
    EXPECT_EQ(std::memcmp(a.entries.data(), b.entries.data(), a.entries.size() * sizeof(kv::RemapEntry)), 0);
}

TEST(UndistortionMap, PlanesWithoutATwoByTwoNeighbourhoodGetNoTable) {
    const VL::Intrinsics k = withoutDistortion(kDistorted, 1.f);
    struct Case {
        int width, height;
        std::int64_t stride;
        int bytes;
    } cases[] = {{1, 480, 640, 1},   {640, 1, 640, 1},   {0, 0, 0, 1},
                 {640, 480, 639, 1}, {320, 240, 639, 2}, {640, 480, std::int64_t(1) << 31, 1}};
    for (const Case& c : cases) {
        // Only the source takes the size of the case. The target keeps 640 x 480, so an empty
        // table is due to the source size, the stride or the sample width.
        VL::Intrinsics s = k;
        s.width = c.width;
        s.height = c.height;
        const UndistortionTable table = kv::buildUndistortionTable(s, k, c.stride, c.bytes);
        EXPECT_TRUE(table.entries.empty()) << c.width << " x " << c.height << " stride " << c.stride;
    }
}

// The stride is in bytes and has to be a multiple of the channel count, as the Mat is built with
// whole pixels per row; the padding stays 0. Values run from 7.5 to 247.5, so nothing saturates,
// and change by at most about 3.7 per pixel, so small differences in position hardly alter a
// sample. Each channel has its own phase, which would reveal swapped channels.
cv::Mat smoothPicture(int width, int height, int channels, int stride) {
    cv::Mat image(height, stride / channels, CV_8UC(channels), cv::Scalar::all(0));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c)
                image.ptr<std::uint8_t>(y)[channels * x + c] = static_cast<std::uint8_t>(
                    127.5 + 120 * std::sin(0.031 * x + 0.9 * c) * std::cos(0.023 * y - 0.3 * c));
    return image;
}

TEST(UndistortionMap, AppliedMapsMatchOpenCvRemapAndKeepThePadding) {
    kv::UndistortionMapper mapper;
    const VL::Intrinsics target = withoutDistortion(kDistorted, 0.8f);
    // The luma rows carry 32 bytes of padding and the chroma rows 16, so using one plane's stride
    // for the other would be noticed.
    const int lumaStride = 672, chromaStride = 656;
    kv::computeUndistortionMaps(mapper, lumaStride, chromaStride, kDistorted, target);
    const cv::Mat y = smoothPicture(640, 480, 1, lumaStride);
    const cv::Mat cbcr = smoothPicture(320, 240, 2, chromaStride);
    // The outputs start out as 9 everywhere, so a write beyond the picture width shows as a
    // changed padding byte.
    cv::Mat outY(480, lumaStride, CV_8UC1, cv::Scalar(9));
    cv::Mat outCbCr(240, chromaStride / 2, CV_8UC2, cv::Scalar::all(9));
    kv::applyUndistortionMaps(mapper, y.data, cbcr.data, outY.data, outCbCr.data, lumaStride, chromaStride);

    cv::Mat mapX, mapY, expected;
    openCvMaps(kDistorted, target, mapX, mapY);
    // Replicating the border gives outside positions the nearest edge pixel, which is what the
    // clamped table entries do. The column range keeps the padding out of the picture OpenCV sees.
    cv::remap(y.colRange(0, 640), expected, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    EXPECT_LE(cv::norm(outY.colRange(0, 640), expected, cv::NORM_INF), 2);
    EXPECT_EQ(cv::countNonZero(outY.colRange(640, lumaStride) != 9), 0);

    openCvMaps(kv::halfSizeIntrinsics(kDistorted), kv::halfSizeIntrinsics(target), mapX, mapY);
    cv::remap(cbcr.colRange(0, 320), expected, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    EXPECT_LE(cv::norm(outCbCr.colRange(0, 320), expected, cv::NORM_INF), 2);
    // countNonZero takes one channel only, so the pairs are reshaped into single bytes first.
    cv::Mat padding = outCbCr.colRange(320, chromaStride / 2).clone().reshape(1);
    EXPECT_EQ(cv::countNonZero(padding != 9), 0);

    // Without chroma pointers only the luma plane is written.
    cv::Mat untouched(240, chromaStride / 2, CV_8UC2, cv::Scalar::all(5));
    // Here the chroma output is given and only the input is null, which is already enough to leave
    // that plane alone.
    kv::applyUndistortionMaps(mapper, y.data, nullptr, outY.data, untouched.data, lumaStride, chromaStride);
    EXPECT_EQ(cv::countNonZero(untouched.reshape(1) != 5), 0);
}

TEST(UndistortionMap, HalfSizeIntrinsics) {
    const VL::Intrinsics odd(641, 481, 420.f, 418.f, 322.f, 238.f, -0.2f, 0.05f, 0.01f, 0.001f, 0.002f);
    const VL::Intrinsics half = kv::halfSizeIntrinsics(odd);
    // The odd width 641 halves to 320, so the scale is 320 / 641, a little under 0.5. The same
    // factor applies to the vertical values, although 240 / 481 differs slightly. The distortion
    // terms stay as they are, since they act on coordinates already divided by the focal length.
    const float s = 320.f / 641.f;
    EXPECT_EQ(half.width, 320);
    EXPECT_EQ(half.height, 240);
    EXPECT_EQ(half.fx, 420.f * s);
    EXPECT_EQ(half.cy, 238.f * s);
    EXPECT_EQ(half.k1, odd.k1);
    EXPECT_EQ(half.p2, odd.p2);
}

std::uint64_t fnv1a(const void* data, std::size_t size) {
    std::uint64_t h = 14695981039346656037ull;
    const auto* p = static_cast<const unsigned char*>(data);
    // The xor comes before the multiplication, and the unsigned product wraps modulo 2^64.
    // Swapping the two steps gives another hash and invalidates the pinned values.
    for (std::size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// Hashes the entries as they lie in memory. Reordering or adding fields in the entry type, or a
// machine with another byte order, therefore changes the hashes even when the positions are the
// same.
std::uint64_t tableHash(const UndistortionTable& t) {
    return fnv1a(t.entries.data(), t.entries.size() * sizeof(kv::RemapEntry));
}

// The tables are pinned to the bit: the hashes were taken from the row-by-row build on one
// thread, and a build shared out over OpenCV's pool must give the same bytes. The cases cover
// both sides of the size at which the build goes parallel, luma and chroma planes with padded
// strides, strides and row counts beyond 16 bits, three bytes per sample, one-row and one-column
// stripes, widths that are not a multiple of four, positions clamped on every side and NaN
// positions.
TEST(UndistortionMap, BuildsAreBitIdenticalWhateverTheThreadCount) {
    const VL::Intrinsics wide(1280, 800, 700, 700, 641, 399, -0.3f, 0.1f, -0.02f, 0.f, 0.f);
    VL::Intrinsics wideTarget = withoutDistortion(wide, 1.f);
    wideTarget.fx = wideTarget.fy = 620.f;
    VL::Intrinsics pincushion = kDistorted;
    // A positive k1 pushes positions away from the centre, so those near the edges leave the
    // picture and get clamped.
    pincushion.k1 = 0.4f;
    VL::Intrinsics unknown = kDistorted;
    unknown.k1 = kv::unknownFloat();
    // A zero focal length puts every column at infinity; radial terms of one sign keep most of
    // those positions infinite instead of NaN.
    VL::Intrinsics oneSign = kDistorted;
    oneSign.k2 = -0.05f;
    VL::Intrinsics flat = withoutDistortion(kDistorted, 1.f);
    flat.fx = 0.f;
    // 333 is 4 * 83 + 1, leaving one column over after steps of four. With three bytes per sample
    // a row takes 999 bytes, which just fits the stride of 1000 used below.
    const VL::Intrinsics odd(333, 17, 150.f, 140.f, 160.f, 8.f, -0.25f, 0.06f, 0.f, 0.f, 0.f);
    const VL::Intrinsics tall(2, 2000, 1.f, 900.f, 1.f, 1000.f, 0.1f, 0.f, 0.f, 0.f, 0.f);
    const VL::Intrinsics flatRow(2000, 2, 700.f, 1.f, 1000.f, 1.f, -0.2f, 0.f, 0.f, 0.f, 0.f);
    // Paired below with a stride of 40000, which is more than a signed 16-bit value can hold
    // (32767). The next camera passes the same limit with its row count.
    const VL::Intrinsics strip(700, 60, 500.f, 480.f, 350.f, 30.f, -0.2f, 0.03f, 0.f, 0.f, 0.f);
    const VL::Intrinsics column(8, 40000, 30.f, 20000.f, 4.f, 20000.f, -0.2f, 0.03f, 0.f, 0.f, 0.f);
    struct Case {
        VL::Intrinsics source, target;
        std::int64_t stride;
        int bytes;
        std::uint64_t hash;
    } cases[] = {
        {kDistorted, withoutDistortion(kDistorted, 0.8f), 640, 1, 0x5189d5dd15cf2cc6ull},
        {kv::halfSizeIntrinsics(kDistorted), kv::halfSizeIntrinsics(withoutDistortion(kDistorted, 0.8f)), 656,
         2, 0xd65d5004aed8c745ull},
        {wide, wideTarget, 1280, 1, 0xfea8a5e23c071724ull},
        {kv::halfSizeIntrinsics(wide), kv::halfSizeIntrinsics(wideTarget), 1280, 2, 0xd55553e3c6868729ull},
        {pincushion, withoutDistortion(kDistorted, 1.f), 704, 1, 0x24401b9b2fe376a1ull},
        {unknown, withoutDistortion(kDistorted, 1.f), 640, 1, 0xa064915b2e1a2325ull},
        {oneSign, flat, 640, 1, 0x11da2160f7044445ull},
        {odd, withoutDistortion(odd, 1.2f), 400, 1, 0x1ea8f74003dfa3dbull},
        {tall, withoutDistortion(tall, 1.f), 4, 2, 0xc92f68dd47ff4aa5ull},
        {flatRow, withoutDistortion(flatRow, 0.9f), 2000, 1, 0xf10aab968a9ca319ull},
        {strip, withoutDistortion(strip, 0.9f), 40000, 1, 0xd609742ece7c3e82ull},
        {column, withoutDistortion(column, 0.9f), 8, 1, 0x1172a22b1cabe215ull},
        {odd, withoutDistortion(odd, 0.8f), 1000, 3, 0x5c1368bfdd874654ull},
    };
    const int saved = cv::getNumThreads();
    for (const Case& c : cases) {
        cv::setNumThreads(1);
        const UndistortionTable serial = kv::buildUndistortionTable(c.source, c.target, c.stride, c.bytes);
        // The thread count is a setting of the whole process. It is restored before the first
        // assertion, so a failure here cannot leave later tests on one thread.
        cv::setNumThreads(saved);
        const UndistortionTable shared = kv::buildUndistortionTable(c.source, c.target, c.stride, c.bytes);
        // A refused build gives an empty table; checking the size first reports that plainly
        // instead of as a wrong hash.
        ASSERT_EQ(serial.entries.size(), std::size_t(c.source.width) * c.source.height);
        EXPECT_EQ(tableHash(serial), c.hash)
            << c.source.width << " x " << c.source.height << std::hex << " 0x" << tableHash(serial);
        EXPECT_EQ(tableHash(shared), c.hash) << c.source.width << " x " << c.source.height;
    }
}

}  // namespace

namespace {

// The bilinear sample of one byte as the pixel pass defines it, written out plainly.
std::uint8_t referenceSample(const std::uint8_t* top, const std::uint8_t* bottom, int step, float fx,
                             float fy) {
    // The weights are the products of fx, fy and their complements, multiplied out. For fx 0.5 and
    // fy 0.25, p is 0.125 and the weights are 0.375, 0.375, 0.125 and 0.125, summing to 1. Results
    // are compared exactly, so regrouping the terms could change the rounding and fail the tests.
    const float p = fx * fy;
    const float v =
        top[0] * (1.0f - fx - fy + p) + top[step] * (fx - p) + bottom[0] * (fy - p) + bottom[step] * p;
    // The clamp must come before the cast, since converting a float outside the byte range is
    // undefined. The cast drops the fraction: 99.9 becomes 99.
    return static_cast<std::uint8_t>(std::min(std::max(v, 0.0f), 255.0f));
}

// Recomputes each output byte from the mapper's own entries, so it checks the pixel pass and not
// whether the entries are right. A failed assertion leaves only this function; the calling test
// goes on.
void expectPlainSamples(const kv::UndistortionMapper& mapper, const std::uint8_t* y, const std::uint8_t* cbcr,
                        const std::vector<std::uint8_t>& outY, const std::vector<std::uint8_t>& outCbCr,
                        int lumaStride, int chromaStride) {
    const UndistortionTable& luma = mapper.maps.luma;
    for (int r = 0; r < luma.height; ++r)
        for (int c = 0; c < luma.width; ++c) {
            const kv::RemapEntry& e = luma.entries[std::size_t(r) * luma.width + c];
            ASSERT_EQ(outY[std::size_t(r) * lumaStride + c],
                      referenceSample(&y[e.offset0], &y[e.offset1], 1, e.fracX, e.fracY))
                << "width " << luma.width << ", luma " << r << ", " << c;
        }
    const UndistortionTable& chroma = mapper.maps.chroma;
    for (int r = 0; r < chroma.height; ++r)
        for (int c = 0; c < chroma.width; ++c) {
            const kv::RemapEntry& f = chroma.entries[std::size_t(r) * chroma.width + c];
            // Both bytes of a pair share one entry. The horizontal neighbour of each is two bytes
            // on, at the same place in the next pair.
            for (int k = 0; k < 2; ++k)
                ASSERT_EQ(outCbCr[std::size_t(r) * chromaStride + 2 * c + k],
                          referenceSample(&cbcr[f.offset0 + k], &cbcr[f.offset1 + k], 2, f.fracX, f.fracY))
                    << "width " << chroma.width << ", chroma " << r << ", " << c << ", " << k;
        }
}

}  // namespace

// Random tables over random planes, with widths that leave every remainder of the four-sample
// steps and weights outside 0 to 1 that drive the sums past both clamps: every byte must be the
// plain sample's.
TEST(UndistortionMap, AppliedTablesGiveThePlainBilinearSampleOfEveryByte) {
    // A fixed seed makes a failure repeat with the same tables.
    cv::RNG rng(7);
    for (const int width : {1, 2, 3, 4, 5, 7, 8, 61, 64}) {
        const int height = 9, lumaStride = width + 5, chromaStride = 2 * width + 6;
        // The extra row is needed because an entry may start in row 8, the last one, and then
        // reads its lower samples from row 9.
        std::vector<std::uint8_t> y(lumaStride * (height + 1)), cbcr(chromaStride * (height + 1));
        for (auto& b : y) b = static_cast<std::uint8_t>(rng.uniform(0, 256));
        for (auto& b : cbcr) b = static_cast<std::uint8_t>(rng.uniform(0, 256));
        const auto randomTable = [&](int stride, int bytesPerSample) {
            UndistortionTable t;
            t.width = width;
            t.height = height;
            t.stride = stride;
            t.entries.resize(std::size_t(width) * height);
            for (auto& e : t.entries) {
                // The upper bound is exclusive, so the column stops at width - 2 and its right
                // neighbour is still a picture sample. At width 1 the column is 0 and the
                // neighbour comes from the padding, which holds random bytes too.
                const int row = rng.uniform(0, height), column = rng.uniform(0, width - (width > 1 ? 1 : 0));
                e.offset0 = row * stride + column * bytesPerSample;
                e.offset1 = e.offset0 + stride;
                const bool wild = rng.uniform(0, 8) == 0;
                // With both weights at 2, for example, the four factors are 1, -2, -2 and 4, so
                // the sum can range from -1020 to 1275.
                e.fracX = wild ? rng.uniform(-2.0f, 3.0f) : rng.uniform(0.0f, 1.0f);
                e.fracY = wild ? rng.uniform(-2.0f, 3.0f) : rng.uniform(0.0f, 1.0f);
                // Random draws rarely hit the exact ends 0 and 1, so some entries are set to them
                // on purpose.
                if (rng.uniform(0, 16) == 0) e.fracX = 0.0f;
                if (rng.uniform(0, 16) == 0) e.fracY = 1.0f;
            }
            return t;
        };
        kv::UndistortionMapper mapper;
        // The tables go straight into the mapper, because a build would clamp the weights and
        // refuse a width of 1.
        mapper.maps.luma = randomTable(lumaStride, 1);
        mapper.maps.chroma = randomTable(chromaStride, 2);
        std::vector<std::uint8_t> outY(lumaStride * height, 3), outCbCr(chromaStride * height, 3);
        kv::applyUndistortionMaps(mapper, y.data(), cbcr.data(), outY.data(), outCbCr.data(), lumaStride,
                                  chromaStride);
        expectPlainSamples(mapper, y.data(), cbcr.data(), outY, outCbCr, lumaStride, chromaStride);
        for (int r = 0; r < height; ++r) {
            // The output was filled with 3, so padding that still holds 3 was not written, even
            // where the last step covers fewer than four samples.
            for (int c = width; c < lumaStride; ++c) ASSERT_EQ(outY[r * lumaStride + c], 3);
            for (int c = 2 * width; c < chromaStride; ++c) ASSERT_EQ(outCbCr[r * chromaStride + c], 3);
        }
    }
}

// A real table over a whole frame, where the weights are not round numbers.
TEST(UndistortionMap, AppliedCameraTablesGiveThePlainBilinearSampleOfEveryByte) {
    kv::UndistortionMapper mapper;
    const VL::Intrinsics source(1280, 800, 600.f, 598.f, 641.3f, 399.1f, -0.28f, 0.09f, -0.012f, 0.f, 0.f);
    // Both strides are 1280 and leave no padding: 1280 luma bytes or 640 chroma pairs fill a row.
    kv::computeUndistortionMaps(mapper, 1280, 1280, source, withoutDistortion(source, 0.85f));
    const cv::Mat y = smoothPicture(1280, 800, 1, 1280), cbcr = smoothPicture(640, 400, 2, 1280);
    std::vector<std::uint8_t> outY(1280 * 800), outCbCr(1280 * 400);
    kv::applyUndistortionMaps(mapper, y.data, cbcr.data, outY.data(), outCbCr.data(), 1280, 1280);
    expectPlainSamples(mapper, y.data, cbcr.data, outY, outCbCr, 1280, 1280);
}
