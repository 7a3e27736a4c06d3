#pragma once

#include <cstdint>

namespace kv {

// The encoded formats the library reads.
enum class EncodedImageKind { Png, Jpeg, Bmp };

// The kind and the width and height an encoded image declares, read from its signature and header
// alone. False for bytes of any other format, a header cut short, or a size of zero or less (a JPEG
// that leaves its height to a later marker included).
bool readEncodedImageHeader(const uint8_t* bytes, uint64_t size, EncodedImageKind& kind, int64_t& width,
                            int64_t& height);

}  // namespace kv
