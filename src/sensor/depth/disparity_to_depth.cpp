/*
 * Turns packed 16-bit disparity samples into depth by way of a 65536-entry table and the stereo
 * geometry in the frame header. The plane and the packed-image entry points both end in
 * depthFromDisparitySamples, which looks up a row of disparities and hands it to depthRow for the
 * arithmetic. NaN marks an unknown value from the table through to the output, so rejected samples
 * need no flag of their own. Tables and speckle scratch are kept per thread and reused between
 * frames.
 */
#include "sensor/depth/disparity_to_depth.h"

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "sensor/depth/speckle_filter.h"
#include "sensor/image/image_coverage.h"

namespace kv {

namespace {

// The confidence the last table on any thread was built for.
std::atomic<float> lastMinimumConfidence{std::numeric_limits<float>::quiet_NaN()};

constexpr float kFrameMinimumConfidence = 0.5f;

void ensureTable(DisparityThreadState& state, float minimumConfidence) {
    const float last = lastMinimumConfidence.load(std::memory_order_relaxed);
    // The comparison is negated so that NaN, the starting value of last, counts as a change and
    // leads to a build.
    if (state.table.empty() || !(std::fabs(minimumConfidence - last) <= 1e-6f)) {
        state.table = disparityLookupTable(minimumConfidence);
        lastMinimumConfidence.store(minimumConfidence, std::memory_order_relaxed);
    }
}

// One row of depth from the row's looked-up disparities. Cloned for AVX2, which only widens the lanes: the
// operations and their order, and so the results, are the same on every processor.
__attribute__((target_clones("avx2", "default"))) void depthRow(const float* disparity, std::int32_t width,
                                                                float offset, float numerator, float l,
                                                                const float* columnTerm, float* out) {
    const float nan = unknownFloat();
    for (std::int32_t j = 0; j < width; ++j) {
        // A NaN disparity makes d NaN, which fails d >= 0 below, so rejected samples end up as NaN
        // without a test of their own.
        const float d = offset + disparity[j];
        const float z = numerator / (columnTerm[j] + d * l);
        // |z| <= FLT_MAX is false for both infinities and for NaN.
        out[j] = (std::fabs(z) <= FLT_MAX && d >= 0.0f) ? z : nan;
    }
}

}  // namespace

std::vector<float> disparityLookupTable(float minimumConfidence) {
    std::vector<float> table(65536);
    // A minimum of 0.5 gives 7.5, floored to 7, so confidences 0 to 6 are rejected. The range
    // tests must precede the cast, since converting a float that int16 cannot hold is undefined.
    // NaN fails the first test and gets threshold 0, which rejects nothing.
    const float scaled = minimumConfidence * 15.0f;
    // Confidences are 0 to 15; anything beyond only needs to stay beyond.
    const int threshold = !(scaled > -32768.0f) ? 0
                          : scaled >= 32767.0f  ? 32767
                                                : static_cast<std::int16_t>(std::floor(scaled));
    for (int i = 0; i < 65536; ++i) {
        // The high byte is the whole disparity, the next four bits are sixteenths and the low four
        // the confidence. 0x6488 splits into 100, 8 and 8, which gives 100.5 at threshold 7.
        const int whole = i >> 8;
        if (whole < 2 || whole > 239 || (i & 0xF) < threshold) {
            table[i] = unknownFloat();
        } else {
            table[i] = static_cast<float>(whole) + static_cast<float>((i >> 4) & 0xF) * 0.0625f;
        }
    }
    return table;
}

float resolutionFactorForWidth(std::int32_t width) {
    static const struct {
        std::int64_t width;
        float factor;
    } rows[] = {{0, unknownFloat()}, {320, 4.0f}, {640, 2.0f}, {1280, 1.0f}};
    std::int64_t best = -1;
    float factor = rows[0].factor;
    for (const auto& row : rows) {
        // Widened to 64 bits so that extreme widths cannot overflow the subtraction. Width 480 is
        // 160 away from both 320 and 640; the strict comparison below keeps the earlier row, so
        // its factor is 4.
        const std::int64_t distance = std::llabs(static_cast<std::int64_t>(width) - row.width);
        if (best < 0 || distance < best) {
            best = distance;
            factor = row.factor;
        }
    }
    return factor;
}

void depthFromDisparitySamples(const std::uint16_t* samples, std::int32_t width, std::int32_t height,
                               std::int64_t sampleStride, const DisparityFrameHeader& header,
                               const float* table, bool useFocalOverrides, float* depth,
                               std::int64_t depthStride) {
    if (!samples || !depth || width <= 0 || height <= 0) return;
    // Unknown offset terms count as zero, and an unknown cx or fx of C is taken from B. The
    // baseline has no such fallback: if it is NaN, the whole image is NaN.
    const float d4 = std::isnan(header.stereoParameters[3]) ? 0.0f : header.stereoParameters[3];
    const float baseline = header.stereoParameters[1];
    const float cx = std::isnan(header.intrinsicsC.cx) ? header.intrinsicsB.cx : header.intrinsicsC.cx;
    const float fC = std::isnan(header.intrinsicsC.fx) ? header.intrinsicsB.fx : header.intrinsicsC.fx;
    const float g = std::isnan(header.disparityOffset) ? 0.0f : header.disparityOffset;
    const float offset = g + header.disparityBias + d4;
    const float phi = resolutionFactorForWidth(width);
    float m, l;
    // Both overrides must be known, otherwise neither is used. They are taken as they are, without
    // the resolution factor.
    if (useFocalOverrides && !std::isnan(header.focalB) && !std::isnan(header.focalC)) {
        m = header.focalB;
        l = header.focalC;
    } else {
        m = phi * header.intrinsicsB.fx;
        l = phi * fC;
    }
    // With l equal to m the column term vanishes and z reduces to m * baseline / d, for example
    // 600 * 0.1 / 20 = 3.
    const float numerator = m * baseline * l;
    const float lm = l - m;
    // For widths up to 160 phi is NaN, which makes centre and every column term NaN, so the image
    // is unknown even with focal overrides.
    const float centre = cx / phi;
    std::vector<float> columnTerm(static_cast<std::size_t>(width)),
        disparity(static_cast<std::size_t>(width));
    for (std::int32_t j = 0; j < width; ++j) columnTerm[j] = (static_cast<float>(j) - centre) * lm;
    for (std::int32_t i = 0; i < height; ++i) {
        const std::uint16_t* s = samples + i * sampleStride;
        // The index can be any 16-bit value, so the caller's table must have all 65536 entries.
        for (std::int32_t j = 0; j < width; ++j) disparity[j] = table[s[j]];
        depthRow(disparity.data(), width, offset, numerator, l, columnTerm.data(), depth + i * depthStride);
    }
}

void depthFromDisparityPlane(const DisparityPlane& plane, Image<float, DepthImageInfo>& depth,
                             const float* table, bool useFocalOverrides) {
    // Allocation comes before the plane is checked, so a plane with too few pixels still gives an
    // image of the right size, filled with NaN.
    if (!depth.allocate(plane.width, plane.height)) return;
    if (!pixelsCoverImage(plane) || plane.width <= 0 || plane.height <= 0) {
        for (std::int32_t i = 0; i < depth.height; ++i)
            std::fill(depth.row(i), depth.row(i) + depth.width, unknownFloat());
        return;
    }
    // Image strides are in bytes; the sample function counts elements, hence the division by the
    // element sizes 2 and 4.
    depthFromDisparitySamples(reinterpret_cast<const std::uint16_t*>(plane.pixels.data), plane.width,
                              plane.height, plane.stride / 2, plane.info, table, useFocalOverrides,
                              reinterpret_cast<float*>(depth.pixels.data), depth.stride / 4);
}

// The reference points to thread-local storage, so it must stay on the calling thread and not
// outlive it.
DisparityThreadState& disparityFrameThreadState() {
    thread_local DisparityThreadState state;
    ensureTable(state, kFrameMinimumConfidence);
    return state;
}

void decodePackedDisparityImage(const std::uint16_t* samples, std::int32_t width, std::int32_t height,
                                std::int64_t sampleStride, const DisparityFrameHeader& header,
                                std::vector<float>& out, std::int32_t window) {
    // Separate from the state of disparityFrameThreadState, so the two conversions never share
    // scratch memory.
    thread_local DisparityThreadState state;
    if (state.table.empty()) state.table = disparityLookupTable(kFrameMinimumConfidence);
    // Cleared before the input check, so bad input leaves out empty; the Image overload uses that
    // to skip its copy.
    out.clear();
    if (!samples || width <= 0 || height <= 0) return;
    const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
    std::vector<std::uint16_t> copy(w * h);
    // Rows are packed without the source stride. The filter then works on this copy and the
    // caller's samples stay unchanged.
    for (std::size_t i = 0; i < h; ++i) std::memcpy(&copy[i * w], samples + i * sampleStride, 2 * w);
    // Multiplied in 64 bits, since a window of 50000 already gives 2500000000, more than int32
    // holds.
    const std::int64_t maxSize = static_cast<std::int64_t>(window) * static_cast<std::int64_t>(window);
    filterSpecklesDisparity16(copy.data(), width, height, width, maxSize, 128, state.scratch);
    out.resize(w * h);
    depthFromDisparitySamples(copy.data(), width, height, width, header, state.table.data(), false,
                              out.data(), width);
}

}  // namespace kv
