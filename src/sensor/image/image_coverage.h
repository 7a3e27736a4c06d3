#pragma once

#include <cstdint>

#include "sensor/image/image.h"

namespace kv {

// True when the image's pixel bytes hold height rows of width pixels at its stride.
template <class T, class I>
bool pixelsCoverImage(const Image<T, I>& image) {
    if (image.width <= 0 || image.height <= 0) return image.width >= 0 && image.height >= 0;
    const std::int64_t rowBytes =
        static_cast<std::int64_t>(image.width) * static_cast<std::int64_t>(sizeof(T));
    if (image.stride < rowBytes || !image.pixels.data) return false;
    const std::uint64_t last =
        static_cast<std::uint64_t>(image.height - 1) * static_cast<std::uint64_t>(image.stride);
    return last <= image.pixels.size && static_cast<std::uint64_t>(rowBytes) <= image.pixels.size - last;
}

}  // namespace kv
