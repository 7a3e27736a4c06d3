/*
 * Encodes images to PNG, BMP and JPEG and decodes them again, with OpenCV as the second codec, so
 * that an error made alike in both directions cannot cancel out. Early tests work on byte buffers
 * with an explicit layout and stride; later ones use typed images and files. Between them,
 * damaged, oversized and inconsistent inputs must be refused without touching the caller's result.
 * The file tests share one scratch directory per process, which each creates on entry and removes
 * at its end. The limit on decoded pixels is process-wide too, so the test that changes it has to
 * put it back.
 */
#include "sensor/image/image_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <lodepng.h>
#include <opencv2/imgcodecs.hpp>

namespace kv {
namespace {

namespace fs = std::filesystem;

// Copies the bytes into a vector, so that buffers compare by content and a mismatch is printed by
// gtest.
std::vector<uint8_t> bytesOf(const ByteBuffer& b) {
    return std::vector<uint8_t>(b.data, b.data + b.size);
}

// The process id keeps test processes that run at the same time apart. Tests within one process
// get the same path, which works because create_directories accepts a directory that already
// exists.
fs::path scratchDir() {
    fs::path dir = fs::temp_directory_path() / ("vantorix-image-files-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir;
}

// Decodes with OpenCV, the independent reader, keeping depth and channels.
cv::Mat openCvDecode(const ByteBuffer& encoded) {
    // The Mat is only a one-row view of the encoded bytes, so the buffer must stay alive during
    // the call. Without IMREAD_UNCHANGED, OpenCV would drop alpha and reduce 16-bit samples to 8.
    return cv::imdecode(cv::Mat(1, static_cast<int>(encoded.size), CV_8U, encoded.data),
                        cv::IMREAD_UNCHANGED);
}

// A small RGB test card with every channel varying.
std::vector<uint8_t> rgbCard(int w, int h) {
    // Widening the first factor makes the whole product size_t arithmetic.
    std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3);
    // The factor 37 is odd, so modulo 256 the values repeat only after 256 bytes. The card starts
    // 11, 48, 85, and swapped channels or shifted rows therefore show up.
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 37 + 11);
    return p;
}

// Both formats are lossless, so equality is exact. The width of 5 matters for BMP: a row has 15
// bytes, which the format pads to 16, and a mistake there would skew the later rows.
TEST(ImageFiles, PngAndBmpRoundTripsAreExactAndReadableByOpenCv) {
    const int w = 5, h = 3;
    const std::vector<uint8_t> rgb = rgbCard(w, h);
    for (int32_t format : {kImageFormatPng, kImageFormatBmp}) {
        SCOPED_TRACE(format);
        ByteBuffer encoded;
        ASSERT_TRUE(
            encodeImageToBuffer(format, rgb.data(), rgb.size(), kLayoutRgb, w, 3 * w, h, encoded, 1.0f));

        const cv::Mat reference = openCvDecode(encoded);
        ASSERT_EQ(reference.type(), CV_8UC3);
        // OpenCV keeps colours as blue, green, red, so channel k of the card is found at index 2 -
        // k.
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c)
                for (int k = 0; k < 3; ++k)
                    EXPECT_EQ(reference.at<cv::Vec3b>(r, c)[2 - k], rgb[(r * w + c) * 3 + k]);

        ByteBuffer decoded;
        int32_t dw = 0, dh = 0;
        // The final 0 asks for packed rows; a positive value there is a stride in bytes.
        ASSERT_TRUE(decodeImage(encoded.data, encoded.size, kLayoutRgb, dw, dh, decoded, 0));
        EXPECT_EQ(dw, w);
        EXPECT_EQ(dh, h);
        EXPECT_EQ(bytesOf(decoded), rgb);

        // The same buffer is decoded into again, now with four bytes per pixel. The source has no
        // alpha, so the decoder must fill in 255.
        ASSERT_TRUE(decodeImage(encoded.data, encoded.size, kLayoutRgba, dw, dh, decoded, 0));
        ASSERT_EQ(decoded.size, static_cast<uint64_t>(w * h * 4));
        for (int i = 0; i < w * h; ++i) {
            EXPECT_EQ(decoded.data[4 * i], rgb[3 * i]);
            EXPECT_EQ(decoded.data[4 * i + 2], rgb[3 * i + 2]);
            EXPECT_EQ(decoded.data[4 * i + 3], 255);
        }
    }
}

