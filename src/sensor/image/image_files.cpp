#include "sensor/image/image_files.h"

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "sensor/image/image_header.h"
#include "sensor/image/pixel_conversion.h"

namespace kv {

namespace {

std::atomic<uint64_t> maximumPixels{kDefaultMaximumDecodedImagePixels};

int bytesPerPixel(int32_t layout) {
    switch (layout) {
        case kLayoutGray:
        case kLayoutBlue:
            return 1;
        case kLayoutGray16:
            return 2;
        case kLayoutRgb:
            return 3;
        case kLayoutRgba:
            return 4;
        default:
            return 0;
    }
}

// Grey of a decoded colour. Equal channels give their common level exactly, so that grey images
// written as 24-bit colour read back as the bytes they were made from (the weighted sum alone falls
// just short of many levels, 1 and 128 among them).
inline uint8_t lumaOf(uint8_t b, uint8_t g, uint8_t r) {
    if (b == g && g == r) return g;
    return static_cast<uint8_t>((g * 0.587 + r * 0.299) + b * 0.114);
}

// The decoded image as 8-bit B, G, R, A, the form every layout is taken from.
bool toBgra8(const cv::Mat& decoded, cv::Mat& bgra) {
    cv::Mat eight;
    if (decoded.depth() == CV_8U) {
        eight = decoded;
    } else if (decoded.depth() == CV_16U) {
        decoded.convertTo(eight, CV_8U, 1.0 / 256.0);
    } else {
        return false;
    }
    switch (eight.channels()) {
        case 1:
            cv::cvtColor(eight, bgra, cv::COLOR_GRAY2BGRA);
            return true;
        case 3:
            cv::cvtColor(eight, bgra, cv::COLOR_BGR2BGRA);
            return true;
        case 4:
            bgra = eight;
            return true;
        default:
            return false;
    }
}

// 8-bit colour into RGB or RGBA is one reordering (alpha 255) that can go straight into the output,
// without the full-size B, G, R, A image in between.
bool convertsDirectly(const cv::Mat& decoded, int32_t layout) {
    return decoded.type() == CV_8UC3 && (layout == kLayoutRgb || layout == kLayoutRgba);
}

// Takes the encoder's bytes into a malloc'ed block for the caller.
bool handOver(const uint8_t* bytes, uint64_t count, uint8_t** encoded, uint64_t* encodedSize) {
    if (count == 0) return false;
    auto* block = static_cast<uint8_t*>(std::malloc(count));
    if (!block) return false;
    std::memcpy(block, bytes, count);
    *encoded = block;
    *encodedSize = count;
    return true;
}

// OpenCV's encoder writes 16-bit grey PNG with the settings cv::imwrite uses, as fast as a user
// calling it would get; the samples go in big-endian as PNG stores them.
bool encodeGray16(const uint8_t* pixels, uint64_t size, int32_t width, int32_t height, uint8_t** encoded,
                  uint64_t* encodedSize) {
    const uint64_t samples = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    if (size != samples * 2) return false;
    try {
        const cv::Mat gray(height, width, CV_16UC1, const_cast<uint8_t*>(pixels));
        std::vector<uint8_t> png;
        if (!cv::imencode(".png", gray, png)) return false;
        return handOver(png.data(), png.size(), encoded, encodedSize);
    } catch (const cv::Exception&) {
        return false;
    }
}

int jpegQuality(float quality) {
    const float scaled = quality * 100.0f;
    if (!(scaled >= 0.0f)) return 0;
    if (scaled >= 100.0f) return 100;
    return static_cast<int>(scaled);
}

template <class T, class I>
bool encodePlane(int32_t format, const Image<T, I>& image, int32_t layout, ByteBuffer& out, float quality) {
    return encodeImageToBuffer(format, image.pixels.data, image.pixels.size, layout, image.width,
                               image.stride, image.height, out, quality);
}

// Copies the rows of a foreign image into packed rows of the target, which is sized to match.
template <class S, class T, class F>
void convertRows(const S& source, T& target, F convertPixel) {
    if (source.width <= 0) return;  // rows of nothing, however many a header claims
    for (int32_t r = 0; r < source.height; ++r) {
        const auto* in = source.row(r);
        auto* outRow = target.row(r);
        for (int32_t c = 0; c < source.width; ++c) outRow[c] = convertPixel(in[c]);
    }
}

template <class T, class I>
bool holdsRows(const Image<T, I>& image) {
    if (image.width < 0 || image.height < 0) return false;
    if (image.width == 0 || image.height == 0) return true;
    if (image.stride < static_cast<int64_t>(image.width) * static_cast<int64_t>(sizeof(T))) return false;
    const uint64_t extent = static_cast<uint64_t>(image.height - 1) * static_cast<uint64_t>(image.stride) +
                            static_cast<uint64_t>(image.width) * sizeof(T);
    return image.pixels.data && image.pixels.size >= extent;
}

template <class I>
bool encodeGray(ByteBuffer& out, const Image<uint8_t, I>& image) {
    return encodePlane(kImageFormatPng, image, kLayoutGray, out, 1.0f);
}

}  // namespace

void setMaximumDecodedImagePixels(uint64_t pixels) {
    maximumPixels.store(pixels, std::memory_order_relaxed);
}

uint64_t maximumDecodedImagePixels() {
    return maximumPixels.load(std::memory_order_relaxed);
}

bool decodeImage(const uint8_t* bytes, uint64_t size, int32_t layout, int32_t& width, int32_t& height,
                 ByteBuffer& out, int64_t stride) {
    const int bpp = bytesPerPixel(layout);
    if (bpp == 0 || layout == kLayoutGray16) return false;
    if (!bytes || size == 0 || size > static_cast<uint64_t>(INT_MAX)) return false;
    // The platform decoder reads many more formats than the library does, some of them by
    // asserting on what the bytes claim, and believes any size a header declares: only the three
    // formats get through, and only at a size the process allows.
    EncodedImageKind kind;
    int64_t declaredWidth = 0, declaredHeight = 0;
    if (!readEncodedImageHeader(bytes, size, kind, declaredWidth, declaredHeight)) return false;
    if (declaredWidth > INT_MAX || declaredHeight > INT_MAX ||
        static_cast<uint64_t>(declaredWidth) * static_cast<uint64_t>(declaredHeight) >
            maximumDecodedImagePixels())
        return false;
    cv::Mat decoded, bgra;
    try {
        const cv::Mat encoded(1, static_cast<int>(size), CV_8U, const_cast<uint8_t*>(bytes));
        decoded = cv::imdecode(encoded, cv::IMREAD_UNCHANGED);
        if (decoded.empty() || decoded.cols != declaredWidth || decoded.rows != declaredHeight) return false;
        if (!convertsDirectly(decoded, layout) && !toBgra8(decoded, bgra)) return false;
    } catch (const cv::Exception&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    const int32_t w = decoded.cols;
    const int32_t h = decoded.rows;
    const uint64_t packedRow = static_cast<uint64_t>(w) * static_cast<uint64_t>(bpp);
    uint64_t total = static_cast<uint64_t>(h) * packedRow;
    if (stride > 0) {
        // The pixels are written packed from the start, so every row must fit within the stride.
        if (packedRow > static_cast<uint64_t>(stride)) return false;
        total = static_cast<uint64_t>(h) * static_cast<uint64_t>(stride);
    }
    try {
        if (!out.resize(total)) return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (convertsDirectly(decoded, layout)) {
        try {
            cv::Mat packed(h, w, layout == kLayoutRgb ? CV_8UC3 : CV_8UC4, out.data);
            cv::cvtColor(decoded, packed, layout == kLayoutRgb ? cv::COLOR_BGR2RGB : cv::COLOR_BGR2RGBA);
        } catch (const cv::Exception&) {
            return false;
        } catch (const std::bad_alloc&) {
            return false;
        }
        width = w;
        height = h;
        return true;
    }
    width = w;
    height = h;
    uint8_t* dst = out.data;
    for (int32_t r = 0; r < h; ++r) {
        const uint8_t* p = bgra.ptr<uint8_t>(r);
        switch (layout) {
            case kLayoutGray:
                for (int32_t c = 0; c < w; ++c, p += 4) *dst++ = lumaOf(p[0], p[1], p[2]);
                break;
            case kLayoutBlue:
                for (int32_t c = 0; c < w; ++c, p += 4) *dst++ = p[0];
                break;
            case kLayoutRgb:
                for (int32_t c = 0; c < w; ++c, p += 4, dst += 3) {
                    dst[0] = p[2];
                    dst[1] = p[1];
                    dst[2] = p[0];
                }
                break;
            case kLayoutRgba:
                for (int32_t c = 0; c < w; ++c, p += 4, dst += 4) {
                    dst[0] = p[2];
                    dst[1] = p[1];
                    dst[2] = p[0];
                    dst[3] = p[3];
                }
                break;
        }
    }
    return true;
}

namespace {

// The encoder's extension and parameters for a format; false for an unknown format.
bool encoderFor(int32_t format, float quality, const char*& extension, std::vector<int>& parameters) {
    switch (format) {
        case kImageFormatJpeg:
            extension = ".jpg";
            parameters = {cv::IMWRITE_JPEG_QUALITY, jpegQuality(quality)};
            return true;
        case kImageFormatPng:
            extension = ".png";
            return true;
        case kImageFormatBmp:
            extension = ".bmp";
            return true;
        default:
            return false;
    }
}

// Per-thread scratch for the pixels in the encoder's order and for the encoded bytes: images saved
// one after another (frames) reuse the memory instead of faulting in fresh pages for each image.
struct EncodeScratch {
    cv::Mat converted;
    std::vector<uint8_t> encoded;
};

EncodeScratch& encodeScratch() {
    thread_local EncodeScratch scratch;
    return scratch;
}

// Encodes pixels already in the encoder's order (grey, B G R or B G R A).
bool encodeConverted(int32_t format, const cv::Mat& converted, float quality, std::vector<uint8_t>& out) {
    const char* extension = nullptr;
    std::vector<int> parameters;
    if (!encoderFor(format, quality, extension, parameters)) return false;
    try {
        return cv::imencode(extension, converted, out, parameters) && !out.empty();
    } catch (const cv::Exception&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Encodes the pixels of a grey, RGB or RGBA layout into the thread's scratch.
bool encodeLayout(int32_t format, const uint8_t* pixels, uint64_t size, int32_t layout, int32_t width,
                  int64_t stride, int32_t height, float quality) {
    if (width <= 0 || height <= 0 || !pixels) return false;
    const char* extension = nullptr;
    std::vector<int> parameters;
    if (!encoderFor(format, quality, extension, parameters)) return false;
    if (layout != kLayoutGray && layout != kLayoutRgb && layout != kLayoutRgba) return false;
    const int bpp = bytesPerPixel(layout);
    const uint64_t packedRow = static_cast<uint64_t>(width) * static_cast<uint64_t>(bpp);
    const uint64_t rowStep = stride > 0 && static_cast<uint64_t>(stride) > packedRow ? stride : packedRow;
    if (size < static_cast<uint64_t>(height - 1) * rowStep + packedRow) return false;
    try {
        const int type = layout == kLayoutGray ? CV_8UC1 : layout == kLayoutRgb ? CV_8UC3 : CV_8UC4;
        const cv::Mat source(height, width, type, const_cast<uint8_t*>(pixels), static_cast<size_t>(rowStep));
        // Grey is stored as 24-bit colour, colour in the encoder's B, G, R order.
        const int conversion = layout == kLayoutGray  ? cv::COLOR_GRAY2BGR
                               : layout == kLayoutRgb ? cv::COLOR_RGB2BGR
                                                      : cv::COLOR_RGBA2BGRA;
        EncodeScratch& scratch = encodeScratch();
        cv::cvtColor(source, scratch.converted, conversion);
        return encodeConverted(format, scratch.converted, quality, scratch.encoded);
    } catch (const cv::Exception&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool writeEncoded(const std::string& path, const std::vector<uint8_t>& bytes) {
    return writeByteBufferToFile(path, byteBufferView(bytes.data(), bytes.size()));
}

}  // namespace

bool encodeImage(int32_t format, const uint8_t* pixels, uint64_t size, int32_t layout, int32_t width,
                 int64_t stride, int32_t height, uint8_t** encoded, uint64_t* encodedSize, float quality) {
    if (!encoded || !encodedSize || width <= 0 || height <= 0 || !pixels) return false;
    if (layout == kLayoutGray16) return encodeGray16(pixels, size, width, height, encoded, encodedSize);
    if (!encodeLayout(format, pixels, size, layout, width, stride, height, quality)) return false;
    const std::vector<uint8_t>& bytes = encodeScratch().encoded;
    return handOver(bytes.data(), bytes.size(), encoded, encodedSize);
}

bool encodeImageToBuffer(int32_t format, const uint8_t* pixels, uint64_t size, int32_t layout, int32_t width,
                         int64_t stride, int32_t height, ByteBuffer& out, float quality) {
    uint8_t* encoded = nullptr;
    uint64_t count = 0;
    if (!encodeImage(format, pixels, size, layout, width, stride, height, &encoded, &count, quality))
        return false;
    out.attachExternal(encoded, count, true);
    return true;
}

bool writeImageFile(int32_t format, const uint8_t* pixels, uint64_t size, int32_t layout, int32_t width,
                    int64_t stride, int32_t height, const std::string& path, float quality) {
    if (layout == kLayoutGray16) {
        ByteBuffer encoded;
        if (!encodeImageToBuffer(format, pixels, size, layout, width, stride, height, encoded, quality))
            return false;
        return writeByteBufferToFile(path, encoded);
    }
    if (!encodeLayout(format, pixels, size, layout, width, stride, height, quality)) return false;
    return writeEncoded(path, encodeScratch().encoded);
}

bool readRgbaImageFile(const std::string& path, RgbaImage& image) {
    ByteBuffer file;
    if (!readFileToByteBuffer(path, file) || file.size == 0) return false;
    ByteBuffer pixels;
    int32_t width = 0, height = 0;
    if (!decodeImage(file.data, file.size, kLayoutRgba, width, height, pixels, 0)) return false;
    image.pixels = std::move(pixels);
    image.width = width;
    image.height = height;
    image.stride = 4 * static_cast<int64_t>(width);
    image.info = CameraImageInfo{};
    return true;
}

bool readPngAsYCbCrImage(const std::string& path, YCbCrImage& image) {
    RgbaImage rgba;
    if (!readRgbaImageFile(path, rgba)) return false;
    if (rgba.width % 2 != 0 || rgba.height % 2 != 0) return false;
    return toYCbCrImage(rgba, image);
}

bool decodeImageBytes(const ByteBuffer& encoded, GrayImage& image) {
    ByteBuffer pixels;
    int32_t width = 0, height = 0;
    if (!decodeImage(encoded.data, encoded.size, kLayoutGray, width, height, pixels, 0)) return false;
    image.pixels = std::move(pixels);
    image.width = width;
    image.height = height;
    image.stride = width;
    image.info = CameraImageInfo{};
    return true;
}

bool encodeGrayImageToPng(ByteBuffer& out, const Image<uint8_t, CameraImageInfo>& image) {
    return encodeGray(out, image);
}

bool encodeGrayImageToPng(ByteBuffer& out, const Image<uint8_t, NoImageInfo>& image) {
    return encodeGray(out, image);
}

void grayToRgbaImage(const GrayImage& gray, RgbaImage& rgba) {
    if (rgba.width != gray.width || rgba.height != gray.height || rgba.stride != 4 * int64_t(gray.width)) {
        rgba.allocate(gray.width, gray.height);
    }
    if (holdsRows(gray) && holdsRows(rgba)) {
        convertRows(gray, rgba, [](uint8_t g) { return KVVector4<uint8_t>{g, g, g, 255}; });
    }
    rgba.info = gray.info;
}

bool saveRgbaImageAsPng(const std::string& path, const RgbaImage& image) {
    return writeImageFile(kImageFormatPng, image.pixels.data, image.pixels.size, kLayoutRgba, image.width,
                          image.stride, image.height, path, 1.0f);
}

bool saveRgbImageAsPng(const std::string& path, const RgbImage& image) {
    if (!holdsRows(image) || image.width <= 0 || image.height <= 0) return false;
    // Stored with alpha 255, as an RGBA image would be: one conversion straight into the encoder's
    // B, G, R, A order instead of making that RGBA image first.
    EncodeScratch& scratch = encodeScratch();
    try {
        const cv::Mat source(image.height, image.width, CV_8UC3, image.pixels.data,
                             static_cast<size_t>(image.stride));
        cv::cvtColor(source, scratch.converted, cv::COLOR_RGB2BGRA);
        if (!encodeConverted(kImageFormatPng, scratch.converted, 1.0f, scratch.encoded)) return false;
    } catch (const cv::Exception&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return writeEncoded(path, scratch.encoded);
}

bool saveGrayImageAsPng(const std::string& path, const GrayImage& image) {
    if (!holdsRows(image) || image.width <= 0 || image.height <= 0) return false;
    RgbaImage rgba;
    grayToRgbaImage(image, rgba);
    return saveRgbaImageAsPng(path, rgba);
}

// Packs the caller's rows (any stride) into 16-bit grey samples and writes them as a PNG.
template <typename Sample, typename Convert>
bool saveSamplesAsPng16(const std::string& path, const uint8_t* pixels, uint64_t size, int32_t width,
                        int32_t height, int64_t stride, Convert convert) {
    Image<Sample, NoImageInfo> source;
    source.pixels = byteBufferView(pixels, size);
    source.width = width;
    source.height = height;
    source.stride = stride;
    if (width <= 0 || height <= 0 || !holdsRows(source)) return false;
    Image<uint16_t, NoImageInfo> samples;
    if (!samples.allocate(width, height)) return false;
    convertRows(source, samples, convert);
    return writeImageFile(kImageFormatPng, samples.pixels.data, samples.pixels.size, kLayoutGray16, width,
                          samples.stride, height, path, 1.0f);
}

bool saveGray16ImagePixelsAsPng(const std::string& path, const uint8_t* pixels, uint64_t size, int32_t width,
                                int32_t height, int64_t stride) {
    return saveSamplesAsPng16<uint16_t>(path, pixels, size, width, height, stride,
                                        [](uint16_t v) { return v; });
}

uint16_t depthSampleForPng16(float depth) {
    if (std::isnan(depth)) return 0;
    // Through a 64-bit integer, clamped first so that infinities and huge values stay defined.
    constexpr float kTwoPow63 = 9223372036854775808.0f;
    int64_t whole;
    if (depth >= kTwoPow63) {
        whole = std::numeric_limits<int64_t>::max();
    } else if (depth < -kTwoPow63) {
        whole = std::numeric_limits<int64_t>::min();
    } else {
        whole = static_cast<int64_t>(depth);
    }
    return static_cast<uint16_t>(static_cast<uint64_t>(whole) & 0xffffu);
}

bool saveDepthPixelsAsPng16(const std::string& path, const uint8_t* pixels, uint64_t size, int32_t width,
                            int32_t height, int64_t stride) {
    return saveSamplesAsPng16<float>(path, pixels, size, width, height, stride, depthSampleForPng16);
}

}  // namespace kv
