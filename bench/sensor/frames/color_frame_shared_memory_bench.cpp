// A colour frame written to and read from its shared-memory layout, against what a user would
// otherwise call to move a frame through shared memory: a memcpy of the same bytes.
//
// Parameters: frame width and height in pixels (640 x 480 to 1920 x 1080; 640 x 480 and
// 1280 x 800 are the target cases); for the Copy reads a third, the reference's destination (below).
// `ratio` is our time over memcpy's (a throughput of at least 0.8 x memcpy's is a ratio of at most
// 1.25); `vs_memcpy` is the same as a throughput ratio (memcpy's time over ours).
// - Write: memcpy of the finished record's bytes into a buffer allocated once, as ours writes into
//   one destination allocated once.
// - Copy read into a record that is read into again (its planes keep their memory, so no
//   allocation is timed). Destination 0: memcpy of the pixel bytes into that record's luma plane,
//   the memory ours writes, so both find it in the same state (at 640 x 480 a separate buffer adds
//   300 KB to a working set near the 1 MB second-level cache, and the figure then depends on where
//   the heap puts the buffers). Destination 1: memcpy of the record's bytes into a separate hot
//   buffer, the earlier comparison, kept for continuity.
//   A Copy read also gives the frame a chroma plane of half the luma plane's bytes, zeros for this
//   camera model, which memcpy does not write. With destination 0, `ratio_other` compares with that
//   same work done by hand into the same planes (memcpy of the luma rows, memset of the chroma):
//   the bound for this read, whose distance to memcpy is the chroma plane's fill.
// - Exported Copy read, which gives the frame a new record on every read (the previous one freed
//   first, so its blocks come back from the heap: no page faults, the same addresses). Destination
//   0: memcpy into the frame's luma plane, with the same work by hand as `ratio_other`, which then
//   leaves the cost of the new record itself; 1: one separate hot buffer (the earlier comparison,
//   which at 640 x 480 moves with the placement of the buffers, as above); 2: a buffer allocated
//   for every read, the previous one freed first (it gets the same block back, so it runs as 1).
// - Reference read: a zero-copy view; its time is shown beside memcpy's, with no ratio to a copy.
// Each benchmark checks once, before timing, that ours produced the sent bytes.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "../../support/side_by_side.h"
#include "VL/ColorFrame.h"
#include "sensor/frames/color_frame_shared_memory.h"

namespace {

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

// A frame's record as a reader receives it, with the frame it was written from.
struct SharedFrame {
    std::shared_ptr<kv::ColorFrameData> frame;
    uint64_t lumaBytes = 0;
    uint64_t chromaBytes = 0;
    std::vector<uint8_t> bytes;

    explicit SharedFrame(benchmark::State& state)
        : frame(syntheticFrame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)))) {
        lumaBytes = frame->ySize();
        chromaBytes = frame->cbcrSize();
        bytes.resize(kv::writeColorFrameToSharedMemory(*frame, nullptr, 0, VL::OwnImage));
        kv::writeColorFrameToSharedMemory(*frame, bytes.data(), bytes.size(), VL::OwnImage);
    }
    const uint8_t* pixels() const { return bytes.data() + kv::kColorFrameHeaderBytes; }

    // The luma plane holds the sent rows and the chroma plane is sized and all zeros.
    bool matches(const uint8_t* luma, uint64_t lumaSize, const uint8_t* chroma, uint64_t chromaSize) const {
        if (lumaSize != lumaBytes || chromaSize != chromaBytes || !luma || !chroma) return false;
        if (std::memcmp(luma, pixels(), lumaBytes) != 0) return false;
        for (uint64_t i = 0; i < chromaBytes; ++i)
            if (chroma[i] != 0) return false;
        return true;
    }
};

void addThroughputRatio(benchmark::State& state) {
    const double ratio = state.counters["ratio"];
    state.counters["vs_memcpy"] = ratio > 0 ? 1 / ratio : 0;
}

void BM_WriteColorFrame(benchmark::State& state) {
    const SharedFrame expected(state);
    const auto& frame = expected.frame;
    const uint64_t size = expected.bytes.size();
    std::vector<uint8_t> shared(size), copy(size);
    kv::writeColorFrameToSharedMemory(*frame, shared.data(), size, VL::OwnImage);
    if (shared != expected.bytes) {
        state.SkipWithError("the written record differs");
        return;
    }
    kv::bench::runSideBySide(
        state,
        [&] {
            benchmark::DoNotOptimize(
                kv::writeColorFrameToSharedMemory(*frame, shared.data(), size, VL::OwnImage));
        },
        [&] { std::memcpy(copy.data(), expected.bytes.data(), size); });
    addThroughputRatio(state);
}