TEST(ImageFiles, RgbaPngKeepsAlpha) {
    const uint8_t rgba[2 * 4] = {10, 20, 30, 40, 50, 60, 70, 255};
    ByteBuffer encoded;
    ASSERT_TRUE(encodeImageToBuffer(kImageFormatPng, rgba, sizeof rgba, kLayoutRgba, 2, 8, 1, encoded, 1.0f));
    const cv::Mat reference = openCvDecode(encoded);
    ASSERT_EQ(reference.type(), CV_8UC4);
    // The order is blue, green, red, alpha. The colours come back unchanged next to an alpha of
    // 40, so they are not multiplied by it.
    EXPECT_EQ(reference.at<cv::Vec4b>(0, 0), cv::Vec4b(30, 20, 10, 40));
    ByteBuffer decoded;
    int32_t w, h;
    ASSERT_TRUE(decodeImage(encoded.data, encoded.size, kLayoutRgba, w, h, decoded, 0));
    EXPECT_EQ(bytesOf(decoded), std::vector<uint8_t>(rgba, rgba + 8));
}

TEST(ImageFiles, GreyDecodingWeighsColoursAndKeepsGreyLevels) {
    // White, red, green, blue, and a mixed colour.
    const uint8_t rgb[5 * 3] = {255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 200, 90};
    ByteBuffer encoded;
    ASSERT_TRUE(encodeImageToBuffer(kImageFormatPng, rgb, sizeof rgb, kLayoutRgb, 5, 15, 1, encoded, 1.0f));
    ByteBuffer grey;
    int32_t w, h;
    ASSERT_TRUE(decodeImage(encoded.data, encoded.size, kLayoutGray, w, h, grey, 0));
    // The sum is cut, not rounded: 117.4 + 2.99 + 10.26 = 130.65 gives 130, and pure green,
    // 149.685, gives 149. The order of the additions is part of the expectation, because a sum
    // that lands just under a whole number loses a full level when cut.
    const int mixed = static_cast<int>((200 * 0.587 + 10 * 0.299) + 90 * 0.114);
    EXPECT_EQ(bytesOf(grey), (std::vector<uint8_t>{255, 76, 149, 29, static_cast<uint8_t>(mixed)}));

    // The blue layout takes the third channel alone, without weighting.
    ASSERT_TRUE(decodeImage(encoded.data, encoded.size, kLayoutBlue, w, h, grey, 0));
    EXPECT_EQ(bytesOf(grey), (std::vector<uint8_t>{255, 0, 0, 255, 90}));

    // Every grey level survives a grey PNG, which is stored as 24-bit colour.
    Image<uint8_t, NoImageInfo> levels;
    levels.allocate(256, 1);
    for (int i = 0; i < 256; ++i) levels.pixels.data[i] = static_cast<uint8_t>(i);
    ByteBuffer png;
    ASSERT_TRUE(encodeGrayImageToPng(png, levels));
    EXPECT_EQ(openCvDecode(png).type(), CV_8UC3);
    GrayImage back;
    // A mode is preset so that the -1 expected below proves that a successful decode resets the
    // info.
    back.info.sensorModeCode = 7;
    ASSERT_TRUE(decodeImageBytes(png, back));
    EXPECT_EQ(back.width, 256);
    EXPECT_EQ(back.stride, 256);
    EXPECT_EQ(back.info.sensorModeCode, -1);
    EXPECT_EQ(bytesOf(back.pixels), bytesOf(levels.pixels));
}

