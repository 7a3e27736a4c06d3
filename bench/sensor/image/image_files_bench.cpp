// Writing PNG files against cv::imwrite of the file this library stores: the call a user would
// otherwise make. An RGB image is stored as a four-channel PNG with alpha 255, so the reference
// converts the same RGB pixels to B, G, R, A (as OpenCV holds them) and writes that, the conversion
// timed on both sides. A 16-bit grey image (a depth frame in millimetres) is written as a 16-bit
// grey PNG by both. Both write to the same temporary directory in the same iterations, with
// OpenCV's default PNG settings.
//
// Parameters: image width and height in pixels (640 x 480 to 1920 x 1080; 1280 x 800 is the target
// case). `ratio` is the time of this library's writer divided by the time of cv::imwrite (1.1 is the
// most allowed); `size_ratio` the two files' sizes.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "sensor/image/image_files.h"
#include "../../support/side_by_side.h"

namespace {

// Smooth shading with fine texture, so that the encoder has neither an easy nor a random image.
kv::RgbImage syntheticImage(int w, int h) {
    kv::RgbImage image;
    image.allocate(w, h);
    for (int y = 0; y < h; ++y) {
        auto* row = image.row(y);
        for (int x = 0; x < w; ++x) {
            const unsigned noise =
                (static_cast<unsigned>(x) * 2654435761u + static_cast<unsigned>(y) * 40503u) >> 28;
            row[x] = {static_cast<uint8_t>(x / 5 + noise), static_cast<uint8_t>(y / 4 + noise),
                      static_cast<uint8_t>((x + y) / 8)};
        }
    }
    return image;
}

void BM_WriteRgbPng(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const kv::RgbImage image = syntheticImage(w, h);
    const cv::Mat rgb(h, w, CV_8UC3, image.pixels.data, static_cast<size_t>(image.stride));
    cv::Mat bgra;
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "vantorix-png-bench";
    std::filesystem::create_directories(dir);
    const std::string ours = (dir / "ours.png").string(), theirs = (dir / "opencv.png").string();
    kv::bench::runSideBySide(
        state,
        [&] {
            if (!kv::saveRgbImageAsPng(ours, image)) state.SkipWithError("write failed");
        },
        [&] {
            cv::cvtColor(rgb, bgra, cv::COLOR_RGB2BGRA);
            if (!cv::imwrite(theirs, bgra)) state.SkipWithError("imwrite failed");
        });
    // Both files hold the same pixels, ours with the alpha of 255 it adds.
    cv::Mat expected;
    cv::cvtColor(rgb, expected, cv::COLOR_RGB2BGRA);
    if (cv::norm(cv::imread(ours, cv::IMREAD_UNCHANGED), expected, cv::NORM_INF) != 0 ||
        cv::norm(cv::imread(theirs, cv::IMREAD_UNCHANGED), expected, cv::NORM_INF) != 0)
        state.SkipWithError("pixels differ");
    state.counters["size_ratio"] = static_cast<double>(std::filesystem::file_size(ours)) /
                                   static_cast<double>(std::filesystem::file_size(theirs));
    std::filesystem::remove_all(dir);
}

BENCHMARK(BM_WriteRgbPng)
    ->Args({640, 480})
    ->Args({1280, 800})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond);

// A depth image: a tilted floor and a box, in millimetres, with sensor noise.
kv::Image<uint16_t, kv::NoImageInfo> syntheticDepth(int w, int h) {
    kv::Image<uint16_t, kv::NoImageInfo> depth;
    depth.allocate(w, h);
    for (int y = 0; y < h; ++y) {
        auto* row = depth.row(y);
        for (int x = 0; x < w; ++x) {
            const unsigned noise =
                (static_cast<unsigned>(x) * 2654435761u ^ static_cast<unsigned>(y) * 40503u) >> 29;
            const bool box = x > w / 3 && x < w / 2 && y > h / 3 && y < h / 2;
            row[x] = static_cast<uint16_t>((box ? 900 : 1500 + 3 * y) + noise);
        }
    }
    return depth;
}

