#pragma once

#include <cstdint>

#include "sensor/image/image.h"

namespace kv {

struct SobelGradient {
    std::int16_t gx;
    std::int16_t gy;
};

using GradientImage = Image<SobelGradient, NoImageInfo>;

// 3 x 3 Sobel gradients of an 8-bit grey image (rows at its stride); border pixels are 0.
void computeSobelGradients(const std::uint8_t* grey, std::int32_t width, std::int32_t height,
                           std::int64_t stride, GradientImage& gradients);

template <class I>
void computeSobelGradients(const Image<std::uint8_t, I>& grey, GradientImage& gradients) {
    computeSobelGradients(grey.pixels.data, grey.width, grey.height, grey.stride, gradients);
}

}  // namespace kv
