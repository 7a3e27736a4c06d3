#pragma once

#include <cstdint>

#include "sensor/image/ycbcr_image.h"

namespace kv {

// Packed RGB-family layouts of the colour converters.
enum PackedRgbVariant : int32_t {
    kPackedRgb = 0,   // R, G, B
    kPackedBgr = 1,   // B, G, R
    kPackedRgbx = 2,  // R, G, B, X (written as 255)
    kPackedBgrx = 3,  // B, G, R, X (written as 255)
};

// Y plane plus interleaved CbCr plane (4:2:0) on one side, a packed image on the other.
// The CbCr plane has height / 2 rows of width / 2 (Cb, Cr) pairs.
struct RgbToYCbCr420Params {
    int32_t width = 0;
    int32_t height = 0;
    const uint8_t* packed = nullptr;
    int64_t packedStride = 0;
    uint8_t* y = nullptr;
    int64_t yStride = 0;
    uint8_t* cbcr = nullptr;
    int64_t cbcrStride = 0;
    int32_t variant = kPackedRgb;
};

struct YCbCr420ToRgbParams {
    int32_t width = 0;
    int32_t height = 0;
    uint8_t* packed = nullptr;
    int64_t packedStride = 0;
    const uint8_t* y = nullptr;
    int64_t yStride = 0;
    const uint8_t* cbcr = nullptr;
    int64_t cbcrStride = 0;
    int32_t variant = kPackedRgb;
};

// Which implementation runs the integer block part. Both give identical bytes; the choice
// exists so that the two can be compared.
enum class PixelKernelPath { Best, Scalar };

// Full-range BT.601. Whole blocks (16 pixels; 8 for the forward four-byte RGB variant) use
// integer arithmetic, the columns after the last block floating point; the two round
// differently and both are part of the result. Odd sizes are handled without touching
// anything outside the images: the last column or row of an odd-sized image has no chroma of
// its own (the forward conversion writes none, the inverse uses the nearest chroma pair, or
// neutral chroma for an image less than two pixels wide or high). Negative sizes, null planes
// and unknown variants do nothing.
void convertRgbToYCbCr420(const RgbToYCbCr420Params& params, PixelKernelPath path = PixelKernelPath::Best);
void convertYCbCr420ToRgb(const YCbCr420ToRgbParams& params, PixelKernelPath path = PixelKernelPath::Best);

// Packed YUYV (Y0, U, Y1, V per pixel pair; a row is 2 * width bytes) into a Y plane of width
// bytes a row and an interleaved UV plane of width bytes a row, the chroma of each row pair
// averaged with rounding. Exactly width bytes of each destination row are written; with an odd
// height the last row gives luma only.
void splitYuyvToYAndUv(int32_t width, int32_t height, const uint8_t* source, int64_t sourceStride,
                       uint8_t* yPlane, uint8_t* uvPlane, int64_t yStride, int64_t uvStride,
                       PixelKernelPath path = PixelKernelPath::Best);

// A four-byte camera image (R, G, B, X; X ignored) into a YCbCr 4:2:0 image of its size. The
// source's info becomes the info of the target and of its luma plane. False, with the target
// untouched, when the source's pixels are smaller than its size says; also false when the
// target's planes cannot be sized.
bool toYCbCrImage(const Image<KVVector4<std::uint8_t>, CameraImageInfo>& source, YCbCrImage& target);

}  // namespace kv