void BM_WriteGray16Png(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const auto depth = syntheticDepth(w, h);
    const cv::Mat mat(h, w, CV_16UC1, depth.pixels.data, static_cast<size_t>(depth.stride));
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "vantorix-png16-bench";
    std::filesystem::create_directories(dir);
    const std::string ours = (dir / "ours.png").string(), theirs = (dir / "opencv.png").string();
    kv::bench::runSideBySide(
        state,
        [&] {
            if (!kv::saveGray16ImageAsPng(ours, depth)) state.SkipWithError("write failed");
        },
        [&] {
            if (!cv::imwrite(theirs, mat)) state.SkipWithError("imwrite failed");
        });
    // The samples must be the same whatever the encoder.
    if (cv::norm(cv::imread(ours, cv::IMREAD_UNCHANGED), mat, cv::NORM_INF) != 0)
        state.SkipWithError("samples differ");
    state.counters["size_ratio"] = static_cast<double>(std::filesystem::file_size(ours)) /
                                   static_cast<double>(std::filesystem::file_size(theirs));
    std::filesystem::remove_all(dir);
}

// Decoding and encoding in memory against cv::imdecode and cv::imencode of the same bytes (RGB
// pixels, 1280 x 800; JPEG at quality 95). The decoders' outputs are compared first; the encoders'
// files decode within a few grey levels of each other.
void BM_DecodeImage_vs_imdecode(benchmark::State& state) {
    const int format = static_cast<int>(state.range(0));
    const kv::RgbImage image = syntheticImage(1280, 800);
    cv::Mat bgr;
    cv::cvtColor(cv::Mat(800, 1280, CV_8UC3, image.pixels.data, static_cast<size_t>(image.stride)), bgr,
                 cv::COLOR_RGB2BGR);
    std::vector<uint8_t> encoded;
    cv::imencode(format == kv::kImageFormatJpeg ? ".jpg" : ".png", bgr, encoded,
                 {cv::IMWRITE_JPEG_QUALITY, 95});
    kv::ByteBuffer pixels;
    int32_t w = 0, h = 0;
    cv::Mat theirs;
    kv::bench::runSideBySide(
        state, [&] { kv::decodeImage(encoded.data(), encoded.size(), kv::kLayoutRgb, w, h, pixels, 0); },
        [&] { theirs = cv::imdecode(encoded, cv::IMREAD_COLOR); });
    cv::Mat ours(h, w, CV_8UC3, pixels.data), oursBgr;
    cv::cvtColor(ours, oursBgr, cv::COLOR_RGB2BGR);
    if (cv::norm(oursBgr, theirs, cv::NORM_INF) != 0) state.SkipWithError("the decoders differ");
}
BENCHMARK(BM_DecodeImage_vs_imdecode)
    ->Arg(kv::kImageFormatJpeg)
    ->Arg(kv::kImageFormatPng)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5);

void BM_EncodeJpeg_vs_imencode(benchmark::State& state) {
    const kv::RgbImage image = syntheticImage(1280, 800);
    const cv::Mat rgb(800, 1280, CV_8UC3, image.pixels.data, static_cast<size_t>(image.stride));
    cv::Mat bgr;
    std::vector<uint8_t> theirs;
    kv::ByteBuffer ours;
    kv::bench::runSideBySide(
        state,
        [&] {
            kv::encodeImageToBuffer(kv::kImageFormatJpeg, image.pixels.data, image.pixels.size,
                                    kv::kLayoutRgb, 1280, image.stride, 800, ours, 0.95f);
        },
        [&] {
            cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
            cv::imencode(".jpg", bgr, theirs, {cv::IMWRITE_JPEG_QUALITY, 95});
        });
    const cv::Mat a =
        cv::imdecode(cv::Mat(1, static_cast<int>(ours.size), CV_8UC1, ours.data), cv::IMREAD_COLOR);
    const cv::Mat b = cv::imdecode(theirs, cv::IMREAD_COLOR);
    if (a.empty() || cv::norm(a, b, cv::NORM_INF) > 8) state.SkipWithError("the JPEG files differ");
    state.counters["size_ratio"] = static_cast<double>(ours.size) / static_cast<double>(theirs.size());
}
BENCHMARK(BM_EncodeJpeg_vs_imencode)->Unit(benchmark::kMillisecond)->Repetitions(5);

BENCHMARK(BM_WriteGray16Png)
    ->Args({640, 480})
    ->Args({1280, 800})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5);

}  // namespace
