// Round trips of the inference client against the stand-in server answering with the request's
// own payload, side by side with a bare cppzmq REQ/REP echo of the same bytes between two
// processes over loopback TCP; and a cache hit against one fread of the cache file. Reported
// ratios are of medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <vector>
#include <zmq.hpp>

#include "../../tools/inference_server_standin/inference_server_launcher.h"
#include "remote/remote_inference_client.h"
#include "remote/remote_inference_client_impl.h"

namespace {

using Clock = std::chrono::steady_clock;

// Times calls of the inference client in turn with a bare reference, collects one sample per
// iteration for each side and reports medians, so that a few slow calls do not shift the result.
// Both benchmarks start a local server first and make checked calls before timing. The median
// needs at least one value; for an even count it is the upper of the two middle ones, so 200
// samples give the 101st smallest.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

kv::TensorMap requestOfSize(int which) {
    kv::TensorMap tensors;
    if (which == 0) {
        tensors["data"] = cv::Mat(1, 1000, CV_8UC1, cv::Scalar(7));  // about 1 KB
    } else {
        // Two images of 640 x 480 x 3 = 921,600 bytes each, 1,843,200 bytes in all, filled with
        // random values.
        for (int k = 0; k < 2; ++k) {
            cv::Mat image(480, 640, CV_8UC3);
            cv::randu(image, 0, 256);
            tensors["image" + std::to_string(k)] = image;
        }
    }
    return tensors;
}

// state.range(0): 0 for a 1 KB request, 1 for two 640 x 480 BGR images (uncompressed).
void BM_Call_vs_RepEcho(benchmark::State& state) {
    standin::InferenceServer server({"--echo", "--time-cap", "600"});
    standin::InferenceServer echo({"--rep-echo", "--time-cap", "600"});
    if (!server.start() || !echo.start()) throw std::runtime_error("the stand-in servers did not start");
    const kv::TensorMap tensors = requestOfSize(static_cast<int>(state.range(0)));
    kv::MemoryBlockBuffer payload;
    // Serialised once, outside the timing, with the same arguments as the client's request. The
    // bare side only sends these bytes, so the ratio includes what the client spends on building
    // requests and reading replies.
    kv::serializeInferenceRequest(payload, kv::Json(), tensors, 0);

    kv::RemoteInferenceClient client(server.endpoint(), 0);
    zmq::context_t context;
    zmq::socket_t request(context, zmq::socket_type::req);
    // Without this, unsent messages could keep the context's destructor waiting when the benchmark
    // leaves early.
    request.set(zmq::sockopt::linger, 0);
    request.connect(echo.endpoint());
    kv::TensorMap reply;
    // Untimed, so costs that only a first call has stay out of the samples. A maximum difference
    // of 0 means the first tensor came back unchanged.
    client.call(kv::Json(), tensors, reply);
    if (cv::norm(reply.begin()->second, tensors.begin()->second, cv::NORM_INF) != 0) {
        throw std::logic_error("the echoed reply differs");
    }
    std::vector<double> ours, bare;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        client.call(kv::Json(), tensors, reply);
        const auto t1 = Clock::now();
        request.send(zmq::buffer(payload.data(), payload.size()), zmq::send_flags::none);
        zmq::message_t answer;
        // A REQ socket must receive the answer before it may send again, so every iteration
        // completes its exchange.
        if (!request.recv(answer)) throw std::runtime_error("no echo");
        const auto t2 = Clock::now();
        ours.push_back(std::chrono::duration<double>(t1 - t0).count());
        bare.push_back(std::chrono::duration<double>(t2 - t1).count());
    }
    state.counters["ours_median_us"] = median(ours) * 1e6;
    state.counters["reqrep_median_us"] = median(bare) * 1e6;
    state.counters["ratio"] = median(ours) / median(bare);
}
BENCHMARK(BM_Call_vs_RepEcho)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(200)->Repetitions(5);

void BM_CacheHit_vs_fread(benchmark::State& state) {
    standin::InferenceServer server({"--echo", "--time-cap", "600"});
    if (!server.start()) throw std::runtime_error("the stand-in server did not start");
    const kv::TensorMap tensors = requestOfSize(1);
    kv::RemoteInferenceClient client(server.endpoint(), 0);
    // The process id keeps benchmarks running at the same time out of each other's cache.
    const std::string folder = "/tmp/vantorix-bench-cache-" + std::to_string(::getpid());
    client.setCacheFolder("multiview", "bench", folder);
    kv::TensorMap reply;
    client.call(kv::Json(), tensors, reply);
    // The first call goes to the server and fills the cache; this one must be answered from it.
    // Without the check below, the loop could time round trips instead of cache hits.
    client.call(kv::Json(), tensors, reply);
    if (!client.impl().cacheHit) throw std::logic_error("no cache hit");
    const std::string path = client.impl().cachePath;
    // 4 MiB, more than twice the raw size of the two images. fread stops at the end of the file,
    // so the spare room costs nothing; a larger file would be read only in part.
    std::vector<char> bytes(1 << 22);
    std::vector<double> ours, bare;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        client.call(kv::Json(), tensors, reply);
        const auto t1 = Clock::now();
        std::FILE* file = std::fopen(path.c_str(), "rb");
        // The reference only opens, reads and closes the file; it does not turn the bytes back
        // into tensors.
        benchmark::DoNotOptimize(std::fread(bytes.data(), 1, bytes.size(), file));
        std::fclose(file);
        const auto t2 = Clock::now();
        ours.push_back(std::chrono::duration<double>(t1 - t0).count());
        bare.push_back(std::chrono::duration<double>(t2 - t1).count());
    }
    state.counters["ours_median_us"] = median(ours) * 1e6;
    state.counters["fread_median_us"] = median(bare) * 1e6;
    state.counters["ratio"] = median(ours) / median(bare);
    std::error_code ignored;
    // Removed so that the next repetition, which uses the same folder name, starts with an empty
    // cache. The error_code overload keeps a failed removal from throwing away the finished
    // measurement.
    std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(BM_CacheHit_vs_fread)->Unit(benchmark::kMicrosecond)->Iterations(100)->Repetitions(5);

}  // namespace
