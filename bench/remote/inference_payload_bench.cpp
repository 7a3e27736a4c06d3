// Inference payloads against the work a user would otherwise do: liblzma's CRC-64 of the same
// bytes, one memcpy of the same bytes (raw write and read) and cv::imencode(".png") of the same
// grey-layout images (compressed write). Request: two 640 x 480 BGR images and their 2 x 4 x 4
// float camera tensors (1.8 MB raw). The raw and the compressed requests are checked once, before
// timing, to read back as the tensors they were made from.
#include <benchmark/benchmark.h>
#include <lzma.h>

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

void BM_Crc64_vs_lzma_crc64(benchmark::State& state) {
    std::vector<std::uint8_t> bytes(1800000);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
    kv::Crc64 crc;
    crc.update(bytes.data(), bytes.size());
    if (crc.finish() != lzma_crc64(bytes.data(), bytes.size(), 0)) throw std::logic_error("CRC-64 differs");
    kv::bench::runSideBySide(
        state,
        [&] {
            kv::Crc64 c;
            c.update(bytes.data(), bytes.size());
            benchmark::DoNotOptimize(c.finish());
        },
        [&] { benchmark::DoNotOptimize(lzma_crc64(bytes.data(), bytes.size(), 0)); });
}
BENCHMARK(BM_Crc64_vs_lzma_crc64)->Unit(benchmark::kMicrosecond)->Repetitions(5);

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
