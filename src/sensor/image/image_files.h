#pragma once

#include <cstdint>
#include <string>

#include "core/files/byte_buffer.h"
#include "sensor/frames/camera_image_info.h"
#include "sensor/image/image.h"
#include "sensor/image/pixel_types.h"
#include "sensor/image/ycbcr_image.h"

namespace kv {

// Pixel layouts of the in-memory images the codecs convert from and to.
enum ImageLayout : int32_t {
    kLayoutGray = 0,    // 1 byte; decoded as the luma of the colour, encoded as 24-bit grey
    kLayoutRgb = 1,     // R, G, B
    kLayoutRgba = 2,    // R, G, B, A
    kLayoutGray16 = 5,  // 16-bit grey in machine order; encoding only, as a 16-bit grey PNG
    kLayoutBlue = 6,    // 1 byte: the blue channel of the decoded colour; decoding only
};

enum ImageFormat : int32_t {
    kImageFormatJpeg = 0,
    kImageFormatPng = 1,
    kImageFormatBmp = 2,
};

using GrayImage = Image<uint8_t, CameraImageInfo>;
using RgbImage = Image<KVVector3<uint8_t>, CameraImageInfo>;
using RgbaImage = Image<KVVector4<uint8_t>, CameraImageInfo>;

// The largest image decodeImage accepts, in pixels (width x height as the header declares them),
// for the whole process. The default is 64 megapixels (8192 x 8192): larger images are refused
// before anything is decoded or allocated.
constexpr uint64_t kDefaultMaximumDecodedImagePixels = 8192ull * 8192ull;
void setMaximumDecodedImagePixels(uint64_t pixels);
uint64_t maximumDecodedImagePixels();

// Decodes a PNG, JPEG or BMP into out, sized to height * stride when a stride is given, else packed.
// Pixels are written row after row from the start of out. False for bytes of any other format, an
// image whose header declares more pixels than maximumDecodedImagePixels(), undecodable bytes, a
// layout that cannot be decoded, or a decoded row that does not fit the given stride.
bool decodeImage(const uint8_t* bytes, uint64_t size, int32_t layout, int32_t& width, int32_t& height,
                 ByteBuffer& out, int64_t stride);

// Encodes width x height pixels of the layout as format. Rows are stride bytes apart when the stride
// is larger than a packed row, else packed. quality (0 to 1) is the JPEG quality. On success *encoded
// is a malloc'ed block of *encodedSize bytes that the caller frees. False for an unknown format or
// layout, a size that does not hold the pixels, or a failed encode.
bool encodeImage(int32_t format, const uint8_t* pixels, uint64_t size, int32_t layout, int32_t width,
                 int64_t stride, int32_t height, uint8_t** encoded, uint64_t* encodedSize, float quality);
// encodeImage, the result handed to out (which owns it afterwards).
bool encodeImageToBuffer(int32_t format, const uint8_t* pixels, uint64_t size, int32_t layout, int32_t width,
                         int64_t stride, int32_t height, ByteBuffer& out, float quality);
// Encodes, then writes the file. An existing file is left untouched when encoding fails.
bool writeImageFile(int32_t format, const uint8_t* pixels, uint64_t size, int32_t layout, int32_t width,
                    int64_t stride, int32_t height, const std::string& path, float quality);

// Reads an image file as RGBA (stride 4 * width, default info). False, leaving image as it was, when
// the file cannot be read or decoded.
bool readRgbaImageFile(const std::string& path, RgbaImage& image);
// Reads an image file into YCbCr 4:2:0 planes. Images of odd width or height have no whole chroma
// sample for their last column or row and are refused, as are unreadable files.
bool readPngAsYCbCrImage(const std::string& path, YCbCrImage& image);
// Decodes to grey (stride width, default info). False, leaving image as it was, on failure.
bool decodeImageBytes(const ByteBuffer& encoded, GrayImage& image);

bool encodeGrayImageToPng(ByteBuffer& out, const Image<uint8_t, CameraImageInfo>& image);
bool encodeGrayImageToPng(ByteBuffer& out, const Image<uint8_t, NoImageInfo>& image);
// (g, g, g, 255) per pixel; the target takes the grey image's info.
void grayToRgbaImage(const GrayImage& gray, RgbaImage& rgba);

bool saveRgbaImageAsPng(const std::string& path, const RgbaImage& image);
// Written as RGBA with alpha 255.
bool saveRgbImageAsPng(const std::string& path, const RgbImage& image);
bool saveGrayImageAsPng(const std::string& path, const GrayImage& image);
// A 16-bit grey PNG of width x height samples taken from rows of stride bytes.
bool saveGray16ImagePixelsAsPng(const std::string& path, const uint8_t* pixels, uint64_t size, int32_t width,
                                int32_t height, int64_t stride);
template <class I>
bool saveGray16ImageAsPng(const std::string& path, const Image<uint16_t, I>& image) {
    return saveGray16ImagePixelsAsPng(path, image.pixels.data, image.pixels.size, image.width, image.height,
                                      image.stride);
}
// A 16-bit grey PNG of each depth truncated toward zero and cut to its low 16 bits (so negative and
// large values wrap); NaN is stored as 0.
bool saveDepthPixelsAsPng16(const std::string& path, const uint8_t* pixels, uint64_t size, int32_t width,
                            int32_t height, int64_t stride);
template <class I>
bool saveDepthImageAsPng16(const std::string& path, const Image<float, I>& image) {
    return saveDepthPixelsAsPng16(path, image.pixels.data, image.pixels.size, image.width, image.height,
                                  image.stride);
}
// The 16 bits a depth sample is stored as.
uint16_t depthSampleForPng16(float depth);

}  // namespace kv