TEST(ImageFiles, JpegUsesTheQualityInPercentAndDecodesClose) {
    const int w = 32, h = 16;
    std::vector<uint8_t> rgb(w * h * 3);
    // The values form a smooth ramp that peaks at 62 + 60 + 80 = 202, so nothing wraps. A wrap
    // would create hard edges, which JPEG reproduces badly, and the error bound below would no
    // longer fit.
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            for (int k = 0; k < 3; ++k)
                rgb[(r * w + c) * 3 + k] = static_cast<uint8_t>(2 * c + 4 * r + 40 * k);
    ByteBuffer encoded;
    // As a float, 0.95 is slightly less than 0.95, so a careless conversion to percent could end
    // at 94. The byte comparison with quality 95 would reveal that.
    ASSERT_TRUE(encodeImageToBuffer(kImageFormatJpeg, rgb.data(), rgb.size(), kLayoutRgb, w, 3 * w, h,
                                    encoded, 0.95f));

    // The same encoder at quality 95 gives the same bytes.
    cv::Mat bgr(h, w, CV_8UC3);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            for (int k = 0; k < 3; ++k) bgr.at<cv::Vec3b>(r, c)[2 - k] = rgb[(r * w + c) * 3 + k];
    std::vector<uint8_t> reference;
    ASSERT_TRUE(cv::imencode(".jpg", bgr, reference, {cv::IMWRITE_JPEG_QUALITY, 95}));
    EXPECT_EQ(bytesOf(encoded), reference);

    ByteBuffer decoded;
    int32_t dw, dh;
    ASSERT_TRUE(decodeImage(encoded.data, encoded.size, kLayoutRgb, dw, dh, decoded, 0));
    double error = 0;
    for (size_t i = 0; i < rgb.size(); ++i) error += std::abs(int(decoded.data[i]) - int(rgb[i]));
    // The bound is on the mean error per byte, since single pixels of a lossy format may be
    // further off.
    EXPECT_LT(error / rgb.size(), 3.0);
}

// Every decoded pixel is OpenCV's decode of the same bytes, reordered to the layout by hand, for
// colour and grey sources, packed and padded output; padded rows stay packed from the start.
TEST(ImageFiles, DecodedColourLayoutsAreOpenCvsPixelsReordered) {
    const int w = 67, h = 29;  // not a whole number of JPEG blocks or vector lanes
    cv::Mat bgr(h, w, CV_8UC3), grey(h, w, CV_8UC1);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            // The values may leave the byte range and wrap on purpose: the red of the last pixel
            // is 255 - 132 - 196 = -73, stored as 183. This gives the colours sharp edges as well
            // as ramps.
            bgr.at<cv::Vec3b>(r, c) =
                cv::Vec3b(static_cast<uint8_t>(5 * c + r), static_cast<uint8_t>(3 * r + c * c),
                          static_cast<uint8_t>(255 - 2 * c - 7 * r));
            grey.at<uint8_t>(r, c) = static_cast<uint8_t>(4 * c + 3 * r);
        }
    // The pixels are held by reference, so the two matrices above must outlive the list of
    // sources.
    struct Source {
        const char* what;
        const char* extension;
        const cv::Mat& pixels;
    };
    for (const Source& source : {Source{"colour JPEG", ".jpg", bgr}, Source{"colour PNG", ".png", bgr},
                                 Source{"grey JPEG", ".jpg", grey}}) {
        std::vector<uint8_t> encoded;
        ASSERT_TRUE(cv::imencode(source.extension, source.pixels, encoded, {cv::IMWRITE_JPEG_QUALITY, 90}));
        // IMREAD_COLOR widens a grey source to three equal channels, so one comparison serves
        // colour and grey alike.
        const cv::Mat reference = cv::imdecode(encoded, cv::IMREAD_COLOR);
        ASSERT_EQ(reference.type(), CV_8UC3);
        for (int32_t layout : {kLayoutRgb, kLayoutRgba}) {
            const int bpp = layout == kLayoutRgb ? 3 : 4;
            std::vector<uint8_t> expected;
            for (int r = 0; r < h; ++r)
                for (int c = 0; c < w; ++c) {
                    const cv::Vec3b p = reference.at<cv::Vec3b>(r, c);
                    expected.insert(expected.end(), {p[2], p[1], p[0]});
                    if (bpp == 4) expected.push_back(255);
                }
            // Stride 0 means packed. The other adds 13 bytes to a row, which gives 214 bytes for
            // RGB and 281 for RGBA, neither of them a multiple of the pixel size.
            for (int64_t stride : {int64_t{0}, int64_t{w * bpp + 13}}) {
                SCOPED_TRACE(std::string(source.what) + " layout " + std::to_string(layout) + " stride " +
                             std::to_string(stride));
                ByteBuffer decoded;
                int32_t dw = 0, dh = 0;
                ASSERT_TRUE(decodeImage(encoded.data(), encoded.size(), layout, dw, dh, decoded, stride));
                EXPECT_EQ(dw, w);
                EXPECT_EQ(dh, h);
                // The stride affects the size of the buffer only: for RGB, 29 * 214 = 6206 bytes
                // instead of 5829.
                ASSERT_EQ(decoded.size, static_cast<uint64_t>(h) * (stride > 0 ? stride : w * bpp));
                // Only the packed pixels at the start are compared; the bytes behind them are left
                // out of the check.
                EXPECT_EQ(std::vector<uint8_t>(decoded.data, decoded.data + expected.size()), expected);
            }
        }
    }
}

