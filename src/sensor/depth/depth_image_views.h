#pragma once

#include <cstdint>

#include "sensor/image/image.h"

namespace kv {

// A plain image over another image's pixels, without copying: the view does not own them and
// must not outlive them.
template <class T, class I>
void asPlainImageView(const Image<T, I>& image, Image<T, NoImageInfo>& view) {
    const std::uint64_t bytes = static_cast<std::uint64_t>(image.width > 0 ? image.width : 0) *
                                static_cast<std::uint64_t>(image.height > 0 ? image.height : 0) * sizeof(T);
    view.pixels.attachExternal(image.pixels.data, bytes <= image.pixels.size ? bytes : image.pixels.size,
                               false);
    view.width = image.width;
    view.height = image.height;
    view.stride = static_cast<std::int64_t>(image.width) * static_cast<std::int64_t>(sizeof(T));
    view.info = NoImageInfo{};
    view.auxiliaryAction = nullptr;
    view.prepareAction = nullptr;
}

template <class I>
void asFloatImageView(const Image<float, I>& depth, Image<float, NoImageInfo>& view) {
    asPlainImageView(depth, view);
}

template <class I>
void asSampleImageView(const Image<std::uint16_t, I>& plane, Image<std::uint16_t, NoImageInfo>& view) {
    asPlainImageView(plane, view);
}

}  // namespace kv
