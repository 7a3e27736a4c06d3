#pragma once

#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

#include "core/files/byte_buffer.h"
#include "sensor/image/pixel_types.h"

namespace kv {

// The info record of images that carry no metadata.
struct NoImageInfo {};

struct DepthImageInfo;

// A pixel image: pixel type T, metadata record I. Row r starts at byte r * stride of the pixels;
// images sized by allocate have stride = width * sizeof(T), images over foreign memory keep the
// stride they were given. Copies are deep (the pixels are copied).
template <class T, class I>
class Image {
  public:
    using Pixel = T;
    using Info = I;

    I info{};
    ByteBuffer pixels;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int64_t stride = 0;
    // An action carried with the image.
    std::function<void()> auxiliaryAction;
    // When set, run by readers before they read the pixels.
    std::function<void()> prepareAction;

    Image() = default;
    Image(const Image& other)
        : info(other.info),
          width(other.width),
          height(other.height),
          stride(other.stride),
          auxiliaryAction(other.auxiliaryAction),
          prepareAction(other.prepareAction) {
        pixels.copyFrom(other.pixels);
    }
    Image& operator=(const Image& other) {
        if (this != &other) *this = Image(other);
        return *this;
    }
    Image(Image&&) noexcept = default;
    Image& operator=(Image&&) noexcept = default;
    ~Image() = default;

    // Sizes the image to width x height with packed rows and resets its info; the memory is kept
    // when large enough. A depth image already of that size is left as it is, pixels and info
    // included. False, leaving the image unchanged, for a negative size or pixels that cannot grow
    // (memory lent from outside).
    bool allocate(std::int32_t newWidth, std::int32_t newHeight, bool keepContents = false) {
        if (newWidth < 0 || newHeight < 0) return false;
        if (std::is_same<I, DepthImageInfo>::value && newWidth == width && newHeight == height) return true;
        const std::int64_t newStride =
            static_cast<std::int64_t>(newWidth) * static_cast<std::int64_t>(sizeof(T));
        const std::uint64_t bytes =
            static_cast<std::uint64_t>(newHeight) * static_cast<std::uint64_t>(newStride);
        if (!pixels.resize(bytes, keepContents, false, false)) return false;
        width = newWidth;
        height = newHeight;
        stride = newStride;
        info = I{};
        return true;
    }

    // Halves source into target by 2 x 2 box means; provided for Image<float, NoImageInfo>.
    static void downsample2x(const Image& source, Image& target);

    T* row(std::int32_t r) { return reinterpret_cast<T*>(pixels.data + r * stride); }
    T* at(std::int32_t x, std::int32_t y) {
        return reinterpret_cast<T*>(pixels.data + y * stride + static_cast<std::int64_t>(sizeof(T)) * x);
    }
    const T* row(std::int32_t r) const { return reinterpret_cast<const T*>(pixels.data + r * stride); }
};

template <>
void Image<float, NoImageInfo>::downsample2x(const Image<float, NoImageInfo>& source,
                                             Image<float, NoImageInfo>& target);

}  // namespace kv