TEST(ImageFiles, Gray16PngHoldsTheSamples) {
    // PNG stores 16-bit samples with the high byte first, so the bytes must be swapped on a
    // little-endian machine. 0x1234 would come back as 0x3412 if that were missed, while 0 and
    // 65535 would look right either way.
    const uint16_t samples[6] = {0, 1, 1023, 0x1234, 65472, 65535};
    ByteBuffer encoded;
    ASSERT_TRUE(encodeImageToBuffer(kImageFormatPng, reinterpret_cast<const uint8_t*>(samples),
                                    sizeof samples, kLayoutGray16, 3, 6, 2, encoded, 1.0f));
    const cv::Mat reference = openCvDecode(encoded);
    ASSERT_EQ(reference.type(), CV_16UC1);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(reference.at<uint16_t>(i / 3, i % 3), samples[i]);

    uint8_t* bytes = nullptr;
    uint64_t count = 0;
    // Two rows of 6 bytes need 12, and 11 are offered. The call must refuse and leave the output
    // pointer null.
    EXPECT_FALSE(encodeImage(kImageFormatPng, reinterpret_cast<const uint8_t*>(samples), sizeof samples - 1,
                             kLayoutGray16, 3, 6, 2, &bytes, &count, 1.0f));
    EXPECT_EQ(bytes, nullptr);
}

// Each call departs from a valid one in a single argument, so a refusal can be traced to that
// argument. The valid form is a packed 4 x 4 RGB image of 48 bytes with a stride of 12.
TEST(ImageFiles, RefusedInputs) {
    const std::vector<uint8_t> rgb = rgbCard(4, 4);
    uint8_t* bytes = nullptr;
    uint64_t count = 0;
    // Unknown format, unknown or decode-only layouts, pixels that do not fill the image, no size.
    EXPECT_FALSE(encodeImage(3, rgb.data(), rgb.size(), kLayoutRgb, 4, 12, 4, &bytes, &count, 1.0f));
    EXPECT_FALSE(encodeImage(kImageFormatPng, rgb.data(), rgb.size(), 3, 4, 12, 4, &bytes, &count, 1.0f));
    EXPECT_FALSE(
        encodeImage(kImageFormatPng, rgb.data(), rgb.size(), kLayoutBlue, 4, 12, 4, &bytes, &count, 1.0f));
    EXPECT_FALSE(
        encodeImage(kImageFormatPng, rgb.data(), rgb.size() - 1, kLayoutRgb, 4, 12, 4, &bytes, &count, 1.0f));
    // With a stride of 16 the last row ends at 3 * 16 + 12 = 60, beyond the 48 bytes given,
    // although the unpadded pixels would fit.
    EXPECT_FALSE(
        encodeImage(kImageFormatPng, rgb.data(), rgb.size(), kLayoutRgb, 4, 16, 4, &bytes, &count, 1.0f));
    EXPECT_FALSE(
        encodeImage(kImageFormatPng, rgb.data(), rgb.size(), kLayoutRgb, 0, 12, 4, &bytes, &count, 1.0f));
    // One check covers all the calls above, because they share the pointer and a single success
    // would have set it.
    EXPECT_EQ(bytes, nullptr);

    ByteBuffer encoded;
    ASSERT_TRUE(
        encodeImageToBuffer(kImageFormatPng, rgb.data(), rgb.size(), kLayoutRgb, 4, 12, 4, encoded, 1.0f));
    ByteBuffer out;
    int32_t w = -1, h = -1;
    // Decoding into a 16-bit layout, a stride too short for a row, cut and corrupt bytes.
    EXPECT_FALSE(decodeImage(encoded.data, encoded.size, kLayoutGray16, w, h, out, 0));
    // A row of four RGB pixels takes 12 bytes, so 11 is the largest stride that has to be refused.
    EXPECT_FALSE(decodeImage(encoded.data, encoded.size, kLayoutRgb, w, h, out, 11));
    EXPECT_FALSE(decodeImage(encoded.data, encoded.size / 2, kLayoutRgb, w, h, out, 0));
    std::vector<uint8_t> garbage(100, 0x5a);
    EXPECT_FALSE(decodeImage(garbage.data(), garbage.size(), kLayoutRgb, w, h, out, 0));
    EXPECT_FALSE(decodeImage(nullptr, 0, kLayoutRgb, w, h, out, 0));

    // A stride wider than a row sizes the output; the rows stay packed from the start.
    ASSERT_TRUE(decodeImage(encoded.data, encoded.size, kLayoutRgb, w, h, out, 20));
    // Four rows of 20 bytes make 80, of which the first 48 hold the pixels.
    EXPECT_EQ(out.size, 80u);
    EXPECT_EQ(std::vector<uint8_t>(out.data, out.data + rgb.size()), rgb);
}

