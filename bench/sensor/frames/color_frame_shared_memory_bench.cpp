// A colour frame written to and read from its shared-memory layout, against what a user would
// otherwise call to move a frame through shared memory: a memcpy of the same bytes.
//
// Parameters: frame width and height in pixels (640 x 480 to 1920 x 1080; 640 x 480 and
// 1280 x 800 are the target cases); for the Copy reads a third, the placement of the reference's
// destination (below).
// `ratio` is our time over memcpy's (a throughput of at least 0.8 x memcpy's is a ratio of at most
// 1.25); `vs_memcpy` is the same as a throughput ratio (memcpy's time over ours).
// - Write: memcpy of the finished record's bytes into a buffer allocated once, as ours writes into
//   one destination allocated once.
// - Copy reads, from a record that starts a page as a shared mapping does, against memcpy of the
//   pixel bytes into a buffer of the reference's own. Its first byte sits `placement` bytes past
//   the source's modulo 4096 (0, 12, 64, 2048, 4084): memcpy stalls where a destination is a little
//   past its source modulo a page (4 KiB aliasing), so every placement is reported, each with
//   `reference_placement` and `our_placement`, where the read put the frame's luma plane (the
//   library places the planes it allocates half a page from the source). A Copy read also gives
//   the frame a chroma plane of half the luma plane's bytes, zeros for this camera model, which
//   memcpy does not write; `ratio_other` compares with that same work done by hand on one thread
//   into the frame's own planes (memcpy and memset), and `by_hand_ratio` is that work's time over
//   memcpy's. A read into planes that already hold the fill only reads the chroma plane back, as
//   here from the second read on; one whose plane holds other bytes writes it as memset does.
//   Frames larger than a core's cache share the rows out over OpenCV's pool; `processors` is the
//   count this process may run on (its affinity mask).
//   - Into a record that is read into again (its planes keep their memory, so no allocation is
//     timed).
//   - Through the exported call, which gives the frame a new record on every read (the previous one
//     freed first, so its blocks come back from the heap: no page faults, the same addresses).
// - Reference read: a zero-copy view; its time is shown beside memcpy's, with no ratio to a copy.
// Each benchmark checks once, before timing, that ours produced the sent bytes.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "../../support/side_by_side.h"
#include "../../support/available_processors.h"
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

