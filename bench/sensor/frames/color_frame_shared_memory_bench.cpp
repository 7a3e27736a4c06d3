// A colour frame written to and read from its shared-memory layout, against a plain memcpy of the
// same bytes: the reference a user would otherwise call to move a frame through shared memory.
//
// Parameters: frame width and height in pixels (640 x 480 to 1920 x 1080; 1280 x 800 is the target
// case). Each benchmark times the memcpy in the same iterations and reports both throughputs and
// `vs_memcpy`, the throughput of the layout code divided by that of memcpy (1.0 = as fast as
// memcpy); the Reference read copies no pixels, so it has no such ratio.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "VL/ColorFrame.h"
#include "sensor/frames/color_frame_shared_memory.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

std::shared_ptr<kv::ColorFrameData> syntheticFrame(int w, int h) {
    auto frame = std::make_shared<kv::ColorFrameData>();
    frame->image->resize(w, h);
    kv::CameraImageInfo info;
    info.intrinsics = VL::Intrinsics(w, h, 0.8f * w, 0.8f * w, 0.5f * w, 0.5f * h, 0, 0, 0, 0, 0);
    frame->setCameraImageInfo(info);
    for (uint64_t i = 0; i < frame->image->luma.pixels.size; ++i)
        frame->image->luma.pixels.data[i] = uint8_t(i * 7);
    std::memset(frame->image->chroma.pixels.data, 128, frame->image->chroma.pixels.size);
    return frame;
}

// Each side's own throughput (GB/s) and their ratio; a zero-copy view gets no ratio to a copy.
void report(benchmark::State& state, double subject, double reference, uint64_t bytes, bool copies = true) {
    const double total = static_cast<double>(state.iterations()) * static_cast<double>(bytes);
    state.counters["ours_GBps"] = subject > 0 ? total / subject * 1e-9 : 0;
    state.counters["memcpy_GBps"] = reference > 0 ? total / reference * 1e-9 : 0;
    if (copies) state.counters["vs_memcpy"] = subject > 0 ? reference / subject : 0;
}

void BM_WriteColorFrame(benchmark::State& state) {
    auto frame = syntheticFrame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const uint64_t size = kv::writeColorFrameToSharedMemory(*frame, nullptr, 0, VL::OwnImage);
    std::vector<uint8_t> shared(size), copy(size), source(size, 0x5a);
    double subject = 0, reference = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(
            kv::writeColorFrameToSharedMemory(*frame, shared.data(), size, VL::OwnImage));
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        std::memcpy(copy.data(), source.data(), size);
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        subject += seconds(t0, t1);
        reference += seconds(t1, t2);
    }
    report(state, subject, reference, size);
}

void readBenchmark(benchmark::State& state, VL::Ownership ownership) {
    auto frame = syntheticFrame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const uint64_t size = kv::writeColorFrameToSharedMemory(*frame, nullptr, 0, VL::OwnImage);
    std::vector<uint8_t> shared(size), copy(size);
    kv::writeColorFrameToSharedMemory(*frame, shared.data(), size, VL::OwnImage);
    // A reader in steady state: the frame record and its planes come from a pool, so allocation is
    // not what is measured; the planes are kept at their size between reads.
    auto data = std::make_shared<kv::ColorFrameData>();
    double subject = 0, reference = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(kv::readColorFrameFromSharedMemory(*data, shared.data(), size, ownership));
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        std::memcpy(copy.data(), shared.data(), size);
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        subject += seconds(t0, t1);
        reference += seconds(t1, t2);
    }
    report(state, subject, reference, size, ownership == VL::Copy);
}

void BM_ReadColorFrameCopy(benchmark::State& state) {
    readBenchmark(state, VL::Copy);
}
void BM_ReadColorFrameReference(benchmark::State& state) {
    readBenchmark(state, VL::Reference);
}

void frameSizes(benchmark::internal::Benchmark* b) {
    b->Args({640, 480})->Args({1280, 800})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_WriteColorFrame)->Apply(frameSizes);
BENCHMARK(BM_ReadColorFrameCopy)->Apply(frameSizes);
BENCHMARK(BM_ReadColorFrameReference)->Apply(frameSizes);

}  // namespace

namespace {

// The exported entry point, which gives the frame new data on every read.
void BM_ReadExportedColorFrameCopy(benchmark::State& state) {
    auto frame = syntheticFrame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const uint64_t size = kv::writeColorFrameToSharedMemory(*frame, nullptr, 0, VL::OwnImage);
    std::vector<uint8_t> shared(size), copy(size);
    kv::writeColorFrameToSharedMemory(*frame, shared.data(), size, VL::OwnImage);
    VL::ColorFrame reader;
    double subject = 0, reference = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(reader.deserializeFromSharedMemory(shared.data(), size, VL::Copy));
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        std::memcpy(copy.data(), shared.data(), size);
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        subject += seconds(t0, t1);
        reference += seconds(t1, t2);
    }
    report(state, subject, reference, size);
}

BENCHMARK(BM_ReadExportedColorFrameCopy)->Apply(frameSizes);

}  // namespace