// Argument 2: 0 = memcpy into the record's own luma plane, the memory ours writes, so both find it in
// the same state; 1 = memcpy of the record's bytes into a separate hot buffer (the earlier figure).
void BM_ReadColorFrameCopy(benchmark::State& state) {
    const SharedFrame shared(state);
    const uint64_t size = shared.bytes.size();
    std::vector<uint8_t> copy(state.range(2) == 1 ? size : 0);
    const auto record = std::make_shared<kv::ColorFrameData>();
    kv::ColorFrameData& data = *record;
    kv::readColorFrameFromSharedMemory(data, shared.bytes.data(), size, VL::Copy);
    if (!shared.matches(data.yData(), data.ySize(), data.cbcrData(), data.cbcrSize())) {
        state.SkipWithError("the frame read differs from the sent bytes");
        return;
    }
    const auto ours = [&] {
        benchmark::DoNotOptimize(
            kv::readColorFrameFromSharedMemory(data, shared.bytes.data(), size, VL::Copy));
    };
    if (state.range(2) == 1) {
        kv::bench::runSideBySide(state, ours, [&] { std::memcpy(copy.data(), shared.bytes.data(), size); });
    } else {
        kv::bench::runSideBySide(
            state, ours, [&] { std::memcpy(data.yData(), shared.pixels(), shared.lumaBytes); },
            [&] {
                std::memcpy(data.yData(), shared.pixels(), shared.lumaBytes);
                std::memset(data.cbcrData(), 0, shared.chromaBytes);
            });
    }
    addThroughputRatio(state);
}

void BM_ReadColorFrameReference(benchmark::State& state) {
    const SharedFrame shared(state);
    const uint64_t size = shared.bytes.size();
    std::vector<uint8_t> copy(size);
    kv::ColorFrameData data;
    kv::readColorFrameFromSharedMemory(data, shared.bytes.data(), size, VL::Reference);
    if (data.yData() != shared.pixels() || data.ySize() != shared.lumaBytes) {
        state.SkipWithError("the frame does not view the sent bytes");
        return;
    }
    kv::bench::runSideBySide(
        state,
        [&] {
            benchmark::DoNotOptimize(
                kv::readColorFrameFromSharedMemory(data, shared.bytes.data(), size, VL::Reference));
        },
        [&] { std::memcpy(copy.data(), shared.bytes.data(), size); });
    state.counters.erase("ratio");
}

bool exportedReadMatches(const VL::ColorFrame& frame, const SharedFrame& shared) {
    return shared.matches(frame.yData(), frame.ySize(), frame.cbcrData(), frame.cbcrSize());
}

// Argument 2: 0 = memcpy into the frame's luma plane, the block ours allocated at its last read and
// gets back from the heap at its next, so both write the same memory in the same state (with the
// same work done by hand as `ratio_other`); 1 = memcpy into one separate hot buffer (the earlier
// comparison); 2 = memcpy into a buffer allocated for every read, the previous one freed first.
void BM_ReadExportedColorFrameCopy(benchmark::State& state) {
    const SharedFrame shared(state);
    const uint64_t size = shared.bytes.size();
    VL::ColorFrame reader;
    reader.deserializeFromSharedMemory(shared.bytes.data(), size, VL::Copy);
    if (!exportedReadMatches(reader, shared)) {
        state.SkipWithError("the frame read differs from the sent bytes");
        return;
    }
    const auto ours = [&] {
        benchmark::DoNotOptimize(reader.deserializeFromSharedMemory(shared.bytes.data(), size, VL::Copy));
    };
    // A Copy read leaves the planes to the frame, so they may be written.
    const auto luma = [&] { return const_cast<uint8_t*>(reader.yData()); };
    const auto chroma = [&] { return const_cast<uint8_t*>(reader.cbcrData()); };
    std::vector<uint8_t> hot(state.range(2) == 1 ? size : 0);
    std::unique_ptr<uint8_t[]> fresh;
    switch (state.range(2)) {
        case 0:
            kv::bench::runSideBySide(
                state, ours, [&] { std::memcpy(luma(), shared.pixels(), shared.lumaBytes); },
                [&] {
                    std::memcpy(luma(), shared.pixels(), shared.lumaBytes);
                    std::memset(chroma(), 0, shared.chromaBytes);
                });
            break;
        case 1:
            kv::bench::runSideBySide(state, ours,
                                     [&] { std::memcpy(hot.data(), shared.bytes.data(), size); });
            break;
        default:
            kv::bench::runSideBySide(state, ours, [&] {
                fresh.reset();
                fresh.reset(new uint8_t[size]);
                std::memcpy(fresh.get(), shared.bytes.data(), size);
            });
    }
    addThroughputRatio(state);
}

void frameSizes(benchmark::internal::Benchmark* b) {
    b->Args({640, 480})->Args({1280, 800})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
}

// The same sizes, each with the reference destinations 0 to last.
void withDestinations(benchmark::internal::Benchmark* b, int last) {
    for (int destination = 0; destination <= last; ++destination)
        b->Args({640, 480, destination})->Args({1280, 800, destination})->Args({1920, 1080, destination});
    b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_WriteColorFrame)->Apply(frameSizes);
BENCHMARK(BM_ReadColorFrameCopy)->Apply([](benchmark::internal::Benchmark* b) { withDestinations(b, 1); });
BENCHMARK(BM_ReadColorFrameReference)->Apply(frameSizes);
BENCHMARK(BM_ReadExportedColorFrameCopy)->Apply([](benchmark::internal::Benchmark* b) {
    withDestinations(b, 2);
});

}  // namespace
