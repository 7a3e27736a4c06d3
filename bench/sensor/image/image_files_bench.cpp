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

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "sensor/image/image_files.h"
#include "side_by_side.h"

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

BENCHMARK(BM_WriteGray16Png)
    ->Args({640, 480})
    ->Args({1280, 800})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5);

}  // namespace
