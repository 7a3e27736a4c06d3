// Inference payloads against the work a user would otherwise do: the byte-wise table loop of
// CRC-64/XZ over the same bytes, one memcpy of the same bytes (raw write and read) and cv::imencode(".png")
// of the same grey-layout images (compressed write). Request: two 640 x 480 BGR images and their 2 x 4 x 4
// float camera tensors (1.8 MB raw). The raw and the compressed requests are checked once, before
// timing, to read back as the tensors they were made from.
#include <benchmark/benchmark.h>

#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <vector>

#include "../support/side_by_side.h"
#include "remote/crc64.h"
#include "remote/inference_payload.h"

namespace {

kv::TensorMap request() {
    kv::TensorMap tensors;
    for (int k = 0; k < 2; ++k) {
        cv::Mat image(480, 640, CV_8UC3);
        cv::randu(image, 0, 256);
        cv::GaussianBlur(image, image, cv::Size(9, 9), 3.0);  // photographs compress; noise does not
        tensors["image" + std::to_string(k)] = image;
        tensors["cam" + std::to_string(k)] = cv::Mat(2, 4, CV_32FC4, cv::Scalar(1, 2, 3, 4));
    }
    return tensors;
}

std::uint64_t rawBytes(const kv::TensorMap& tensors) {
    std::uint64_t total = 0;
    for (const auto& t : tensors) total += t.second.total() * t.second.elemSize();
    return total;
}

// CRC-64/XZ one byte at a time through a table of 256 entries, as the checksum is defined. Ours
// hands the bytes to liblzma, so timing ours against lzma_crc64 would time it against itself.
class TableCrc64 {
  public:
    TableCrc64() {
        for (std::uint64_t i = 0; i < 256; ++i) {
            std::uint64_t r = i;
            for (int k = 0; k < 8; ++k) r = (r >> 1) ^ (r & 1 ? 0xC96C5795D7870F42ull : 0);
            table_[i] = r;
        }
    }
    std::uint64_t operator()(const std::uint8_t* bytes, std::size_t count) const {
        std::uint64_t r = ~std::uint64_t{0};
        for (std::size_t i = 0; i < count; ++i) r = (r >> 8) ^ table_[(r ^ bytes[i]) & 255];
        return ~r;
    }

  private:
    std::uint64_t table_[256];
};

void BM_Crc64_vs_table_loop(benchmark::State& state) {
    std::vector<std::uint8_t> bytes(1800000);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
    const TableCrc64 table;
    kv::Crc64 crc;
    crc.update(bytes.data(), bytes.size());
    if (crc.finish() != table(bytes.data(), bytes.size())) throw std::logic_error("CRC-64 differs");
    // The standard check value of CRC-64/XZ, so that both sides are known to compute that checksum.
    const std::uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    if (table(check, sizeof check) != 0x995DC9BBDF1939FAull) throw std::logic_error("CRC-64 check value");
    kv::bench::runSideBySide(
        state,
        [&] {
            kv::Crc64 c;
            c.update(bytes.data(), bytes.size());
            benchmark::DoNotOptimize(c.finish());
        },
        [&] { benchmark::DoNotOptimize(table(bytes.data(), bytes.size())); });
}
BENCHMARK(BM_Crc64_vs_table_loop)->Unit(benchmark::kMicrosecond)->Repetitions(5);

// The ratio is ours / memcpy in time: its inverse is the throughput ratio.
void BM_WriteRawRequest_vs_memcpy(benchmark::State& state) {
    const kv::TensorMap tensors = request();
    std::vector<std::uint8_t> target(rawBytes(tensors));
    kv::MemoryBlockBuffer buffer;
    kv::bench::runSideBySide(
        state,
        [&] {
            buffer.setSize(0);
            kv::serializeInferenceRequest(buffer, kv::Json(), tensors, 0);
        },
        [&] {
            std::uint64_t at = 0;
            for (const auto& t : tensors) {
                const std::size_t n = t.second.total() * t.second.elemSize();
                std::memcpy(target.data() + at, t.second.data, n);
                at += n;
            }
        });
}
BENCHMARK(BM_WriteRawRequest_vs_memcpy)->Unit(benchmark::kMicrosecond)->Repetitions(5);

void BM_ReadRawRequest_vs_memcpy(benchmark::State& state) {
    const kv::TensorMap tensors = request();
    kv::MemoryBlockBuffer buffer;
    kv::serializeInferenceRequest(buffer, kv::Json(), tensors, 0);
    const kv::ByteBuffer view = kv::byteBufferView(buffer.data(), buffer.size());
    kv::TensorMap read;
    kv::deserializeInferenceReply(view, read);
    for (const auto& t : tensors) {
        if (cv::norm(t.second, read.at(t.first), cv::NORM_INF) != 0)
            throw std::logic_error("payload differs");
    }
    std::vector<std::uint8_t> target(buffer.size());
    kv::bench::runSideBySide(
        state, [&] { kv::deserializeInferenceReply(view, read); },
        [&] { std::memcpy(target.data(), buffer.data(), buffer.size()); });
}
BENCHMARK(BM_ReadRawRequest_vs_memcpy)->Unit(benchmark::kMicrosecond)->Repetitions(5);

void BM_WriteCompressedRequest_vs_imencode(benchmark::State& state) {
    const kv::TensorMap tensors = request();
    kv::MemoryBlockBuffer buffer;
    std::vector<cv::Mat> greyLayouts;
    for (const auto& t : tensors) {
        if (t.second.total() * t.second.elemSize() > kv::kInferenceCompressionThreshold) {
            greyLayouts.push_back(cv::Mat(t.second.rows, t.second.cols * 3, CV_8UC1, t.second.data));
        }
    }
    std::vector<std::uint8_t> png;
    // Once, before timing: the compressed request reads back as the tensors it was made from.
    kv::serializeInferenceRequest(buffer, kv::Json(), tensors, 2);
    kv::TensorMap read;
    kv::deserializeInferenceReply(kv::byteBufferView(buffer.data(), buffer.size()), read);
    for (const auto& t : tensors) {
        if (!read.count(t.first) || cv::norm(t.second, read.at(t.first), cv::NORM_INF) != 0)
            throw std::logic_error("compressed payload differs");
    }
    kv::bench::runSideBySide(
        state,
        [&] {
            buffer.setSize(0);
            kv::serializeInferenceRequest(buffer, kv::Json(), tensors, 2);
        },
        [&] {
            // The encoder stores grey as three equal channels, as ours does.
            for (const cv::Mat& grey : greyLayouts) {
                cv::Mat colour;
                cv::merge(std::vector<cv::Mat>{grey, grey, grey}, colour);
                cv::imencode(".png", colour, png);
            }
        });
}
BENCHMARK(BM_WriteCompressedRequest_vs_imencode)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace
