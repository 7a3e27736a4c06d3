/*
 * Encodes generated RGB and RGBA images to PNG and reads them back with two independent decoders,
 * then checks which inputs are refused. The encoder pulls its pixels row by row through a callback
 * and fills a byte vector, which both decoders then read.
 */
#include "sensor/png_encoder.h"

#include <gtest/gtest.h>

#include <lodepng.h>

#include <cstdlib>
#include <random>
#include <vector>

#include <opencv2/imgcodecs.hpp>

namespace kv {
namespace {

// Every size class: one pixel, one strip, several strips of uneven height, a single column.
TEST(PngEncoder, OpenCvAndLodePngReadBackEveryPixel) {
    const struct { int w, h; } sizes[] = {{1, 1}, {5, 3}, {3, 130}, {257, 301}, {1, 600}, {640, 480}};
    std::mt19937 random(7);
    for (int channels : {3, 4}) {
        for (const auto& size : sizes) {
            SCOPED_TRACE(::testing::Message() << size.w << "x" << size.h << "x" << channels);
            // The first 97 bytes of every 291 are noise and the other 194 a ramp that rises by one
            // each 50 bytes, wrapping at 256. The 1 x 1 and 5 x 3 images are therefore pure noise.
            std::vector<uint8_t> pixels(static_cast<size_t>(size.w) * size.h * channels);
            // Smooth areas and noise, so that both runs and literals occur.
            for (size_t i = 0; i < pixels.size(); ++i)
                pixels[i] = (i / 97) % 3 ? uint8_t(i / 50) : uint8_t(random());
            const size_t rowBytes = static_cast<size_t>(size.w) * channels;
            std::vector<uint8_t> png;
            ASSERT_TRUE(encodePng(
                size.w, size.h, channels,
                [&](int32_t r, uint8_t* out) { std::copy_n(pixels.begin() + r * rowBytes, rowBytes, out); },
                png));

            const cv::Mat decoded = cv::imdecode(cv::Mat(1, static_cast<int>(png.size()), CV_8U, png.data()),
                                                 cv::IMREAD_UNCHANGED);
            // These checks must abort the test on failure, because the loop below indexes the
            // decoded rows by the expected size and channel count. IMREAD_UNCHANGED is what keeps
            // the alpha channel for the four-channel case.
            ASSERT_EQ(decoded.type(), channels == 3 ? CV_8UC3 : CV_8UC4);
            ASSERT_EQ(decoded.cols, size.w);
            ASSERT_EQ(decoded.rows, size.h);
            bool same = true;
            for (int r = 0; r < size.h && same; ++r) {
                const uint8_t* row = decoded.ptr<uint8_t>(r);
                for (int c = 0; c < size.w && same; ++c) {
                    const uint8_t* p = &pixels[r * rowBytes + c * channels];
                    const uint8_t* q = row + c * channels;
                    // OpenCV decodes to blue, green, red order while the source is red first, so
                    // channels 0 and 2 are compared crosswise.
                    same = q[0] == p[2] && q[1] == p[1] && q[2] == p[0] && (channels == 3 || q[3] == p[3]);
                }
            }
            EXPECT_TRUE(same);

            // LodePNG checks the chunk CRCs and the zlib checksum itself.
            unsigned char* image = nullptr;
            unsigned w = 0, h = 0;
            const unsigned error = lodepng_decode_memory(&image, &w, &h, png.data(), png.size(),
                                                         channels == 3 ? LCT_RGB : LCT_RGBA, 8);
            EXPECT_EQ(error, 0u) << lodepng_error_text(error);
            if (!error) {
                EXPECT_EQ(std::vector<uint8_t>(image, image + pixels.size()), pixels);
            }
            // LodePNG allocates the pixels with malloc, so they are released with free, which also
            // accepts the null left by a failed decode.
            std::free(image);
        }
    }
}

TEST(PngEncoder, RefusesEmptyImagesAndOtherChannelCounts) {
    std::vector<uint8_t> png;
    const PngRowSource rows = [](int32_t, uint8_t*) {};
    EXPECT_FALSE(encodePng(0, 4, 3, rows, png));
    EXPECT_FALSE(encodePng(4, 0, 3, rows, png));
    EXPECT_FALSE(encodePng(4, 4, 2, rows, png));
    EXPECT_FALSE(encodePng(4, 4, 3, nullptr, png));
    // Each side is a valid int, but the pixels would take 2^42 bytes, so the product has to be
    // judged in 64 bits.
    EXPECT_FALSE(encodePng(1 << 20, 1 << 20, 4, rows, png));
}

}  // namespace
}  // namespace kv
