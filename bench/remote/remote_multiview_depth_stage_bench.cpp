// Speckle removal of a 640 x 480 depth image against cv::filterSpeckles alone on the same 16-bit
// image (the conversions around it are ours to pay), checked once to keep the same pixels.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include <opencv2/calib3d.hpp>

#include "../support/side_by_side.h"
#include "remote/remote_multiview_depth_stage.h"

namespace {

void BM_RemoveSpeckles_vs_filterSpeckles(benchmark::State& state) {
    cv::Mat depth(480, 640, CV_32FC1);
    cv::randu(depth, 1000.0f, 1060.0f);  // a noisy surface in millimetres with small islands
    for (int i = 0; i < 400; ++i) depth(cv::Rect((i * 37) % 630, (i * 53) % 470, 3, 3)) = 3000.0f;
    kv::PlainFloatImage image;
    image.allocate(640, 480);
    const kv::RemoteMultiviewDepthSettings settings;
    const kv::RemoteMultiviewDepthStage stage(settings);
    cv::Mat millimetres;
    depth.convertTo(millimetres, CV_16S);
    cv::Mat scratch;
    const auto load = [&] {
        for (int r = 0; r < 480; ++r)
            std::memcpy(image.pixels.data + r * image.stride, depth.ptr(r), 640 * 4);
    };
    const auto ours = [&] {
        load();
        stage.removeSpeckles(image);
    };
    const auto reference = [&] {
        millimetres.copyTo(scratch);
        cv::filterSpeckles(scratch, 0, settings.maxSpeckleSize, settings.maxSpeckleDiffMeters * 1000.0);
    };
    // Once, before timing: the same pixels survive with the same whole millimetres, the removed
    // ones unknown in ours and 0 in the reference's.
    ours();
    reference();
    for (int r = 0; r < 480; ++r) {
        const float* kept = reinterpret_cast<const float*>(image.pixels.data + r * image.stride);
        for (int c = 0; c < 640; ++c) {
            const std::int16_t theirs = scratch.at<std::int16_t>(r, c);
            if (theirs == 0 ? !std::isnan(kept[c]) : kept[c] != static_cast<float>(theirs))
                return state.SkipWithError("the filtered depths differ");
        }
    }
    kv::bench::runSideBySide(state, ours, reference);
}
BENCHMARK(BM_RemoveSpeckles_vs_filterSpeckles)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace
