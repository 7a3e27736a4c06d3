// A depth frame written to and read from its shared-memory layout, against a memcpy of the same
// bytes: `vs_memcpy` is the layout code's throughput divided by memcpy's (target at least 0.7).
// Before timing, the written layout is read back and the read one compared with the source.
//
// Parameters: depth image width and height in pixels (320 x 240 and 640 x 480).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "sensor/frames/depth_frame_shared_memory.h"

namespace {

using Clock = std::chrono::steady_clock;

kv::DepthFrameData syntheticDepth(int w, int h) {
    kv::DepthFrameData data;
    data.metadata.depthIntrinsics =
        VL::Intrinsics(w, h, 0.8f * w, 0.8f * w, 0.5f * w, 0.5f * h, 0, 0, 0, 0, 0);
    data.metadata.sensorKind = 1;
    data.depthImage.allocate(w, h);
    auto* d = reinterpret_cast<float*>(data.depthImage.pixels.data);
    for (int n = 0; n < w * h; ++n) d[n] = 500.0f + static_cast<float>(n % 3000);
    return data;
}

template <class Subject>
void sideBySide(benchmark::State& state, std::uint64_t size, const std::uint8_t* source, Subject&& subject) {
    std::vector<std::uint8_t> copy(size);
    double ours = 0, reference = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        subject();
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        std::memcpy(copy.data(), source, size);
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        ours += std::chrono::duration<double>(t1 - t0).count();
        reference += std::chrono::duration<double>(t2 - t1).count();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["vs_memcpy"] = reference / ours;
}

void BM_WriteDepthFrame(benchmark::State& state) {
    kv::DepthFrameData data =
        syntheticDepth(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const std::uint64_t size = kv::writeDepthFrameToSharedMemory(data, nullptr, 0);
    std::vector<std::uint8_t> shared(size), source(size, 0x5a);
    kv::writeDepthFrameToSharedMemory(data, shared.data(), size);
    kv::DepthFrameData back;
    kv::readDepthFrameFromSharedMemory(back, shared.data(), size);
    if (back.depthImage.pixels.size != data.depthImage.pixels.size ||
        std::memcmp(back.depthImage.pixels.data, data.depthImage.pixels.data, data.depthImage.pixels.size) !=
            0)
        return state.SkipWithError("the written depth does not read back");
    sideBySide(state, size, source.data(), [&] {
        benchmark::DoNotOptimize(kv::writeDepthFrameToSharedMemory(data, shared.data(), size));
    });
}

void BM_ReadDepthFrame(benchmark::State& state) {
    kv::DepthFrameData data =
        syntheticDepth(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const std::uint64_t size = kv::writeDepthFrameToSharedMemory(data, nullptr, 0);
    std::vector<std::uint8_t> shared(size);
    kv::writeDepthFrameToSharedMemory(data, shared.data(), size);
    // A reader in steady state reuses its record, so allocation is not what is measured.
    kv::DepthFrameData target;
    kv::readDepthFrameFromSharedMemory(target, shared.data(), size);
    if (std::memcmp(target.depthImage.pixels.data, data.depthImage.pixels.data,
                    data.depthImage.pixels.size) != 0)
        state.SkipWithError("depth read back differs");
    sideBySide(state, size, shared.data(), [&] {
        benchmark::DoNotOptimize(kv::readDepthFrameFromSharedMemory(target, shared.data(), size));
    });
}

BENCHMARK(BM_WriteDepthFrame)->Args({320, 240})->Args({640, 480})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadDepthFrame)->Args({320, 240})->Args({640, 480})->Unit(benchmark::kMicrosecond);

}  // namespace
