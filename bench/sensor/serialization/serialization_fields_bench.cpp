// Tagged records carrying one large array field (an image, an encoded frame), written through
// writeToSerializationBuffer and read back with an ordered reader, against a plain memcpy of the
// same bytes: the reference a user would otherwise call.
//
// Parameter: size of the array field in bytes (64 KiB to 16 MiB; 1 MiB is the target case).
// Each benchmark also times the memcpy in the same iterations and reports `vs_memcpy`, the
// throughput of the tagged path divided by that of memcpy (1.0 = as fast as memcpy).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "sensor/serialization/serialization_fields.h"

namespace {

using Clock = std::chrono::steady_clock;

struct ArrayRecord final : kv::Serializable {
    const uint8_t* bytes = nullptr;
    uint64_t count = 0;
    kv::ByteBuffer* readInto = nullptr;

    uint64_t serialize(kv::SerializationBuffer& buffer) const override {
        kv::RecordWriter w(buffer, serializedSize());
        w.field(0, bytes, count);
        return w.written();
    }
    uint64_t deserialize(const kv::ByteBuffer& in, uint64_t offset) override {
        kv::OrderedFieldReader r(in, offset);
        r.readBytes(0, *readInto);
        return r.consumed();
    }
    uint64_t serializedSize() const override { return kv::kFieldHeaderSize + count; }
};

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

void setResults(benchmark::State& state, double subject, double reference, uint64_t bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["vs_memcpy"] = subject > 0 ? reference / subject : 0;
}

void BM_WriteArrayRecord(benchmark::State& state) {
    const uint64_t n = static_cast<uint64_t>(state.range(0));
    std::vector<uint8_t> source(n, 0x5a);
    std::vector<uint8_t> reference(n + kv::kFieldHeaderSize);
    kv::ByteBuffer block;
    ArrayRecord record;
    record.bytes = source.data();
    record.count = n;
    {
        kv::MemoryBlockBuffer warm(block);
        record.serialize(warm);
    }
    double subject = 0, plain = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        kv::MemoryBlockBuffer buffer(block);
        benchmark::DoNotOptimize(record.serialize(buffer));
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        std::memcpy(reference.data() + kv::kFieldHeaderSize, source.data(), n);
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        subject += seconds(t0, t1);
        plain += seconds(t1, t2);
        state.SetIterationTime(seconds(t0, t1));
    }
    setResults(state, subject, plain, n);
}

void BM_ReadArrayRecord(benchmark::State& state) {
    const uint64_t n = static_cast<uint64_t>(state.range(0));
    std::vector<uint8_t> source(n, 0x5a);
    kv::ByteBuffer encoded;
    ArrayRecord record;
    record.bytes = source.data();
    record.count = n;
    {
        kv::MemoryBlockBuffer buffer(encoded);
        record.serialize(buffer);
    }
    kv::ByteBuffer out;
    std::vector<uint8_t> reference(n);
    ArrayRecord reader;
    reader.readInto = &out;
    reader.deserialize(encoded, 0);
    double subject = 0, plain = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(reader.deserialize(encoded, 0));
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        std::memcpy(reference.data(), encoded.data + kv::kFieldHeaderSize, n);
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        subject += seconds(t0, t1);
        plain += seconds(t1, t2);
        state.SetIterationTime(seconds(t0, t1));
    }
    setResults(state, subject, plain, n);
}

BENCHMARK(BM_WriteArrayRecord)->UseManualTime()->RangeMultiplier(4)->Range(64 << 10, 16 << 20);
BENCHMARK(BM_ReadArrayRecord)->UseManualTime()->RangeMultiplier(4)->Range(64 << 10, 16 << 20);

}  // namespace
