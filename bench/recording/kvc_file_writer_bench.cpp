// The recording writer against what a user would do without it: a memcpy of the frame's pixel
// bytes (the caller's cost of the hand-over), and a single-threaded loop that encodes each camera
// with cv::imencode(".jpg") at quality 95 and fwrites the bytes (recording throughput). Frames:
// two 640 x 480 cameras.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "../../tests/recording/kvc_recording.h"
#include "../support/side_by_side.h"
#include "VL/KVCFileWriter.h"
#include "sensor/frames/multi_camera_color_frame_that.h"

namespace {

// Builds synthetic two-camera frames, passes them to a recording writer and times that against
// plain reference loops with a steady clock, reporting the averages as counters. One benchmark
// times only the call that hands a frame over and drains the writer's queues outside the timed
// span. The other times a whole recording, from opening to closing, against encoding the same
// pictures in a loop. The two pictures lie side by side in one RGBA buffer, which both callers
// keep alive as long as the frame made from it.
VL::MultiCameraColorFrame twoCameras(std::vector<std::uint8_t>& rgba, int phase) {
    const int w = 640, h = 480;
    rgba.resize(static_cast<std::size_t>(2) * w * h * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < 2 * w; ++x) {
            // Rows are 1280 pixels wide, so the second camera's picture starts at x = 640 in each
            // row.
            std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * 2 * w + x) * 4];
            // 128 plus or minus 90 stays within 38 to 218, so the cast to a byte cannot overflow.
            // The phase shifts the pattern, which makes frames with different phases differ.
            p[0] = static_cast<std::uint8_t>(128 + 90 * std::sin((x + phase) * 0.05));
            p[1] = static_cast<std::uint8_t>(128 + 90 * std::cos(y * 0.04));
            p[2] = static_cast<std::uint8_t>((x + y + phase) & 255);
            p[3] = 255;
        }
    }
    VL::SampleBuffer sample;
    sample.data = rgba.data();
    sample.size = static_cast<std::int32_t>(rgba.size());
    VL::MultiCameraColorFrame frame;
    VL::createMultiCameraColorFrame(frame, 2, w, h, &sample, "korvo_rgba", 1.0, 0);
    return frame;
}

// Adds up the same luma and chroma planes that the reference loop copies, so a target of this size
// holds them exactly.
std::uint64_t pixelBytes(const VL::MultiCameraColorFrame& frame) {
    std::uint64_t total = 0;
    for (const auto& camera : frame.that()->frame->cameras) {
        total += camera->image->luma.pixels.size + camera->image->chroma.pixels.size;
    }
    return total;
}

void BM_HandOver_vs_memcpy(benchmark::State& state) {
    const std::string path = "/tmp/vantorix-kvc-bench-" + std::to_string(::getpid()) + ".kvc";
    auto writer = kv::test::openRecording(path, 1);
    std::vector<std::uint8_t> rgba;
    const VL::MultiCameraColorFrame frame = twoCameras(rgba, 0);
    std::vector<std::uint8_t> target(pixelBytes(frame));
    using Clock = std::chrono::steady_clock;
    double oursSeconds = 0, referenceSeconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        VL::writeMultiCameraColorFrame(writer.get(), frame);
        const auto t1 = Clock::now();
        // Running offset that packs the planes one after another; it starts again at 0 for each
        // frame, so target is overwritten, not extended.
        std::uint64_t at = 0;
        for (const auto& camera : frame.that()->frame->cameras) {
            for (const kv::ByteBuffer* plane : {&camera->image->luma.pixels, &camera->image->chroma.pixels}) {
                std::memcpy(target.data() + at, plane->data, plane->size);
                at += plane->size;
            }
        }
        // Nothing reads target, so this makes the compiler treat the copied bytes as used.
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        oursSeconds += std::chrono::duration<double>(t1 - t0).count();
        referenceSeconds += std::chrono::duration<double>(t2 - t1).count();
        // Steady state: the frame is encoded and written before the next one comes, as when the
        // writer keeps up; its copy's memory is then reused.
        kv::cxx_dispatch_sync(writer->that()->encodeQueue, [] {});
        // Drained after the encode queue, so that whatever encoding passes on to this queue is
        // already there to wait for. Both waits come after t2 and so count for neither side.
        kv::cxx_dispatch_sync(writer->that()->stream.writeQueue, [] {});
    }
    state.counters["ours_us"] = oursSeconds / state.iterations() * 1e6;
    state.counters["memcpy_us"] = referenceSeconds / state.iterations() * 1e6;
    // Below 1 the hand-over is cheaper than the copy: 50 us against 100 us gives 0.5.
    state.counters["ratio"] = oursSeconds / referenceSeconds;
    kv::test::closeRecording(*writer);
    std::remove(path.c_str());
}
// The library's own time per iteration also includes draining the queues; the comparison is in the
// counters.
BENCHMARK(BM_HandOver_vs_memcpy)->Unit(benchmark::kMicrosecond)->Iterations(100)->Repetitions(5);

// Throughput ratio: the reference's time over ours (at least 1.3 wanted).
void BM_RecordJpeg_vs_imencodeLoop(benchmark::State& state) {
    constexpr int kFrames = 300;
    std::vector<std::vector<std::uint8_t>> rgba(4);
    std::vector<VL::MultiCameraColorFrame> frames;
    // Four different frames, with phases 0, 17, 34 and 51, are used in turn, so each is recorded
    // 75 times in 300. The outer vector has its full size from the start, so the pixel buffers
    // never move.
    for (int k = 0; k < 4; ++k) frames.push_back(twoCameras(rgba[k], 17 * k));
    const std::string path = "/tmp/vantorix-kvc-bench-" + std::to_string(::getpid());
    // The user's loop encodes the same colour pictures.
    std::vector<cv::Mat> images;
    for (int k = 0; k < 4; ++k) {
        const cv::Mat side(480, 1280, CV_8UC4, rgba[k].data());
        for (int i = 0; i < 2; ++i) {
            // Declared inside the loop so that each picture gets its own pixels. A Mat copy shares
            // its data, so one reused bgr would be overwritten by the next conversion.
            cv::Mat bgr;
            cv::cvtColor(side(cv::Rect(640 * i, 0, 640, 480)), bgr, cv::COLOR_RGBA2BGR);
            images.push_back(bgr);
        }
    }
    using Clock = std::chrono::steady_clock;
    double oursSeconds = 0, referenceSeconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto writer = kv::test::openRecording(path + "-ours.kvc", 1);
        for (int k = 0; k < kFrames; ++k) VL::writeMultiCameraColorFrame(writer.get(), frames[k % 4]);
        // Closing is inside the timed span, as fclose is for the reference, so the work of
        // finishing the file counts.
        kv::test::closeRecording(*writer);
        const auto t1 = Clock::now();
        std::FILE* file = std::fopen((path + "-reference.bin").c_str(), "wb");
        std::vector<std::uint8_t> jpeg;
        for (int k = 0; k < kFrames; ++k) {
            for (int i = 0; i < 2; ++i) {
                // Two pictures per frame: k = 5, i = 1 picks images[3], the second camera of frame
                // 1, which matches frames[k % 4] on our side.
                cv::imencode(".jpg", images[(k % 4) * 2 + i], jpeg, {cv::IMWRITE_JPEG_QUALITY, 95});
                std::fwrite(jpeg.data(), 1, jpeg.size(), file);
            }
        }
        std::fclose(file);
        const auto t2 = Clock::now();
        oursSeconds += std::chrono::duration<double>(t1 - t0).count();
        referenceSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["ours_ms"] = oursSeconds / state.iterations() * 1e3;
    state.counters["reference_ms"] = referenceSeconds / state.iterations() * 1e3;
    // The other way up from the hand-over ratio, so higher is better: 3 s for the loop and 2 s for
    // the writer give 1.5.
    state.counters["throughput_ratio"] = referenceSeconds / oursSeconds;
    std::remove((path + "-ours.kvc").c_str());
    std::remove((path + "-reference.bin").c_str());
}
BENCHMARK(BM_RecordJpeg_vs_imencodeLoop)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

}  // namespace
