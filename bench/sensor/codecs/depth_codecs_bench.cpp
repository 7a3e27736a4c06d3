// Decoding the two depth bit-stream codes of a realistic 640 x 480 depth image (a room of smooth
// surfaces with edges and holes), against a memcpy of the decoded image: `vs_memcpy` is the decoder's
// output throughput divided by memcpy's (target at least 0.15). The encoders' compression ratios
// (raw bytes / coded bytes) are reported beside zlib's compress2 at level 1 on the same samples.
//
// Parameters: image width and height in pixels (640 x 480).

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "sensor/codecs/disparity16_codec.h"
#include "sensor/codecs/shift11_codec.h"
#include "synthetic_depth.h"

namespace {

using Clock = std::chrono::steady_clock;

double zlibRatio(const std::vector<std::uint16_t>& samples) {
    const uLong raw = static_cast<uLong>(samples.size() * 2);
    uLongf size = compressBound(raw);
    std::vector<Bytef> out(size);
    compress2(out.data(), &size, reinterpret_cast<const Bytef*>(samples.data()), raw, 1);
    return static_cast<double>(raw) / static_cast<double>(size);
}

template <class Decode>
void timeDecode(benchmark::State& state, const std::vector<std::uint16_t>& samples, std::uint64_t codedBytes,
                Decode&& decode) {
    std::vector<std::uint16_t> out(samples.size()), copy(samples.size());
    decode(out.data());
    if (out != samples) state.SkipWithError("decoded samples differ from the input");
    double ours = 0, reference = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        decode(out.data());
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        std::memcpy(copy.data(), samples.data(), samples.size() * 2);
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        ours += std::chrono::duration<double>(t1 - t0).count();
        reference += std::chrono::duration<double>(t2 - t1).count();
    }
    // Decoded bytes a second of the decoder alone (the iteration time also holds the memcpy).
    state.counters["decoded_GBps"] =
        static_cast<double>(state.iterations() * samples.size() * 2) / ours / 1e9;
    state.counters["vs_memcpy"] = reference / ours;
    state.counters["ours_ratio"] = static_cast<double>(samples.size() * 2) / static_cast<double>(codedBytes);
    state.counters["zlib1_ratio"] = zlibRatio(samples);
}

void BM_DecodeShift11(benchmark::State& state) {
    const auto samples =
        kv::bench::syntheticShifts(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    std::vector<std::uint8_t> coded(kv::shift11EncodedCapacity(samples.size()));
    coded.resize(kv::encodeShift11(samples.data(), samples.size(), coded.data(), coded.size()));
    timeDecode(state, samples, coded.size(), [&](std::uint16_t* out) {
        kv::decodeShift11(coded.data(), coded.size(), samples.size(), out);
    });
}

void BM_DecodeDisparity16(benchmark::State& state) {
    const auto samples = kv::bench::syntheticPackedDisparity(static_cast<int>(state.range(0)),
                                                             static_cast<int>(state.range(1)));
    kv::ByteBuffer coded;
    kv::encodeDisparity16(samples.data(), samples.size(), coded);
    timeDecode(state, samples, coded.size, [&](std::uint16_t* out) {
        kv::decodeDisparity16(coded.data, coded.size, out, samples.size());
    });
}

BENCHMARK(BM_DecodeShift11)->Args({640, 480})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeDisparity16)->Args({640, 480})->Unit(benchmark::kMicrosecond);

}  // namespace
