/*
 * Tests whether one entry of a cost curve stands out as a minimum, and draws a histogram as
 * horizontal bars, one image row per bin, with the peak rows coloured. The two functions share no
 * state.
 */
#include "planedetector/height_sweep.h"

#include "planedetector/debug_colours.h"

namespace kv {

namespace {

constexpr int kBarWidth = 400;

}  // namespace

bool isClearLocalMinimum(const std::vector<float>& costs, std::size_t l, float least, float a, float b) {
    const std::size_t n = costs.size();
    // Three neighbours are needed on each side, so l runs from 3 to n - 4.
    if (l < 3 || l + 3 >= n) return false;
    const float c = costs[l];
    if (std::isnan(c) || c > 1.5f * least || c > least + a) return false;
    // Costs must not fall when moving outwards. Equal costs pass, and so does a NaN neighbour,
    // since comparing with it is false.
    for (std::size_t k = 1; k <= 3; ++k)
        if (costs[l + k - 1] > costs[l + k] || costs[l - k + 1] > costs[l - k]) return false;
    float m = 0.0f;
    for (std::size_t k = l - 3; k <= l + 3; ++k)
        if (k != l && !std::isnan(costs[k])) m = std::max(m, costs[k]);
    // With m = 12 and b = 1, c = 10 passes both limits, 10.8 and 11.
    return !(c > 0.9f * m) && !(c > m - b);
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
        if (value < fullScale) length = value > 0.0f ? static_cast<int>(value / fullScale * kBarWidth) : 0;
        std::fill_n(row, length, KVVector4<std::uint8_t>{160, 160, 160, 255});
    }
    for (std::int32_t p : peaks) {
        if (p < 0 || p >= count) continue;
        const Colour3 colour = colourRamp(static_cast<float>(p), 0.0f, static_cast<float>(count));
        KVVector4<std::uint8_t>* row = image->row(p);
        // Stops at the first black pixel, so only the bar itself is recoloured.
        for (int x = 0; x < kBarWidth && (row[x].x != 0 || row[x].y != 0 || row[x].z != 0); ++x)
            row[x] = {colour[0], colour[1], colour[2], 255};
    }
    return image;
}

}  // namespace kv