// Writes the most significant byte first, so 13 becomes 0, 0, 0, 13. The four bytes from the given
// position must already exist, as the vector is not grown here.
void putBigEndian32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// A PNG signature and header chunk with a correct checksum and no image data.
std::vector<uint8_t> pngHeader(uint32_t width, uint32_t height) {
    std::vector<uint8_t> bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n',
                                  0,    0,   0,   13,  'I',  'H',  'D',  'R'};
    // The total of 33 is the 8-byte signature, 4 bytes of length, 4 of type, 13 of data and 4 of
    // checksum.
    bytes.resize(33, 0);
    putBigEndian32(bytes, 16, width);
    putBigEndian32(bytes, 20, height);
    bytes[24] = 8;  // bit depth
    bytes[25] = 2;  // colour type RGB
    // A PNG checksum covers the chunk's type and data but not its length: 4 + 13 = 17 bytes from
    // offset 12. It has to be computed after the fields are set, or a decoder could reject the
    // header for its checksum instead of its size.
    putBigEndian32(bytes, 29, lodepng_crc32(bytes.data() + 12, 17));
    return bytes;
}

// A baseline JPEG frame header of the given size, behind a JFIF segment.
std::vector<uint8_t> jpegHeader(uint16_t width, uint16_t height) {
    const auto high = [](uint16_t v) { return static_cast<uint8_t>(v >> 8); };
    const auto low = [](uint16_t v) { return static_cast<uint8_t>(v & 0xff); };
    // A JPEG frame header names the height before the width, each with its high byte first. Its
    // length of 17 counts itself: 2 + 1 + 2 + 2 + 1 and three components of 3 bytes.
    return {0xff,        0xd8,        0xff,       0xe0, 0, 16,   'J', 'F',  'I',  'F', 0,  1,    1,
            0,           0,           1,          0,    1, 0,    0,   0xff, 0xc0, 0,   17, 8,    high(height),
            low(height), high(width), low(width), 3,    1, 0x22, 0,   2,    0x11, 1,   3,  0x11, 1,
            0xff,        0xd9};
}

// The inputs are a few bytes long yet may declare huge images, so the size has to be judged from
// the header, before memory for the pixels is requested.
TEST(ImageFiles, DecodingRefusesOtherFormatsAndOversizedImagesBeforeDecoding) {
    std::vector<uint8_t> dicom(132, 0);
    // A DICOM file begins with 128 free bytes, and its mark follows them.
    std::copy_n("DICM", 4, dicom.begin() + 128);
    std::vector<uint8_t> bmp(54, 0);
    bmp[0] = 'B';
    bmp[1] = 'M';
    bmp[14] = 40;
    // BMP fields are little-endian, so the helper is given the value with its bytes reversed: 00
    // a0 00 00 reads back as 0xa000.
    putBigEndian32(bmp, 18, 0x00a00000);  // little-endian 40,960 wide and high
    putBigEndian32(bmp, 22, 0x00a00000);
    std::vector<uint8_t> sosFirst = {0xff, 0xd8, 0xff, 0xda, 0, 2, 0xff, 0xd9};
    // The width 0x80000000 is one more than a signed 32-bit integer can hold and would turn
    // negative if it were converted unchecked.
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"DICOM preamble", dicom},
        {"TIFF", {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0}},
        {"JPEG declaring 26,996 x 28,160", jpegHeader(26996, 28160)},
        {"JPEG of no height", jpegHeader(16, 0)},
        {"JPEG with scan data before its frame header", sosFirst},
        {"PNG declaring 26,996 x 28,160", pngHeader(26996, 28160)},
        {"PNG wider than a signed 32-bit size", pngHeader(0x80000000u, 1)},
        {"BMP declaring 40,960 x 40,960", bmp},
        {"PNG signature alone", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}},
        {"one byte", {0xff}},
    };
    for (const auto& c : cases) {
        // The output is new for each case, so a size of 0 afterwards means that the refused input
        // left nothing in it.
        ByteBuffer out;
        int32_t w = -1, h = -1;
        EXPECT_FALSE(decodeImage(c.bytes.data(), c.bytes.size(), kLayoutRgb, w, h, out, 0)) << c.what;
        EXPECT_EQ(out.size, 0u) << c.what;
    }
    // A valid pointer with length 0 is a different case from the null pointer tried in
    // RefusedInputs.
    const uint8_t none = 0;
    ByteBuffer out;
    int32_t w = -1, h = -1;
    EXPECT_FALSE(decodeImage(&none, 0, kLayoutRgb, w, h, out, 0)) << "empty buffer";
}

