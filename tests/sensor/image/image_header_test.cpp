/*
 * Checks the kind and size that readEncodedImageHeader reports for PNG, JPEG and BMP bytes. The
 * reference is OpenCV, which either encodes an image of known size or decodes sample files found
 * on disk; a BMP header built by hand adds the case of a negative height. The reader hands back
 * its results through reference parameters, so the tests assert its return value before they look
 * at them.
 */
#include "sensor/image/image_header.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kv {
namespace {

TEST(ImageHeader, ReadsTheSizeOpenCvWritesForEachFormat) {
    // cv::Mat takes rows before columns, so the image is 37 wide and 21 high; unequal sides expose
    // a swap.
    const cv::Mat image(21, 37, CV_8UC3, cv::Scalar(10, 20, 30));
    const struct {
        const char* extension;
        EncodedImageKind kind;
    } cases[] = {
        {".png", EncodedImageKind::Png}, {".jpg", EncodedImageKind::Jpeg}, {".bmp", EncodedImageKind::Bmp}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extension);
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(cv::imencode(c.extension, image, bytes));
        EncodedImageKind kind;
        int64_t width = 0, height = 0;
        ASSERT_TRUE(readEncodedImageHeader(bytes.data(), bytes.size(), kind, width, height));
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(width, 37);
        EXPECT_EQ(height, 21);
        // Every cut of the header is refused, never read past.
        for (size_t cut = 0; cut < 24; ++cut) {
            // The vector holds exactly cut bytes, so a memory checker can notice a read beyond
            // them.
            const std::vector<uint8_t> shortBytes(bytes.begin(), bytes.begin() + cut);
            EXPECT_FALSE(readEncodedImageHeader(shortBytes.data(), shortBytes.size(), kind, width, height))
                << cut;
        }
    }
}

TEST(ImageHeader, AgreesWithOpenCvOnTheSampleImages) {
    const std::filesystem::path samples = "/usr/share/doc/opencv-doc/examples/data";
    if (!std::filesystem::is_directory(samples)) GTEST_SKIP() << "no sample images on this machine";
    int checked = 0;
    for (const auto& entry : std::filesystem::directory_iterator(samples)) {
        const std::string extension = entry.path().extension().string();
        if (extension != ".jpg" && extension != ".png" && extension != ".bmp") continue;
        SCOPED_TRACE(entry.path().string());
        std::ifstream file(entry.path(), std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                         std::istreambuf_iterator<char>());
        const cv::Mat reference = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
        // A file OpenCV cannot decode gives no size to compare with, so it is not counted.
        if (reference.empty()) continue;
        EncodedImageKind kind;
        int64_t width = 0, height = 0;
        ASSERT_TRUE(readEncodedImageHeader(bytes.data(), bytes.size(), kind, width, height));
        EXPECT_EQ(width, reference.cols);
        EXPECT_EQ(height, reference.rows);
        ++checked;
    }
    // Without this, a run that skipped nearly all files would still pass.
    EXPECT_GT(checked, 10);
}

TEST(ImageHeader, BottomUpAndTopDownBitmapsHaveTheSameHeight) {
    std::vector<uint8_t> bmp(54, 0);
    bmp[0] = 'B';
    bmp[1] = 'M';
    bmp[14] = 40;
    bmp[18] = 7;  // width 7
    const int32_t topDown = -5;
    // -5 is 0xFFFFFFFB, stored low byte first as FB FF FF FF from offset 22.
    for (int i = 0; i < 4; ++i) bmp[22 + i] = static_cast<uint8_t>(static_cast<uint32_t>(topDown) >> (8 * i));
    EncodedImageKind kind;
    int64_t width = 0, height = 0;
    ASSERT_TRUE(readEncodedImageHeader(bmp.data(), bmp.size(), kind, width, height));
    EXPECT_EQ(width, 7);
    // A negative height marks rows stored top first; the reported height is its magnitude.
    EXPECT_EQ(height, 5);
}

}  // namespace
}  // namespace kv
