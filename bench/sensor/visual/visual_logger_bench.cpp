// A posting site that is below the visual verbosity must cost next to nothing, and one above it
// must hand the image over without copying its pixels. The reference is the deep copy a caller
// would otherwise make to keep the picture for display.
//
// Image: 1280 x 800 RGB, 8 bits per channel (3,072,000 bytes).
#include <benchmark/benchmark.h>

#include <cstring>

#include "../../support/side_by_side.h"
#include "sensor/visual/visual_logger.h"
#include "sensor/visual/window_visual_log_sink.h"

namespace {

using kv::RgbCameraImage;
using kv::VisualLogger;

std::shared_ptr<RgbCameraImage> makeImage() {
    auto image = std::make_shared<RgbCameraImage>();
    image->allocate(1280, 800);
    std::memset(image->pixels.data, 90, image->pixels.size);
    return image;
}

// Draws nothing: isolates the cost of posting and of the worker's pixel copy.
class NullHighGui final : public kv::HighGuiBackend {
  public:
    void namedWindow(const std::string&) override {}
    void imshow(const std::string&, const cv::Mat&) override {}
    void destroyWindow(const std::string&) override {}
    bool windowExists(const std::string&) override { return true; }
    void waitKey(int) override {}
};

struct CountingSink final : kv::VisualLogSink {
    void showRgbImage(std::shared_ptr<RgbCameraImage> image, std::string) override {
        benchmark::DoNotOptimize(image.get());
        received = image.get();
    }
    const RgbCameraImage* received = nullptr;
};

void BM_DeepCopyReference(benchmark::State& state) {
    const auto image = makeImage();
    for (auto _ : state) {
        RgbCameraImage copy(*image);
        benchmark::DoNotOptimize(copy.pixels.data);
    }
}
BENCHMARK(BM_DeepCopyReference);

void BM_PostBelowVerbosity(benchmark::State& state) {
    const auto image = makeImage();
    CountingSink sink;
    VisualLogger& logger = VisualLogger::instance();
    logger.setSink(&sink);
    logger.verbosity = 1;
    for (auto _ : state) {
        if (logger.verbosity >= 2) logger.showRgbImage(image, "bench");
        benchmark::ClobberMemory();
    }
    logger.setSink(nullptr);
}
BENCHMARK(BM_PostBelowVerbosity);

void BM_PostToSink(benchmark::State& state) {
    const auto image = makeImage();
    CountingSink sink;
    VisualLogger& logger = VisualLogger::instance();
    logger.setSink(&sink);
    logger.verbosity = 2;
    for (auto _ : state) {
        if (logger.verbosity >= 2) logger.showRgbImage(image, "bench");
    }
    logger.setSink(nullptr);
}
BENCHMARK(BM_PostToSink);

// The two side by side: `ratio` is the post over the deep copy. Checked once before timing: the
// sink is handed the very image posted, not a copy.
void BM_PostToSink_vs_DeepCopy(benchmark::State& state) {
    const auto image = makeImage();
    CountingSink sink;
    VisualLogger& logger = VisualLogger::instance();
    logger.setSink(&sink);
    logger.verbosity = 2;
    logger.showRgbImage(image, "bench");
    if (sink.received != image.get()) {
        logger.setSink(nullptr);
        return state.SkipWithError("the sink was handed another image");
    }
    kv::bench::runSideBySide(
        state,
        [&] {
            if (logger.verbosity >= 2) logger.showRgbImage(image, "bench");
        },
        [&] {
            RgbCameraImage copy(*image);
            benchmark::DoNotOptimize(copy.pixels.data);
        });
    logger.setSink(nullptr);
}
BENCHMARK(BM_PostToSink_vs_DeepCopy);

// The poster's side of the window sink: one task appended, the pixels copied later on the
// logger's thread.
void BM_PostToWindowSink(benchmark::State& state) {
    const auto image = makeImage();
    kv::WindowVisualLogSink::Settings settings;
    settings.gui = std::make_shared<NullHighGui>();
    kv::WindowVisualLogSink sink(settings);
    VisualLogger& logger = VisualLogger::instance();
    logger.setSink(&sink);
    logger.verbosity = 2;
    for (auto _ : state) {
        if (logger.verbosity >= 2) logger.showRgbImage(image, "bench");
    }
    logger.setSink(nullptr);
}
BENCHMARK(BM_PostToWindowSink);

}  // namespace