TEST(ImageFiles, TheSizeLimitIsAProcessWideSetting) {
    // Holds only while other tests in the process leave the limit at its default.
    EXPECT_EQ(maximumDecodedImagePixels(), kDefaultMaximumDecodedImagePixels);
    const std::vector<uint8_t> rgb = rgbCard(5, 3);
    ByteBuffer encoded;
    ASSERT_TRUE(
        encodeImageToBuffer(kImageFormatPng, rgb.data(), rgb.size(), kLayoutRgb, 5, 15, 3, encoded, 1.0f));
    ByteBuffer out;
    int32_t w = -1, h = -1;
    // The limit counts pixels, not bytes, and is inclusive: the image has 5 * 3 = 15 pixels, so 14
    // refuses it and 15 lets it through.
    setMaximumDecodedImagePixels(14);
    EXPECT_FALSE(decodeImage(encoded.data, encoded.size, kLayoutRgb, w, h, out, 0));
    setMaximumDecodedImagePixels(15);
    EXPECT_TRUE(decodeImage(encoded.data, encoded.size, kLayoutRgb, w, h, out, 0));
    // The two checks before this use EXPECT, not ASSERT, so a failure there cannot skip the reset
    // and carry the small limit into later tests.
    setMaximumDecodedImagePixels(kDefaultMaximumDecodedImagePixels);
    EXPECT_EQ(bytesOf(out), rgb);
}

TEST(ImageFiles, PaddedRowsAreEncodedRowByRow) {
    const int w = 3, h = 2, stride = 16;
    std::vector<uint8_t> padded(stride * h, 0xee);
    const std::vector<uint8_t> rgb = rgbCard(w, h);
    for (int r = 0; r < h; ++r) std::copy_n(rgb.begin() + r * 3 * w, 3 * w, padded.begin() + r * stride);
    ByteBuffer encoded;
    // The last row needs no padding behind it, so 16 + 9 = 25 bytes are enough although the buffer
    // holds 32. The filler 0xee would appear in the decoded pixels if padding were encoded.
    ASSERT_TRUE(encodeImageToBuffer(kImageFormatPng, padded.data(), stride * (h - 1) + 3 * w, kLayoutRgb, w,
                                    stride, h, encoded, 1.0f));
    ByteBuffer decoded;
    int32_t dw, dh;
    ASSERT_TRUE(decodeImage(encoded.data, encoded.size, kLayoutRgb, dw, dh, decoded, 0));
    EXPECT_EQ(bytesOf(decoded), rgb);
}

