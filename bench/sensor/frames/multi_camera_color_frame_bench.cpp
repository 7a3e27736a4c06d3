// Multi-camera frames against the calls a user would otherwise make on the same bytes.
//
// BM_BuildFromYuyv: a two-camera frame built from one side-by-side "korvo_yuyv" buffer against
// cv::cvtColor(COLOR_YUV2GRAY_YUYV) of that buffer plus cv::resize (INTER_AREA) of its chroma to
// 4:2:0, checked against the frame's planes after the timing.
// BM_SharedMemoryRoundTrip: the frame written to its shared-memory layout and read back by
// reference (which copies nothing), against one memcpy of the same bytes.
// Parameters: camera width and height in pixels (640 x 480 is the target case). `ratio` is our
// time over the reference's (at most 1 = at least as fast); `vs_memcpy` is memcpy's time over ours.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "../../support/side_by_side.h"
#include "VL/MultiCameraColorFrame.h"
#include "sensor/frames/multi_camera_color_frame_shared_memory.h"
#include "sensor/frames/multi_camera_color_frame_that.h"

namespace {

std::vector<uint8_t> sideBySideYuyv(int w, int h, int n) {
    std::vector<uint8_t> bytes(size_t(2 * w * n) * size_t(h));
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t((i * 13) ^ (i >> 7));
    return bytes;
}

void BM_BuildFromYuyv(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1)), n = 2;
    kv::bench::OpenCvThreads single(1);
    std::vector<uint8_t> buffer = sideBySideYuyv(w, h, n);
    const VL::SampleBuffer sample{buffer.data(), int32_t(buffer.size())};
    VL::MultiCameraColorFrame frame;
    const cv::Mat packed(h, w * n, CV_8UC2, buffer.data());
    const cv::Mat pairs(h, w * n / 2, CV_8UC4, buffer.data());
    cv::Mat grey, chroma;
    kv::bench::runSideBySide(
        state,
        [&] {
            benchmark::DoNotOptimize(
                VL::createMultiCameraColorFrame(frame, n, w, h, &sample, "korvo_yuyv", 0.0, 0));
        },
        [&] {
            cv::cvtColor(packed, grey, cv::COLOR_YUV2GRAY_YUYV);
            cv::resize(pairs, chroma, cv::Size(w * n / 2, h / 2), 0, 0, cv::INTER_AREA);
        });
    // Each camera's luma is its half of OpenCV's grey image; its (Cb, Cr) pairs are the U and V of
    // the resized (Y0, U, Y1, V) quadruples, both rounding the mean of two rows.
    for (int i = 0; i < n; ++i) {
        const VL::ColorFrame camera = frame.getColorFrame(i);
        const cv::Mat luma(h, w, CV_8UC1, const_cast<uint8_t*>(camera.yData()), camera.ySize() / h);
        const cv::Mat pairsOfCamera(h / 2, w / 2, CV_8UC2, const_cast<uint8_t*>(camera.cbcrData()),
                                    camera.cbcrSize() / (h / 2));
        cv::Mat uv;
        const int fromTo[] = {1, 0, 3, 1};
        uv.create(h / 2, w / 2, CV_8UC2);
        cv::mixChannels(chroma(cv::Rect(i * w / 2, 0, w / 2, h / 2)), uv, fromTo, 2);
        if (cv::norm(luma, grey(cv::Rect(i * w, 0, w, h)), cv::NORM_INF) != 0 ||
            cv::norm(pairsOfCamera, uv, cv::NORM_INF) > 1) {
            state.SkipWithError("the frame's planes differ from OpenCV's");
            return;
        }
    }
}
BENCHMARK(BM_BuildFromYuyv)
    ->Args({640, 480})
    ->Args({1280, 800})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_SharedMemoryRoundTrip(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1)), n = 2;
    std::vector<uint8_t> buffer = sideBySideYuyv(w, h, n);
    const VL::SampleBuffer sample{buffer.data(), int32_t(buffer.size())};
    VL::MultiCameraColorFrame frame;
    VL::createMultiCameraColorFrame(frame, n, w, h, &sample, "korvo_yuyv", 0.0, 0);
    const kv::MultiCameraSharedMemorySize size =
        kv::measureMultiCameraSharedMemory(frame.that()->frame.get(), n, VL::OwnImage);
    std::vector<uint8_t> shared(size.extent), copy(size.extent);
    VL::MultiCameraColorFrame received;
    // Once outside the timed loop: what is read is what was written.
    frame.serializeToSharedMemory(shared.data(), shared.size(), n, VL::OwnImage);
    if (received.deserializeFromSharedMemory(shared.data(), shared.size(), VL::Reference) != size.reported ||
        std::memcmp(received.getColorFrame(1).yData(), frame.getColorFrame(1).yData(), size_t(w * h)) != 0) {
        state.SkipWithError("the frame read back differs");
        return;
    }
    kv::bench::runSideBySide(
        state,
        [&] {
            frame.serializeToSharedMemory(shared.data(), shared.size(), n, VL::OwnImage);
            received.deserializeFromSharedMemory(shared.data(), shared.size(), VL::Reference);
        },
        [&] { std::memcpy(copy.data(), shared.data(), size.reported); });
    state.counters["vs_memcpy"] = 1.0 / state.counters["ratio"];
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size.reported));
}
BENCHMARK(BM_SharedMemoryRoundTrip)->Args({640, 480})->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
