#include "sensor/image/image_header.h"

#include <cstring>

namespace kv {

namespace {

uint32_t bigEndian16(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 8 | p[1];
}

uint32_t bigEndian32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

uint32_t littleEndian32(const uint8_t* p) {
    return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[1]) << 8 | p[0];
}

bool pngSize(const uint8_t* bytes, uint64_t size, int64_t& width, int64_t& height) {
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // The signature, then the header chunk, which must come first: length 13, "IHDR", width, height.
    if (size < 24 || std::memcmp(bytes, kSignature, 8) != 0) return false;
    if (bigEndian32(bytes + 8) != 13 || std::memcmp(bytes + 12, "IHDR", 4) != 0) return false;
    width = bigEndian32(bytes + 16);
    height = bigEndian32(bytes + 20);
    return true;
}

bool isStartOfFrame(uint8_t marker) {
    // C4 (Huffman tables), C8 (reserved) and CC (arithmetic conditioning) are not frame headers.
    return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

bool jpegSize(const uint8_t* bytes, uint64_t size, int64_t& width, int64_t& height) {
    if (size < 3 || bytes[0] != 0xff || bytes[1] != 0xd8 || bytes[2] != 0xff) return false;
    uint64_t at = 2;
    // Walks the marker segments up to the frame header; scan data only starts after it.
    while (at + 1 < size) {
        if (bytes[at] != 0xff) return false;
        const uint8_t marker = bytes[at + 1];
        if (marker == 0xff) {  // fill byte before a marker
            ++at;
            continue;
        }
        at += 2;
        if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) continue;    // no length follows
        if (marker == 0xd8 || marker == 0xd9 || marker == 0xda) return false;  // no frame header first
        if (at + 2 > size) return false;
        const uint64_t length = bigEndian16(bytes + at);
        if (length < 2 || length > size - at) return false;
        if (isStartOfFrame(marker)) {
            if (length < 7) return false;
            height = bigEndian16(bytes + at + 3);
            width = bigEndian16(bytes + at + 5);
            return true;
        }
        at += length;
    }
    return false;
}

bool bmpSize(const uint8_t* bytes, uint64_t size, int64_t& width, int64_t& height) {
    if (size < 18 || bytes[0] != 'B' || bytes[1] != 'M') return false;
    const uint32_t headerSize = littleEndian32(bytes + 14);
    if (headerSize == 12) {  // the old core header: 16-bit unsigned sizes
        if (size < 22) return false;
        width = bytes[18] | bytes[19] << 8;
        height = bytes[20] | bytes[21] << 8;
        return true;
    }
    if (headerSize < 40 || size < 26) return false;
    // Signed 32-bit; a negative height stores the rows top-down.
    width = static_cast<int32_t>(littleEndian32(bytes + 18));
    height = static_cast<int32_t>(littleEndian32(bytes + 22));
    if (height < 0) height = -height;
    return true;
}

}  // namespace

bool readEncodedImageHeader(const uint8_t* bytes, uint64_t size, EncodedImageKind& kind, int64_t& width,
                            int64_t& height) {
    if (!bytes) return false;
    width = height = 0;
    bool known = false;
    if (pngSize(bytes, size, width, height)) {
        kind = EncodedImageKind::Png;
        known = true;
    } else if (jpegSize(bytes, size, width, height)) {
        kind = EncodedImageKind::Jpeg;
        known = true;
    } else if (bmpSize(bytes, size, width, height)) {
        kind = EncodedImageKind::Bmp;
        known = true;
    }
    return known && width > 0 && height > 0;
}

}  // namespace kv