TEST(ImageFiles, FileWritesLeaveNothingBehindOnFailure) {
    const fs::path dir = scratchDir();
    const std::vector<uint8_t> rgb = rgbCard(2, 2);

    const fs::path missing = dir / "no-such-dir" / "a.png";
    EXPECT_FALSE(writeImageFile(kImageFormatPng, rgb.data(), rgb.size(), kLayoutRgb, 2, 6, 2, missing, 1.0f));
    // A failed write must not create the missing directory either.
    EXPECT_FALSE(fs::exists(missing.parent_path()));

    const fs::path existing = dir / "existing.png";
    ASSERT_TRUE(writeImageFile(kImageFormatPng, rgb.data(), rgb.size(), kLayoutRgb, 2, 6, 2, existing, 1.0f));
    const auto sizeBefore = fs::file_size(existing);
    // The target file already exists here, so the arguments must be checked before it is opened
    // for writing; otherwise the refusal would leave it truncated.
    EXPECT_FALSE(writeImageFile(7, rgb.data(), rgb.size(), kLayoutRgb, 2, 6, 2, existing, 1.0f));
    EXPECT_FALSE(writeImageFile(kImageFormatPng, rgb.data(), 3, kLayoutRgb, 2, 6, 2, existing, 1.0f));
    EXPECT_EQ(fs::file_size(existing), sizeBefore);
    const cv::Mat back = cv::imread(existing.string(), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(back.cols, 2);

    RgbaImage image;
    ASSERT_TRUE(readRgbaImageFile(existing, image));
    EXPECT_EQ(image.width, 2);
    EXPECT_EQ(image.stride, 8);
    // Byte 4 is the red of the second pixel, which is byte 3 of the RGB source; byte 7 is the
    // alpha that was filled in.
    EXPECT_EQ(image.pixels.data[4], rgb[3]);
    EXPECT_EQ(image.pixels.data[7], 255);

    const fs::path empty = dir / "empty.png";
    // Opening for writing and closing at once leaves a file of zero bytes, which exists but cannot
    // be decoded.
    std::fclose(std::fopen(empty.c_str(), "wb"));
    RgbaImage untouched;
    // The image is given a size and a mode beforehand, so that the checks below can tell an
    // untouched image from a cleared one.
    untouched.allocate(1, 1);
    untouched.info.sensorModeCode = 3;
    EXPECT_FALSE(readRgbaImageFile(empty, untouched));
    EXPECT_FALSE(readRgbaImageFile(dir / "absent.png", untouched));
    EXPECT_EQ(untouched.width, 1);
    EXPECT_EQ(untouched.info.sensorModeCode, 3);
    fs::remove_all(dir);
}

TEST(ImageFiles, TypedSaversWriteWhatOpenCvReads) {
    const fs::path dir = scratchDir();
    RgbImage rgb;
    rgb.allocate(3, 2);
    const std::vector<uint8_t> card = rgbCard(3, 2);
    std::copy(card.begin(), card.end(), rgb.pixels.data);
    ASSERT_TRUE(saveRgbImageAsPng(dir / "rgb.png", rgb));
    cv::Mat m = cv::imread((dir / "rgb.png").string(), cv::IMREAD_UNCHANGED);
    // The RGB saver writes four channels with full alpha, hence CV_8UC4 for a three-channel image.
    ASSERT_EQ(m.type(), CV_8UC4);
    // Row 1, column 2 is pixel 5, whose bytes are 15 to 17 of the card, here in reverse order.
    EXPECT_EQ(m.at<cv::Vec4b>(1, 2), cv::Vec4b(card[17], card[16], card[15], 255));

    // Rows of an image over foreign memory are taken stride bytes apart, the padding left out.
    std::vector<uint8_t> paddedRows(2 * 16, 0xee);
    for (int r = 0; r < 2; ++r) std::copy_n(card.begin() + 9 * r, 9, paddedRows.begin() + 16 * r);
    RgbImage padded;
    // The buffer only views the vector, so the vector must live for as long as the image is used.
    padded.pixels = byteBufferView(paddedRows.data(), paddedRows.size());
    padded.width = 3;
    padded.height = 2;
    padded.stride = 16;
    ASSERT_TRUE(saveRgbImageAsPng(dir / "padded.png", padded));
    const cv::Mat fromPadded = cv::imread((dir / "padded.png").string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(fromPadded.type(), CV_8UC4);
    // Padded and packed rows must give the same picture; a saver that ignored the stride would
    // shift the second row by 7 bytes.
    EXPECT_EQ(cv::norm(fromPadded, m, cv::NORM_INF), 0.0);

    GrayImage grey;
    grey.allocate(2, 2);
    grey.info.sensorModeCode = 9;
    for (int i = 0; i < 4; ++i) grey.pixels.data[i] = static_cast<uint8_t>(60 * i + 1);
    RgbaImage rgba;
    // The conversion carries the info over to the new image as well as the pixels. Byte 12 starts
    // the fourth pixel, whose grey level is 60 * 3 + 1 = 181.
    grayToRgbaImage(grey, rgba);
    EXPECT_EQ(rgba.stride, 8);
    EXPECT_EQ(rgba.info.sensorModeCode, 9);
    EXPECT_EQ(rgba.pixels.data[12], 181);
    EXPECT_EQ(rgba.pixels.data[15], 255);
    ASSERT_TRUE(saveGrayImageAsPng(dir / "grey.png", grey));
    m = cv::imread((dir / "grey.png").string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(m.type(), CV_8UC4);
    EXPECT_EQ(m.at<cv::Vec4b>(1, 1), cv::Vec4b(181, 181, 181, 255));

    // 16-bit rows with padding are saved without it.
    Image<uint16_t, NoImageInfo> sixteen;
    sixteen.allocate(4, 2);
    // Lowering the width after allocation leaves the stride at 8 bytes, so each row now has one
    // spare sample. Row 1 must then start at sample 4, which is 4000; reading the rows as packed
    // would give 3000.
    sixteen.width = 3;
    for (int i = 0; i < 8; ++i) reinterpret_cast<uint16_t*>(sixteen.pixels.data)[i] = uint16_t(1000 * i);
    ASSERT_TRUE(saveGray16ImageAsPng(dir / "sixteen.png", sixteen));
    m = cv::imread((dir / "sixteen.png").string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(m.type(), CV_16UC1);
    EXPECT_EQ(m.cols, 3);
    EXPECT_EQ(m.at<uint16_t>(1, 0), 4000);
    EXPECT_EQ(m.at<uint16_t>(1, 2), 6000);
    fs::remove_all(dir);
}

// Chroma is stored at half the size in both directions, so an odd width has no exact chroma plane
// and is refused rather than cropped.
TEST(ImageFiles, PngReadsIntoYCbCrOnlyWithEvenSizes) {
    const fs::path dir = scratchDir();
    for (int w : {4, 5}) {
        SCOPED_TRACE(w);
        std::vector<uint8_t> grey(w * 2, 90);
        const fs::path path = dir / ("w" + std::to_string(w) + ".png");
        ASSERT_TRUE(
            writeImageFile(kImageFormatPng, grey.data(), grey.size(), kLayoutGray, w, w, 2, path, 1.0f));
        YCbCrImage image;
        // The preset mode shows on the odd width that a refusal leaves the image as it was.
        image.luma.info.sensorModeCode = 5;
        const bool even = w % 2 == 0;
        EXPECT_EQ(readPngAsYCbCrImage(path, image), even);
        if (even) {
            EXPECT_EQ(image.luma.width, 4);
            EXPECT_EQ(image.chroma.width, 2);
            // Grey has no colour, so chroma sits at its midpoint of 128. The tolerance of 1 allows
            // for rounding in the colour conversion.
            EXPECT_NEAR(image.luma.pixels.data[5], 90, 1);
            EXPECT_NEAR(image.chroma.pixels.data[0], 128, 1);
        } else {
            EXPECT_EQ(image.luma.width, 0);
            EXPECT_EQ(image.luma.info.sensorModeCode, 5);
        }
    }
    YCbCrImage none;
    EXPECT_FALSE(readPngAsYCbCrImage(dir / "absent.png", none));
    fs::remove_all(dir);
}

// The table fits a cut toward zero into a saturating integer wider than 32 bits, of which the low
// 16 bits are kept. So 70000 - 65536 = 4464, -1 becomes 65535, and infinity ends in all ones.
// 4294967296 gives 0, where saturating at 32 bits would give 65535. NaN gives 0 with either sign.
TEST(ImageFiles, DepthSamplesTruncateAndWrap) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float depth;
        uint16_t stored;
    } cases[] = {
        {1234.9f, 1234}, {0.f, 0},           {-1.f, 65535},       {-0.9f, 0},        {65535.f, 65535},
        {65536.f, 0},    {70000.5f, 4464},   {inf, 65535},        {-inf, 0},         {1e30f, 65535},
        {-1e30f, 0},     {std::nanf(""), 0}, {-std::nanf(""), 0}, {4294967296.f, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(depthSampleForPng16(c.depth), c.stored) << c.depth;

    const fs::path dir = scratchDir();
    Image<float, NoImageInfo> depth;
    depth.allocate(2, 2);
    // One value each for cutting, NaN and wrapping, and a plain one, to show that the saver
    // applies the same conversion to each pixel.
    const float values[4] = {1234.9f, std::nanf(""), -1.f, 500.f};
    std::copy(values, values + 4, reinterpret_cast<float*>(depth.pixels.data));
    ASSERT_TRUE(saveDepthImageAsPng16(dir / "depth.png", depth));
    const cv::Mat m = cv::imread((dir / "depth.png").string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(m.type(), CV_16UC1);
    EXPECT_EQ(m.at<uint16_t>(0, 0), 1234);
    EXPECT_EQ(m.at<uint16_t>(0, 1), 0);
    EXPECT_EQ(m.at<uint16_t>(1, 0), 65535);
    EXPECT_EQ(m.at<uint16_t>(1, 1), 500);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kv
