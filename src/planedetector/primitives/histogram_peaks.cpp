/*
 * Smooths a histogram and picks its strongest free bin. The picker scans the inner bins for the
 * largest value, collects the bins that share it, and settles a tie by comparing sums over ever
 * wider windows. Both functions are pure: which bins are taken comes from the caller, who must
 * mark a picked bin before asking for the next.
 */
#include "planedetector/primitives/histogram_peaks.h"

#include <cmath>
#include <limits>

namespace kv {

std::vector<float> smoothHistogram(const std::vector<float>& values) {
    static const float kWeights[5] = {0.25f, 0.5f, 1.0f, 0.5f, 0.25f};
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(values.size());
    std::vector<float> out(values.size(), 0.0f);
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        float sum = 0.0f;
        for (std::ptrdiff_t k = -2; k <= 2; ++k) {
            const std::ptrdiff_t j = i + k;
            // The weights are not rescaled at the borders: with all bins 1, an inner bin gives 2.5
            // but bin 0 only 1 + 0.5 + 0.25 = 1.75.
            if (j >= 0 && j < n) sum += kWeights[k + 2] * values[static_cast<size_t>(j)];
        }
        out[static_cast<size_t>(i)] = sum;
    }
    return out;
}

std::int32_t pickHistogramPeak(const std::vector<float>& values, const std::vector<bool>& taken,
                               float minimum) {
    const std::int64_t n = static_cast<std::int64_t>(values.size());
    // Bins past the end of taken count as free, so a shorter or empty vector is accepted.
    auto open = [&](std::int64_t i) {
        return i >= static_cast<std::int64_t>(taken.size()) || !taken[size_t(i)];
    };
    // The largest candidate, minus infinity included; the lowest float when there is none.
    float best = std::numeric_limits<float>::lowest();
    bool seen = false;
    for (std::int64_t i = 1; i < n - 1; ++i) {
        const float v = values[size_t(i)];
        if (!open(i) || std::isnan(v)) continue;
        if (!seen || v > best) best = v;
        seen = true;
    }
    if (minimum > best) return -1;

    std::vector<std::int64_t> ties;
    for (std::int64_t i = 1; i < n - 1; ++i)
        if (open(i) && values[size_t(i)] == best) ties.push_back(i);
    // A NaN minimum passes the test above without any bin reaching it.
    if (ties.empty()) return -1;
    if (ties.size() == 1) return static_cast<std::int32_t>(ties[0]);

    // The window sums include taken and border bins. For {0, 5, 1, 5, 3} bins 1 and 3 tie; at w =
    // 1 their sums are 6 and 9, so bin 3 wins. The loop ends at w = n - 1 at the latest, when each
    // window covers everything.
    for (std::int64_t w = 1;; ++w) {
        float bestSum = std::numeric_limits<float>::lowest();
        std::int64_t leader = -1;
        int leaders = 0;
        bool allCoverEverything = true;
        for (std::int64_t t : ties) {
            const std::int64_t from = t - w < 0 ? 0 : t - w;
            const std::int64_t to = t + w > n - 1 ? n - 1 : t + w;
            if (from > 0 || to < n - 1) allCoverEverything = false;
            float sum = 0.0f;
            for (std::int64_t i = from; i <= to; ++i) sum += values[size_t(i)];
            if (sum > bestSum) {
                bestSum = sum;
                leader = t;
                leaders = 1;
            } else if (sum == bestSum) {
                ++leaders;
            }
        }
        if (leaders == 1) return static_cast<std::int32_t>(leader);
        // Wider windows cannot tell the ties apart any more.
        if (allCoverEverything) return static_cast<std::int32_t>(ties[0]);
    }
}

}  // namespace kv
