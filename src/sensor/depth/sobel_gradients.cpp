/*
 * Derives signed horizontal and vertical brightness slopes by zeroing the whole output and then
 * overwriting just the inner pixels, so the border, a null input and an image under 3 pixels a
 * side all read as no gradient.
 */
#include "sensor/depth/sobel_gradients.h"

#include <cstring>

namespace kv {

void computeSobelGradients(const std::uint8_t* grey, std::int32_t width, std::int32_t height,
                           std::int64_t stride, GradientImage& gradients) {
    if (!gradients.allocate(width, height)) return;
    if (gradients.pixels.size) std::memset(gradients.pixels.data, 0, gradients.pixels.size);
    if (!grey || width < 3 || height < 3) return;
    for (std::int32_t i = 1; i + 1 < height; ++i) {
        const std::uint8_t* above = grey + (i - 1) * stride;
        const std::uint8_t* here = grey + i * stride;
        const std::uint8_t* below = grey + (i + 1) * stride;
        SobelGradient* out = gradients.row(i);
        // 16-bit lanes hold every sum exactly (|g| <= 1020); the loop vectorises eight wide.
        for (std::int32_t j = 1; j + 1 < width; ++j) {
            // Right column minus left, the middle row counted twice: a step from 0 on the left to
            // 255 on the right gives 4 * 255 = 1020, and a flat patch gives 0.
            const std::int16_t gx = static_cast<std::int16_t>(above[j + 1] + 2 * here[j + 1] + below[j + 1] -
                                                              above[j - 1] - 2 * here[j - 1] - below[j - 1]);
            const std::int16_t gy = static_cast<std::int16_t>(below[j - 1] + 2 * below[j] + below[j + 1] -
                                                              above[j - 1] - 2 * above[j] - above[j + 1]);
            out[j] = {gx, gy};
        }
    }
}

}  // namespace kv