// The luma copy and chroma fill by hand (`other_us`) over memcpy of the luma alone.
void addByHandRatio(benchmark::State& state) {
    const double reference = state.counters["reference_us"];
    state.counters["by_hand_ratio"] = reference > 0 ? state.counters["other_us"] / reference : 0;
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

// The reference's destination for the Copy reads: a buffer of its own whose first byte sits
// `placement` bytes past the source's modulo a page, the source being the pixels of a record that
// starts a page (as a shared mapping does). memcpy stalls where the destination is a little past
// the source modulo 4096 (4 KiB aliasing), so one placement alone can flatter either side.
struct PlacedCopy {
    std::vector<uint8_t> sourceMemory, destinationMemory;
    const uint8_t* record = nullptr;
    const uint8_t* source = nullptr;
    uint8_t* destination = nullptr;

    PlacedCopy(const SharedFrame& shared, int64_t placement)
        : sourceMemory(shared.bytes.size() + 2 * kPage), destinationMemory(shared.lumaBytes + 2 * kPage) {
        uint8_t* page = pageAfter(sourceMemory.data());
        std::memcpy(page, shared.bytes.data(), shared.bytes.size());
        record = page;
        source = page + kv::kColorFrameHeaderBytes;
        const uintptr_t at =
            (reinterpret_cast<uintptr_t>(source) + static_cast<uintptr_t>(placement)) % kPage;
        destination = pageAfter(destinationMemory.data()) + at;
    }
    static constexpr uintptr_t kPage = 4096;
    static uint8_t* pageAfter(uint8_t* p) {
        return p + (kPage - reinterpret_cast<uintptr_t>(p) % kPage) % kPage;
    }
    // Where a destination sits against the source, modulo a page.
    int64_t placementOf(const uint8_t* d) const {
        return static_cast<int64_t>((reinterpret_cast<uintptr_t>(d) - reinterpret_cast<uintptr_t>(source)) %
                                    kPage);
    }
};

void reportPlacements(benchmark::State& state, const PlacedCopy& placed, const uint8_t* ours) {
    state.counters["reference_placement"] = static_cast<double>(placed.placementOf(placed.destination));
    state.counters["our_placement"] = static_cast<double>(placed.placementOf(ours));
    state.counters["processors"] = static_cast<double>(kv::bench::availableProcessors());
}

// Argument 2: the reference destination's placement (above). `ratio_other` compares with the same
// work done by hand on one thread into ours' own planes (memcpy of the luma rows, memset of the
// chroma), which a Copy read must do and memcpy does not.
void BM_ReadColorFrameCopy(benchmark::State& state) {
    const SharedFrame shared(state);
    const PlacedCopy placed(shared, state.range(2));
    const uint64_t size = shared.bytes.size();
    const auto record = std::make_shared<kv::ColorFrameData>();
    kv::ColorFrameData& data = *record;
    kv::readColorFrameFromSharedMemory(data, placed.record, size, VL::Copy);
    if (!shared.matches(data.yData(), data.ySize(), data.cbcrData(), data.cbcrSize())) {
        state.SkipWithError("the frame read differs from the sent bytes");
        return;
    }
    kv::bench::runSideBySide(
        state,
        [&] {
            benchmark::DoNotOptimize(kv::readColorFrameFromSharedMemory(data, placed.record, size, VL::Copy));
        },
        [&] { std::memcpy(placed.destination, placed.source, shared.lumaBytes); },
        [&] {
            std::memcpy(data.yData(), placed.source, shared.lumaBytes);
            std::memset(data.cbcrData(), 0, shared.chromaBytes);
        });
    reportPlacements(state, placed, data.yData());
    addThroughputRatio(state);
    addByHandRatio(state);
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

// Argument 2 as for BM_ReadColorFrameCopy; `ratio_other` compares with memcpy and memset by hand
// into the planes of the frame's new record, which leaves the cost of the record itself.
void BM_ReadExportedColorFrameCopy(benchmark::State& state) {
    const SharedFrame shared(state);
    const PlacedCopy placed(shared, state.range(2));
    const uint64_t size = shared.bytes.size();
    VL::ColorFrame reader;
    reader.deserializeFromSharedMemory(placed.record, size, VL::Copy);
    if (!exportedReadMatches(reader, shared)) {
        state.SkipWithError("the frame read differs from the sent bytes");
        return;
    }
    // A Copy read leaves the planes to the frame, so they may be written.
    const auto luma = [&] { return const_cast<uint8_t*>(reader.yData()); };
    const auto chroma = [&] { return const_cast<uint8_t*>(reader.cbcrData()); };
    kv::bench::runSideBySide(
        state,
        [&] { benchmark::DoNotOptimize(reader.deserializeFromSharedMemory(placed.record, size, VL::Copy)); },
        [&] { std::memcpy(placed.destination, placed.source, shared.lumaBytes); },
        [&] {
            std::memcpy(luma(), placed.source, shared.lumaBytes);
            std::memset(chroma(), 0, shared.chromaBytes);
        });
    reportPlacements(state, placed, reader.yData());
    addThroughputRatio(state);
    addByHandRatio(state);
}

void frameSizes(benchmark::internal::Benchmark* b) {
    b->Args({640, 480})->Args({1280, 800})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
}

// The same sizes, each with the reference destination 12 bytes past the source modulo a page
// (where memcpy stalls), at the same offset, a cache line or half a page past, and 12 bytes before.
void withPlacements(benchmark::internal::Benchmark* b) {
    for (int placement : {0, 12, 64, 2048, 4084})
        b->Args({640, 480, placement})->Args({1280, 800, placement})->Args({1920, 1080, placement});
    b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_WriteColorFrame)->Apply(frameSizes);
BENCHMARK(BM_ReadColorFrameCopy)->Apply(withPlacements);
BENCHMARK(BM_ReadColorFrameReference)->Apply(frameSizes);
BENCHMARK(BM_ReadExportedColorFrameCopy)->Apply(withPlacements);

}  // namespace
