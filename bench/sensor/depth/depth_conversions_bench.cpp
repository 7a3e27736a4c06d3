// Depth conversions of a 640 x 480 frame against the reference a user would otherwise write, timed
// alternately in the same iterations (`ratio` = ours / reference; at most 1 is the target):
// - speckle filtering of packed disparity against cv::filterSpeckles (CV_16S, newVal -16);
// - disparity to depth against a cv::Mat expression of the same formula;
// - a point image from depth against a plain per-pixel loop of the same formula;
// - rays of a distorted camera from the cached table against cv::undistortPoints, each followed by
//   the multiply with depth.
//
// Parameters: image width and height in pixels (640 x 480).

#include <benchmark/benchmark.h>

#include <cmath>
#include <limits>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "../codecs/synthetic_depth.h"
#include "../../support/side_by_side.h"
#include "sensor/depth/depth_point_image.h"
#include "sensor/depth/disparity_to_depth.h"
#include "sensor/depth/speckle_filter.h"
#include "sensor/depth/unprojection_table.h"

namespace {

using kv::bench::runSideBySide;

// The synthetic room's disparity with isolated speckles sprinkled over it.
cv::Mat speckled(int w, int h) {
    const auto samples = kv::bench::syntheticPackedDisparity(w, h);
    cv::Mat m(h, w, CV_16U);
    std::memcpy(m.data, samples.data(), samples.size() * 2);
    // At 640 x 480 this makes 6,144 writes. Row and column repeat together every 1,920 steps (the
    // least common multiple of 480 and 640), so they land on 1,920 distinct pixels and the last
    // write wins. n = 1 hits row 239, column 409. The int products hold up to about a million
    // pixels.
    for (int n = 0; n < w * h / 50; ++n) {
        const int i = (n * 7919) % h, j = (n * 104729) % w;
        // Seven levels from 0x4000 to 0x5800, 0x400 apart, which is eight times the filter's
        // tolerance of 128. The low four bits, the confidence, are 0.
        m.at<std::uint16_t>(i, j) = static_cast<std::uint16_t>(0x4000 + (n % 7) * 0x400);
    }
    return m;
}

void BM_FilterSpeckles(benchmark::State& state) {
    kv::bench::OpenCvThreads one(1);
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const cv::Mat source = speckled(w, h);
    cv::Mat ours = source.clone(), reference;
    kv::ByteBuffer scratch;
    cv::Mat buffer;
    {
        cv::Mat check = source.clone(), signedCheck;
        // This only allocates the CV_16S image; its saturated values are replaced by the raw bits
        // below. Saturation would turn 0xFFF0 into 32767, while the same bits read as signed are
        // -16, the newVal that marks a pixel as already removed.
        source.convertTo(signedCheck, CV_16S);
        std::memcpy(signedCheck.data, source.data, source.total() * 2);
        // Regions of up to 100 pixels are removed; neighbours belong together when they differ by
        // at most 128, half a pixel of disparity at 256 units a pixel.
        kv::filterSpecklesDisparity16(check.ptr<std::uint16_t>(), w, h, w, 100, 128, scratch);
        cv::filterSpeckles(signedCheck, -16, 100, 128);
        if (std::memcmp(check.data, signedCheck.data, source.total() * 2) != 0)
            state.SkipWithError("results differ");
    }
    reference = source.clone();
    runSideBySide(
        state,
        [&] {
            // The filter works in place, so each step starts from a fresh copy; the reference pays
            // for the same copy.
            source.copyTo(ours);
            kv::filterSpecklesDisparity16Fast(ours.ptr<std::uint16_t>(), w, h, w, 100, 128, scratch);
        },
        [&] {
            std::memcpy(reference.data, source.data, source.total() * 2);
            // A signed view of the same bytes, with no copy or conversion.
            cv::Mat view(h, w, CV_16S, reference.data);
            cv::filterSpeckles(view, -16, 100, 128, buffer);
        });
}

// Calibration for the disparity benchmark. The reference there repeats the 60, 200 and 202 as
// literals, so a change here must be made there too. The unequal focal lengths keep the column
// term (l - m) from vanishing.
kv::DisparityFrameHeader stereoHeader(int w, int h) {
    kv::DisparityFrameHeader header;
    header.stereoParameters[1] = 60.0f;
    header.intrinsicsB = VL::Intrinsics(w, h, 200, 200, w / 4.0f, h / 4.0f, 0, 0, 0, 0, 0);
    header.intrinsicsC = VL::Intrinsics(w, h, 202, 202, w / 4.0f, h / 4.0f, 0, 0, 0, 0, 0);
    header.disparityOffset = 0.25f;
    header.disparityBias = 0.0f;
    return header;
}

void BM_DisparityToDepth(benchmark::State& state) {
    kv::bench::OpenCvThreads one(1);
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const auto samples = kv::bench::syntheticPackedDisparity(w, h);
    const auto table = kv::disparityLookupTable(0.5f);
    const kv::DisparityFrameHeader header = stereoHeader(w, h);
    std::vector<float> ours(samples.size());
    // The same formula with OpenCV: the disparity from the packed fields, valid for integer parts
    // 2 to 239 and confidences of at least 7, then z = m b l / ((j - cx / phi)(l - m) + d l), kept
    // where the disparity is valid and z finite.
    const cv::Mat packed(h, w, CV_16U, const_cast<std::uint16_t*>(samples.data()));
    const float phi = kv::resolutionFactorForWidth(w), m = phi * 200.0f, l = phi * 202.0f, b = 60.0f;
    const float offset = header.disparityOffset + header.disparityBias;
    cv::Mat columnTerm(1, w, CV_32F);
    // Depends on the column alone, so it is worked out once and repeated over the rows outside the
    // timed part.
    for (int j = 0; j < w; ++j)
        columnTerm.at<float>(0, j) = (static_cast<float>(j) - header.intrinsicsC.cx / phi) * (l - m);
    const cv::Mat columnTerms = cv::repeat(columnTerm, h, 1);
    cv::Mat masked, disparity, depth, confidence, valid, denominator;
    auto reference = [&] {
        cv::bitwise_and(packed, cv::Scalar(0xFFF0), masked);
        // Drops the confidence and scales to pixels: 4 bits for the shift and 4 for the sixteenths
        // make 256. A depth of 3000 mm is packed as 0x80F, masked to 0x800, and 2048 / 256 = 8 =
        // 60 * 400 / 3000.
        masked.convertTo(disparity, CV_32F, 1.0 / 256.0);
        cv::bitwise_and(packed, cv::Scalar(0xF), confidence);
        // Bounds on the packed value stand for the disparity: 0x200 is 2 and 0xF000 is 240. The
        // no-depth code 0xFFF0 fails both the upper bound and the confidence test.
        valid = (confidence >= 7) & (packed >= 0x200) & (packed < 0xF000);
        // The denominator is built in two steps: d * l plus the column term, then the constant
        // offset * l, which amounts to (d + offset) * l.
        cv::scaleAdd(disparity, l, columnTerms, denominator);
        denominator += offset * l;
        cv::divide(m * b * l, denominator, depth);
        depth.setTo(std::numeric_limits<float>::quiet_NaN(), ~valid);
    };
    kv::depthFromDisparitySamples(samples.data(), w, h, w, header, table.data(), false, ours.data(), w);
    reference();
    // A step of 997 shares no factor with a width of 640, so the samples wander over the columns.
    // The tolerance is relative, 3 mm at 3000 mm. Pixels that are NaN on either side are not
    // compared.
    for (int n = 0; n < w * h; n += 997) {
        const float r = depth.at<float>(n / w, n % w);
        if (!std::isnan(ours[n]) && std::fabs(ours[n] - r) > 1e-3f * r) state.SkipWithError("results differ");
    }
    runSideBySide(
        state,
        [&] {
            kv::depthFromDisparitySamples(samples.data(), w, h, w, header, table.data(), false, ours.data(),
                                          w);
        },
        reference);
}

void BM_PointImage(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const std::vector<float> depthValues = kv::bench::syntheticRoomDepth(w, h);
    kv::Image<float, kv::NoImageInfo> depth;
    depth.allocate(w, h);
    std::memcpy(depth.pixels.data, depthValues.data(), depthValues.size() * 4);
    const VL::Intrinsics K(w, h, 500, 500, w / 2.0f, h / 2.0f, 0, 0, 0, 0, 0);
    kv::PointImage ours;
    std::vector<float> plain(static_cast<std::size_t>(w) * h * 3);
    auto loop = [&] {
        // Pixel j has its centre at j + 0.5, so the half is taken off the principal point once.
        // With cx = 320, column 320 at 3 m gives x = 0.5 * 3 / 500 = 0.003 m.
        const float a = K.cx - 0.5f, bb = K.cy - 0.5f;
        for (int i = 0; i < h; ++i)
            for (int j = 0; j < w; ++j) {
                const float z = 0.001f * depthValues[static_cast<std::size_t>(i) * w + j];
                float* p = &plain[(static_cast<std::size_t>(i) * w + j) * 3];
                // Keep this order of operations: the check below compares bits, so another
                // rounding would fail it. Even holes count, since left of the centre a negative
                // factor times zero depth gives -0, which differs from +0 in memcmp.
                p[0] = (static_cast<float>(j) - a) * z / K.fx;
                p[1] = (static_cast<float>(i) - bb) * z / K.fy;
                p[2] = z;
            }
    };
    kv::depthMillimetresToPointImage(depth, K, ours);
    loop();
    if (std::memcmp(ours.pixels.data, plain.data(), plain.size() * 4) != 0)
        state.SkipWithError("results differ");
    runSideBySide(
        state, [&] { kv::depthMillimetresToPointImage(depth, K, ours); }, loop);
}

void BM_DistortedRays(benchmark::State& state) {
    kv::bench::OpenCvThreads one(1);
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const std::vector<float> depthValues = kv::bench::syntheticRoomDepth(w, h);
    const VL::Intrinsics K(w, h, 500, 500, w / 2.0f, h / 2.0f, -0.1f, 0.02f, 0, 0.001f, 0.0005f);
    std::vector<cv::Point2f> pixels;
    // Row by row, so that pixels[n] and depthValues[n] are the same pixel. Coordinates are pixel
    // centres, and cx and cy are therefore used without the half taken off.
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j) pixels.emplace_back(j + 0.5f, i + 0.5f);
    const cv::Matx33d camera(K.fx, 0, K.cx, 0, K.fy, K.cy, 0, 0, 1);
    // OpenCV's order, with k3 after the tangential terms.
    const std::vector<double> coefficients{K.k1, K.k2, K.p1, K.p2, K.k3};
    std::vector<cv::Point2f> normalised;
    std::vector<float> ours(pixels.size() * 3), reference(pixels.size() * 3);
    auto cached = [&] {
        // The lookup is timed with the multiply. Holding `table` through the loop keeps the rays
        // that `rays` points into alive.
        auto table = kv::UnprojectionTableCache::instance().get(K, true);
        const auto* rays = reinterpret_cast<const kv::KVVector3<float>*>(table->rays.pixels.data);
        for (std::size_t n = 0; n < pixels.size(); ++n) {
            const float z = 0.001f * depthValues[n];
            // Only x and y of the ray are used; the depth itself becomes the third coordinate, as
            // for a ray with z = 1.
            ours[3 * n] = rays[n].x * z, ours[3 * n + 1] = rays[n].y * z, ours[3 * n + 2] = z;
        }
    };
    auto opencv = [&] {
        // With no rectification or new camera matrix given, the results are normalised
        // coordinates, ready to be multiplied by depth.
        cv::undistortPoints(pixels, normalised, camera, coefficients);
        for (std::size_t n = 0; n < pixels.size(); ++n) {
            const float z = 0.001f * depthValues[n];
            reference[3 * n] = normalised[n].x * z, reference[3 * n + 1] = normalised[n].y * z,
                          reference[3 * n + 2] = z;
        }
    };
    // Run once before timing, to fill both outputs for the check and to keep first-use work on the
    // table out of the measurement.
    cached();
    opencv();
    // 101 leaves 2 when divided by 3, so the samples cycle through x, z and y. The limit is
    // absolute: 2 mm, as the values are in metres.
    for (std::size_t n = 0; n < ours.size(); n += 101)
        if (std::fabs(ours[n] - reference[n]) > 2e-3f) state.SkipWithError("results differ");
    runSideBySide(state, cached, opencv);
}

// The two arguments arrive as range(0) and range(1). The synthetic room takes a remainder by w /
// 5, so a width below 5 would divide by zero.
BENCHMARK(BM_FilterSpeckles)->Args({640, 480})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DisparityToDepth)->Args({640, 480})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PointImage)->Args({640, 480})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DistortedRays)->Args({640, 480})->Unit(benchmark::kMicrosecond);

}  // namespace
