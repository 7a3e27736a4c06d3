// Tagged records carrying one large array field (an image, an encoded frame), written through
// writeToSerializationBuffer and read back with an ordered reader, against a plain memcpy of the
// same bytes: the reference a user would otherwise call.
//
// Parameter: size of the array field in bytes (64 KiB to 16 MiB; 1 MiB is the target case).
// Each benchmark also times the memcpy in the same iterations and reports `ratio`, our time over
// memcpy's (at most 1 = as fast as memcpy), and `vs_memcpy`, its inverse as a throughput ratio.
// The write's reference copies the value behind a header put there once, so its bytes are the
// record's; the read's copies the value out of the record. Both are checked against ours before
// timing.
//
// BM_WriteSmallFieldRecords / BM_ReadSmallFieldRecords: records of 31 small fields (bytes,
// 32-bit integers, floats, doubles and one 44-byte block), 256 a batch, against a hand-written
// packer that memcpys the same headers and values (and a reader that checks each tag, length
// and the room left, as ours must). `ratio` is our time over the packer's. Both sides' bytes are
// compared once before timing.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "../../support/side_by_side.h"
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
    state.counters["ratio"] = reference > 0 ? subject / reference : 0;
    state.counters["vs_memcpy"] = subject > 0 ? reference / subject : 0;
}

// Bytes that differ from one position to the next, so a shifted or truncated copy shows.
std::vector<uint8_t> arrayValue(uint64_t n) {
    std::vector<uint8_t> value(n);
    for (uint64_t i = 0; i < n; ++i) value[i] = static_cast<uint8_t>(i * 31 + i / 251);
    return value;
}

