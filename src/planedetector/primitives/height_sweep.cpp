/*
 * Supports a sweep over candidate heights: warps patch positions through a homography and samples
 * them, judges minima in a cost curve, picks peaks from a smoothed histogram and draws that
 * histogram as bars. The pieces share no state beyond per-thread scratch buffers in the warp. NaN
 * marks unknown entries, and the comparisons are written so that its outcome is deliberate in each
 * place.
 */
#include "planedetector/primitives/height_sweep.h"

#include "core/math/nan.h"
#include "planedetector/primitives/debug_colours.h"

namespace kv {

namespace {

constexpr int kBarWidth = 400;

}  // namespace

bool warpPatchValues(const GrayCameraImage& image, const Matrix3f& h, const std::array<float, 2>* positions,
                     std::size_t count, const std::array<Pixel2f, 4>& corners, float* out) {
    int positive = 0;
    for (const Pixel2f& corner : corners) {
        const float w = h[2] * corner[0] + h[5] * corner[1] + h[8];
        // Counts corners with positive depth; a count of 1 to 3 means the patch crosses the line
        // sent to infinity, where inside corners would prove nothing about the points between
        // them.
        positive += w > 0.0f;
        if (!insideForBilinear(image, mapThroughHomography(h, corner[0], corner[1]))) return false;
    }
    // With the same sign of depth at every corner the patch maps into the hull of its corners.
    if (positive != 0 && positive != 4) return false;
    // Kept per thread so that repeated calls reuse the capacity instead of allocating.
    thread_local std::vector<float> xs, ys;
    xs.resize(count);
    ys.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
        const Pixel2f q = mapThroughHomography(h, positions[k][0], positions[k][1]);
        xs[k] = q[0];
        ys[k] = q[1];
    }
    sampleGrayBilinear(image, xs.data(), ys.data(), count, out);
    return true;
}

bool isClearLocalMinimum(const std::vector<float>& costs, std::size_t l, float least, float a, float b) {
    const std::size_t n = costs.size();
    // Guarantees three neighbours on both sides, so curves under seven entries have no minimum.
    if (l < 3 || l + 3 >= n) return false;
    const float c = costs[l];
    if (std::isnan(c) || c > 1.5f * least || c > least + a) return false;
    for (std::size_t k = 1; k <= 3; ++k)
        if (costs[l + k - 1] > costs[l + k] || costs[l - k + 1] > costs[l - k]) return false;
    float m = 0.0f;
    for (std::size_t k = l - 3; k <= l + 3; ++k)
        if (k != l && !std::isnan(costs[k])) m = std::max(m, costs[k]);
    // With c = 0.5, a largest neighbour of 0.55 fails since 0.9 * 0.55 = 0.495, while 0.6 passes
    // the ratio and then needs b of about 0.1 or less.
    return !(c > 0.9f * m) && !(c > m - b);
}

std::map<std::int32_t, float> pickSmoothedLocalPeaks(const std::vector<float>& bins, std::int32_t count,
                                                     float minimum, float min, float step) {
    const int n = static_cast<int>(bins.size());
    std::vector<float> smoothed(bins.size(), 0.0f);
    const float weights[5] = {0.25f, 0.5f, 1.0f, 0.5f, 0.25f};
    // Spreads each bin over its neighbours, dropping what falls outside. The weights sum to 2.5
    // and are not normalised: a lone 4 becomes 1, 2, 4, 2, 1, and minimum is compared with such
    // sums.
    for (int k = 0; k < n; ++k)
        for (int o = -2; o <= 2; ++o)
            if (k + o >= 0 && k + o < n)
                smoothed[static_cast<std::size_t>(k + o)] += weights[o + 2] * bins[k];
    std::map<std::int32_t, float> peaks;
    for (std::int32_t round = 0; round < count; ++round) {
        float best = -std::numeric_limits<float>::max();
        int found = -1;
        for (int j = 1; j + 1 < n; ++j) {
            const float v = smoothed[static_cast<std::size_t>(j)];
            // Strict on both sides, so a flat top of equal bins yields no peak, and a NaN
            // neighbour rules the bin out.
            if (v > smoothed[j - 1] && v > smoothed[j + 1] && v > best) {
                best = v;
                found = j;
            }
        }
        if (found < 0 || minimum > best) break;
        peaks.emplace(found, (static_cast<float>(found) + 0.5f) * step + min);
        // NaN keeps the bin and its neighbours from being picked again.
        smoothed[static_cast<std::size_t>(found)] = unknownFloat();
    }
    return peaks;
}

std::shared_ptr<RgbaCameraImage> histogramBarImage(const std::vector<float>& values,
                                                   const std::vector<std::int32_t>& peaks, float fullScale) {
    auto image = std::make_shared<RgbaCameraImage>();
    const int count = static_cast<int>(values.size());
    image->allocate(kBarWidth, count);
    for (int i = 0; i < count; ++i) {
        KVVector4<std::uint8_t>* row = image->row(i);
        std::fill_n(row, kBarWidth, KVVector4<std::uint8_t>{0, 0, 0, 255});
        const float value = values[static_cast<std::size_t>(i)];
        int length = kBarWidth;
        // NaN fails the comparison and keeps the full bar; 30 of a full scale of 120 gives 100
        // pixels.
        if (value < fullScale) length = value > 0.0f ? static_cast<int>(value / fullScale * kBarWidth) : 0;
        std::fill_n(row, length, KVVector4<std::uint8_t>{160, 160, 160, 255});
    }
    for (std::int32_t p : peaks) {
        if (p < 0 || p >= count) continue;
        const Colour3 colour = colourRamp(static_cast<float>(p), 0.0f, static_cast<float>(count));
        KVVector4<std::uint8_t>* row = image->row(p);
        // The first black pixel marks the bar's end, so a peak with an empty bar stays invisible.
        for (int x = 0; x < kBarWidth && (row[x].x != 0 || row[x].y != 0 || row[x].z != 0); ++x)
            row[x] = {colour[0], colour[1], colour[2], 255};
    }
    return image;
}

}  // namespace kv
