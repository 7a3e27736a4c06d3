// Writing an RGB image as a PNG file, against cv::imwrite of the same image: the call a user would
// otherwise make. Both write to the same temporary directory in the same iterations.
//
// Parameters: image width and height in pixels (640 x 480 to 1920 x 1080; 1280 x 800 is the target
// case). `vs_imwrite` is the time of cv::imwrite divided by the time of this library's writer
// (1.0 = as fast; 1 / 1.1 = 0.91 is the slowest allowed). `vs_imwrite_bgra` compares with cv::imwrite of
// the four-channel image this library stores (alpha 255), `size_vs_imwrite_bgra` the two files' sizes.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "sensor/image_files.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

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
    // What a user of OpenCV holds: the same pixels in B, G, R order.
    cv::Mat bgr(h, w, CV_8UC3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const auto p = image.row(y)[x];
            bgr.at<cv::Vec3b>(y, x) = cv::Vec3b(p.z, p.y, p.x);
        }
    // The four-channel image this library's format stores (alpha 255), for comparison.
    cv::Mat bgra;
    cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "vantorix-png-bench";
    std::filesystem::create_directories(dir);
    const std::string ours = (dir / "ours.png").string(), theirs = (dir / "opencv.png").string();
    double subject = 0, reference = 0, fourChannels = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (!kv::saveRgbImageAsPng(ours, image)) state.SkipWithError("write failed");
        const auto t1 = Clock::now();
        if (!cv::imwrite(theirs, bgr)) state.SkipWithError("imwrite failed");
        const auto t2 = Clock::now();
        if (!cv::imwrite(theirs, bgra)) state.SkipWithError("imwrite failed");
        const auto t3 = Clock::now();
        subject += seconds(t0, t1);
        reference += seconds(t1, t2);
        fourChannels += seconds(t2, t3);
    }
    state.counters["vs_imwrite"] = subject > 0 ? reference / subject : 0;
    state.counters["vs_imwrite_bgra"] = subject > 0 ? fourChannels / subject : 0;
    // File size against OpenCV's four-channel file: what the faster encoding costs in bytes.
    const double theirsSize = static_cast<double>(std::filesystem::file_size(theirs));
    state.counters["size_vs_imwrite_bgra"] =
        static_cast<double>(std::filesystem::file_size(ours)) / theirsSize;
    std::filesystem::remove_all(dir);
}

BENCHMARK(BM_WriteRgbPng)
    ->Args({640, 480})
    ->Args({1280, 800})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond);

}  // namespace