void BM_WriteArrayRecord(benchmark::State& state) {
    const uint64_t n = static_cast<uint64_t>(state.range(0));
    const std::vector<uint8_t> source = arrayValue(n);
    std::vector<uint8_t> reference(n + kv::kFieldHeaderSize);
    const kv::FieldHeader header{0, static_cast<uint32_t>(n)};
    std::memcpy(reference.data(), &header, sizeof header);
    kv::ByteBuffer block;
    ArrayRecord record;
    record.bytes = source.data();
    record.count = n;
    {
        kv::MemoryBlockBuffer warm(block);
        const uint64_t written = record.serialize(warm);
        std::memcpy(reference.data() + kv::kFieldHeaderSize, source.data(), n);
        if (written != reference.size() || block.size != reference.size() ||
            std::memcmp(block.data, reference.data(), reference.size()) != 0) {
            state.SkipWithError("the written record differs from the header and value");
            return;
        }
    }
    double subject = 0, plain = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        kv::MemoryBlockBuffer buffer(block);
        // A const value for DoNotOptimize (the read-write form let GCC 12 drop the store).
        const uint64_t bytes = record.serialize(buffer);
        benchmark::DoNotOptimize(bytes);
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
    const std::vector<uint8_t> source = arrayValue(n);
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
    std::memcpy(reference.data(), encoded.data + kv::kFieldHeaderSize, n);
    if (reader.deserialize(encoded, 0) != n + kv::kFieldHeaderSize || out.size != n ||
        std::memcmp(out.data, source.data(), n) != 0 || reference != source) {
        state.SkipWithError("the value read back differs from the one written");
        return;
    }
    double subject = 0, plain = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const uint64_t bytes = reader.deserialize(encoded, 0);
        benchmark::DoNotOptimize(bytes);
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

struct SmallFields {
    uint8_t flags[4];
    int32_t counters[8];
    float values[12];
    double times[6];
    uint8_t block[44];
};
// The value bytes of the 31 fields (the struct adds padding before the doubles).
constexpr uint64_t kSmallFieldBytes = 4 + 8 * 4 + 12 * 4 + 6 * 8 + 44;

constexpr int kBatch = 256;

struct SmallFieldRecord final : kv::Serializable {
    SmallFields fields{};

    // The 31 fields, through a record writer or a run of fields.
    template <class Out>
    void writeFields(Out& out) const {
        uint32_t tag = 0;
        for (uint8_t v : fields.flags) out.value(tag++, v);
        for (int32_t v : fields.counters) out.value(tag++, v);
        for (float v : fields.values) out.value(tag++, v);
        for (double v : fields.times) out.value(tag++, v);
        out.field(tag, fields.block, sizeof fields.block);
    }
    // The sizes are known, so the fields go in as one run: one check of the room for all of them.
    uint64_t serialize(kv::SerializationBuffer& buffer) const override {
        kv::RecordWriter w(buffer, serializedSize());
        w.fields([this](auto& out) { writeFields(out); });
        return w.written();
    }
    // The same record one field at a time, each checked and sized on its own.
    uint64_t serializeFieldByField(kv::SerializationBuffer& buffer) const {
        kv::RecordWriter w(buffer, serializedSize());
        writeFields(w);
        return w.written();
    }
    uint64_t deserialize(const kv::ByteBuffer& in, uint64_t offset) override {
        kv::OrderedFieldReader r(in, offset);
        uint32_t tag = 0;
        for (uint8_t& v : fields.flags) r.read(tag++, v);
        for (int32_t& v : fields.counters) r.read(tag++, v);
        for (float& v : fields.values) r.read(tag++, v);
        for (double& v : fields.times) r.read(tag++, v);
        r.read(tag, fields.block, sizeof fields.block);
        return r.consumed();
    }
    uint64_t serializedSize() const override { return 31 * kv::kFieldHeaderSize + kSmallFieldBytes; }
};

SmallFieldRecord sampleRecord() {
    SmallFieldRecord r;
    for (int i = 0; i < 4; ++i) r.fields.flags[i] = uint8_t(3 * i + 1);
    for (int i = 0; i < 8; ++i) r.fields.counters[i] = -1000 * i + 7;
    for (int i = 0; i < 12; ++i) r.fields.values[i] = 0.25f * float(i) - 1.f;
    for (int i = 0; i < 6; ++i) r.fields.times[i] = 1.0e9 + 0.001 * i;
    for (int i = 0; i < 44; ++i) r.fields.block[i] = uint8_t(i * 5);
    return r;
}

// The reference writer: each field's {tag, length} header and value copied in place.
uint64_t packByHand(const SmallFields& f, uint8_t* out) {
    uint8_t* p = out;
    uint32_t tag = 0;
    auto put = [&](const void* v, uint32_t n) {
        const kv::FieldHeader h{tag++, n};
        std::memcpy(p, &h, sizeof h);
        std::memcpy(p + sizeof h, v, n);
        p += sizeof h + n;
    };
    for (const uint8_t& v : f.flags) put(&v, sizeof v);
    for (const int32_t& v : f.counters) put(&v, sizeof v);
    for (const float& v : f.values) put(&v, sizeof v);
    for (const double& v : f.times) put(&v, sizeof v);
    put(f.block, sizeof f.block);
    return static_cast<uint64_t>(p - out);
}

// The reference reader: each header checked against the expected tag, the value's width and the
// bytes left, then the value copied out.
uint64_t unpackByHand(const uint8_t* in, uint64_t size, SmallFields& f) {
    uint64_t pos = 0;
    uint32_t tag = 0;
    bool ok = true;
    auto get = [&](void* v, uint32_t n) {
        kv::FieldHeader h;
        if (!ok || size - pos < sizeof h) return void(ok = false);
        std::memcpy(&h, in + pos, sizeof h);
        if (h.tag != tag++ || h.length < n || size - pos - sizeof h < h.length) return void(ok = false);
        std::memcpy(v, in + pos + sizeof h, n);
        pos += sizeof h + h.length;
    };
    for (uint8_t& v : f.flags) get(&v, sizeof v);
    for (int32_t& v : f.counters) get(&v, sizeof v);
    for (float& v : f.values) get(&v, sizeof v);
    for (double& v : f.times) get(&v, sizeof v);
    get(f.block, sizeof f.block);
    return pos;
}

// Argument: 0 = the record written as one run of fields (its sizes are known), 1 = one field at a
// time. Both must give the packer's bytes, checked before timing.
void BM_WriteSmallFieldRecords(benchmark::State& state) {
    const SmallFieldRecord record = sampleRecord();
    const bool asRun = state.range(0) == 0;
    kv::ByteBuffer block;
    std::vector<uint8_t> packed(record.serializedSize());
    const auto writeOurs = [&] {
        kv::MemoryBlockBuffer buffer(block);
        return asRun ? record.serialize(buffer) : record.serializeFieldByField(buffer);
    };
    const uint64_t written = writeOurs();
    if (written != packByHand(record.fields, packed.data()) || written != packed.size() ||
        block.size != written || std::memcmp(block.data, packed.data(), written) != 0) {
        state.SkipWithError("the written records differ");
        return;
    }
    kv::bench::runSideBySide(
        state,
        [&] {
            for (int i = 0; i < kBatch; ++i) {
                benchmark::DoNotOptimize(writeOurs());
                benchmark::DoNotOptimize(block.data);
            }
        },
        [&] {
            for (int i = 0; i < kBatch; ++i) {
                benchmark::DoNotOptimize(packByHand(record.fields, packed.data()));
                benchmark::DoNotOptimize(packed.data());
            }
        });
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_WriteSmallFieldRecords)->Arg(0)->Arg(1)->UseRealTime();

void BM_ReadSmallFieldRecords(benchmark::State& state) {
    const SmallFieldRecord record = sampleRecord();
    kv::ByteBuffer encoded;
    {
        kv::MemoryBlockBuffer buffer(encoded);
        record.serialize(buffer);
    }
    SmallFieldRecord ours;
    SmallFields theirs{};
    if (ours.deserialize(encoded, 0) != encoded.size ||
        unpackByHand(encoded.data, encoded.size, theirs) != encoded.size ||
        std::memcmp(&ours.fields, &record.fields, sizeof(SmallFields)) != 0 ||
        std::memcmp(&theirs, &record.fields, sizeof(SmallFields)) != 0) {
        state.SkipWithError("the read records differ");
        return;
    }
    kv::bench::runSideBySide(
        state,
        [&] {
            for (int i = 0; i < kBatch; ++i) {
                benchmark::DoNotOptimize(ours.deserialize(encoded, 0));
                benchmark::DoNotOptimize(ours.fields);
            }
        },
        [&] {
            for (int i = 0; i < kBatch; ++i) {
                benchmark::DoNotOptimize(unpackByHand(encoded.data, encoded.size, theirs));
                benchmark::DoNotOptimize(theirs);
            }
        });
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ReadSmallFieldRecords)->UseRealTime();

}  // namespace
