// The tagged form of a two-camera frame in JPEG mode, encoded on the "seriaMCC" pool, against the
// same records encoded one after the other on this thread (`vs_one_thread`, one thread's time over
// ours: at least 1.7 is the target) and against two cv::imencode calls at quality 95 of the
// cameras' RGB images run in parallel (`ratio`, ours over that: at most 1.1).
// Parameters: camera width and height in pixels (640 x 480 is the target case).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <future>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "../../support/side_by_side.h"
#include "sensor/serialization/serialization_fields.h"
#include "sensor/frames/color_frame_record.h"
#include "sensor/frames/multi_camera_color_frame_data.h"

namespace {

kv::MultiCameraColorFrame twoCameras(int w, int h) {
    kv::MultiCameraColorFrame frame;
    for (int i = 0; i < 2; ++i) {
        auto camera = std::make_shared<kv::ColorFrameData>();
        camera->image->resize(w, h);
        kv::CameraImageInfo info;
        info.intrinsics = VL::Intrinsics(w, h, 0.8f * w, 0.8f * w, 0.5f * w, 0.5f * h, 0, 0, 0, 0, 0);
        info.presentationTimestamp = 1.0;
        camera->setCameraImageInfo(info);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                camera->image->luma.row(y)[x] = uint8_t((x * 3 + y * 5 + 40 * i) & 0xFF);
        for (int y = 0; y < h / 2; ++y)
            for (int x = 0; x < w / 2; ++x)
                camera->image->chroma.row(y)[x] = {uint8_t(100 + x % 50), uint8_t(150 - y % 40)};
        frame.addCamera(camera);
    }
    return frame;
}

void BM_SerializeTwoCamerasAsJpeg(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    kv::bench::OpenCvThreads single(1);
    const kv::MultiCameraColorFrame frame = twoCameras(w, h);
    std::vector<kv::ImageCodecSettings> jpeg(2);
    for (auto& s : jpeg) s.mode = 1;
    std::vector<cv::Mat> bgr(2);
    for (int i = 0; i < 2; ++i) {
        kv::RgbCameraImage rgb;
        frame.cameras[size_t(i)]->toRgbImage(rgb);
        cv::cvtColor(cv::Mat(h, w, CV_8UC3, rgb.pixels.data), bgr[size_t(i)], cv::COLOR_RGB2BGR);
    }
    std::vector<uint8_t> encoded[2];
    kv::MemoryBlockBuffer parallel, sequential;
    // Once outside the timed loops: both ways give the same bytes.
    frame.serialize(parallel, jpeg);
    {
        kv::RecordWriter header(sequential, 0);
        header.value(1, frame.cameraCount);
        header.value(2, frame.referenceCameraIndex);
        for (size_t i = 0; i < 2; ++i)
            kv::serializeColorFrame(*frame.cameras[i], sequential, &jpeg[i], false);
    }
    if (parallel.size() != sequential.size() ||
        std::memcmp(parallel.data(), sequential.data(), parallel.size()) != 0) {
        state.SkipWithError("the parallel records differ from the sequential ones");
        return;
    }
    // The three are timed alternately in every iteration, so all see the same machine load.
    using Clock = std::chrono::steady_clock;
    double ours = 0, oneThread = 0, reference = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        kv::MemoryBlockBuffer out;
        frame.serialize(out, jpeg);
        benchmark::DoNotOptimize(out.data());
        const auto t1 = Clock::now();
        kv::MemoryBlockBuffer alone;
        for (size_t i = 0; i < 2; ++i) kv::serializeColorFrame(*frame.cameras[i], alone, &jpeg[i], false);
        benchmark::DoNotOptimize(alone.data());
        const auto t2 = Clock::now();
        auto second = std::async(std::launch::async, [&] {
            cv::imencode(".jpg", bgr[1], encoded[1], {cv::IMWRITE_JPEG_QUALITY, 95});
        });
        cv::imencode(".jpg", bgr[0], encoded[0], {cv::IMWRITE_JPEG_QUALITY, 95});
        second.wait();
        const auto t3 = Clock::now();
        ours += std::chrono::duration<double>(t1 - t0).count();
        oneThread += std::chrono::duration<double>(t2 - t1).count();
        reference += std::chrono::duration<double>(t3 - t2).count();
    }
    const double n = double(state.iterations());
    state.counters["ours_us"] = ours / n * 1e6;
    state.counters["one_thread_us"] = oneThread / n * 1e6;
    state.counters["opencv_us"] = reference / n * 1e6;
    state.counters["ratio"] = ours / reference;
    state.counters["vs_one_thread"] = oneThread / ours;
}
BENCHMARK(BM_SerializeTwoCamerasAsJpeg)->Args({640, 480})->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
