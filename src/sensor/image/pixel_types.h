#pragma once

#include <cstdint>

namespace kv {

// Pixel types of the images: plain components with no invariants, left uninitialised so that
// sizing an image never touches its pixels.
template <class T>
struct KVVector3 {
    T x;
    T y;
    T z;
};

template <class T>
struct KVVector4 {
    T x;
    T y;
    T z;
    T w;
};

// One interleaved chroma sample of a 4:2:0 image.
struct ChromaPair {
    std::uint8_t cb;
    std::uint8_t cr;
};

static_assert(sizeof(KVVector3<std::uint8_t>) == 3 && sizeof(KVVector4<std::uint8_t>) == 4 &&
                  sizeof(KVVector3<float>) == 12 && sizeof(ChromaPair) == 2,
              "pixels are packed");

}  // namespace kv
