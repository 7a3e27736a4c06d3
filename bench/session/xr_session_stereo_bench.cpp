// The stereo pair (two 640x480 fisheye cameras) through the session, from the stand-in service
// in a second process, which renders one pair and serves it from then on.
//
// BM_StereoPairWithoutCopy reads the pair in place for a callback and counts the pixel bytes
// that do not lie in the channel's shared memory, that is were copied ("bytes_copied", target 0).
// BM_StereoPairCopyingVersusMemcpy alternates the pair read in place, the copying form, a memcpy
// of the same pixel bytes into new memory and one into memory already used. The copying form's own
// copy is its median less the in-place call's (both include the service writing its reply); its
// throughput over that of the memcpy into new memory is "ratio" (target >= 0.7), over the warm
// memcpy "ratio_warm". Throughputs in GB/s. The copied pixels are checked once against those read
// in place.

#include <benchmark/benchmark.h>

#include "QV/XRSession.h"
#include "standin_peer.h"

#include <cstdio>
#include <cstring>
#include <fstream>

namespace {

constexpr int kCalls = 300;

QV::XRSession* demoSession() {
    // A demo service of its own, in a name space of its own, beside the one of the pose benchmarks.
    static std::unique_ptr<standin::Launcher> service;
    static QV::XRSession* session = nullptr;
    static bool tried = false;
    if (tried) return session;
    tried = true;
    const std::string scope = "benchstereo" + std::to_string(getpid());
    setenv(kv::platform::kObjectNamespaceVariable, scope.c_str(), 1);
    service = std::make_unique<standin::Launcher>(std::string(VANTORIX_TOOLS_DIR) + "/xr_service_standin",
                                                  std::vector<std::string>{"--demo"});
    if (!service->start() || service->command("freeze-stereo on") != "ok") return nullptr;
    static QV::XRSession connected;
    if (connected.connectToServer(nullptr) != QV::XRStatusSuccess) return nullptr;
    session = &connected;
    return session;
}

// The address range of the shared-memory mapping holding an address; {0, 0} when none does.
std::pair<uintptr_t, uintptr_t> sharedMappingAround(const void* address) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    const uintptr_t at = reinterpret_cast<uintptr_t>(address);
    while (std::getline(maps, line)) {
        uintptr_t begin = 0, end = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx", &begin, &end) == 2 && at >= begin && at < end &&
            line.find(kv::platform::localObjectFolder() + "/") != std::string::npos)
            return {begin, end};
    }
    return {0, 0};
}

struct InPlace {
    std::pair<uintptr_t, uintptr_t> mapping{0, 0};
    uint64_t bytesCopied = 0;
    uint64_t bytesSeen = 0;
    int failures = 0;
};

void BM_StereoPairWithoutCopy(benchmark::State& state) {
    QV::XRSession* session = demoSession();
    if (!session) return state.SkipWithError("the demo service did not start or refused the session");
    InPlace seen;
    const QV::StereoPairCallback callback = [](QV::XRStatus status, const VL::MultiCameraColorFrame* frame,
                                               void* user) {
        InPlace& s = *static_cast<InPlace*>(user);
        if (status != QV::XRStatusSuccess || !frame) {
            ++s.failures;
            return;
        }
        for (int camera = 0; camera < frame->getNumberOfCameras(); ++camera) {
            const VL::ColorFrame image = frame->getColorFrame(camera);
            const uintptr_t at = reinterpret_cast<uintptr_t>(image.yData());
            // The mapping is looked up once; the channel keeps it for the whole run.
            if (!s.mapping.second) s.mapping = sharedMappingAround(image.yData());
            s.bytesSeen += image.ySize();
            if (at < s.mapping.first || at + image.ySize() > s.mapping.second) s.bytesCopied += image.ySize();
        }
    };
    for (auto _ : state) session->readLastStereoPairWithoutCopy(0, VL::OwnImage, callback, &seen);
    if (seen.failures) return state.SkipWithError("a stereo pair did not arrive");
    state.counters["bytes_copied"] = static_cast<double>(seen.bytesCopied);
    state.counters["pixel_bytes_seen"] = static_cast<double>(seen.bytesSeen);
}

void BM_StereoPairCopyingVersusMemcpy(benchmark::State& state) {
    QV::XRSession* session = demoSession();
    if (!session) return state.SkipWithError("the demo service did not start or refused the session");
    VL::MultiCameraColorFrame pair;
    if (session->readLastStereoPair(pair, 0, VL::OwnImage) != QV::XRStatusSuccess ||
        pair.getNumberOfCameras() != 2)
        return state.SkipWithError("no stereo pair");
    const uint64_t pixelBytes = pair.getColorFrame(0).ySize() + pair.getColorFrame(1).ySize();
    // Once, before timing: the copying form gives the bytes the in-place form shows.
    struct Compare {
        const VL::MultiCameraColorFrame* copied;
        bool same = false;
    } compare{&pair};
    session->readLastStereoPairWithoutCopy(
        0, VL::OwnImage,
        [](QV::XRStatus status, const VL::MultiCameraColorFrame* frame, void* user) {
            Compare& c = *static_cast<Compare*>(user);
            c.same = status == QV::XRStatusSuccess && frame && frame->getNumberOfCameras() == 2;
            for (int camera = 0; c.same && camera < 2; ++camera) {
                const VL::ColorFrame a = frame->getColorFrame(camera), b = c.copied->getColorFrame(camera);
                c.same = a.ySize() == b.ySize() && std::memcmp(a.yData(), b.yData(), a.ySize()) == 0;
            }
        },
        &compare);
    if (!compare.same) return state.SkipWithError("the copied pair differs from the pair in place");
    std::vector<unsigned char> source(pixelBytes, 7), warm(pixelBytes);
    std::vector<double> inPlace, copying, freshCopy, warmCopy;
    const auto seconds = [](std::chrono::steady_clock::time_point since) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    };
    const QV::StereoPairCallback nothing = [](QV::XRStatus, const VL::MultiCameraColorFrame*, void*) {};
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        session->readLastStereoPairWithoutCopy(0, VL::OwnImage, nothing, nullptr);
        inPlace.push_back(seconds(start));
        start = std::chrono::steady_clock::now();
        if (session->readLastStereoPair(pair, 0, VL::OwnImage) != QV::XRStatusSuccess)
            return state.SkipWithError("a stereo pair did not arrive");
        copying.push_back(seconds(start));
        // What a caller would otherwise do with pixels read in place: copy them into new memory.
        start = std::chrono::steady_clock::now();
        std::unique_ptr<unsigned char[]> fresh(new unsigned char[pixelBytes]);
        std::memcpy(fresh.get(), source.data(), pixelBytes);
        benchmark::DoNotOptimize(fresh.get());
        freshCopy.push_back(seconds(start));
        start = std::chrono::steady_clock::now();
        std::memcpy(warm.data(), source.data(), pixelBytes);
        benchmark::DoNotOptimize(warm.data());
        warmCopy.push_back(seconds(start));
    }
    const double inPlaceCall = benchsupport::medianMicroseconds(inPlace);
    const double copyingCall = benchsupport::medianMicroseconds(copying);
    const double fresh = benchsupport::medianMicroseconds(freshCopy);
    const double warmOnly = benchsupport::medianMicroseconds(warmCopy);
    // The copying form's own copy: what it takes beyond the same call read in place.
    const double clientCopy = std::max(copyingCall - inPlaceCall, 1e-9);
    state.counters["copy_GBps"] = pixelBytes / clientCopy * 1e-9;
    state.counters["memcpy_new_GBps"] = pixelBytes / fresh * 1e-9;
    state.counters["memcpy_warm_GBps"] = pixelBytes / warmOnly * 1e-9;
    state.counters["in_place_median_us"] = inPlaceCall * 1e6;
    state.counters["copying_median_us"] = copyingCall * 1e6;
    state.counters["memcpy_new_median_us"] = fresh * 1e6;
    state.counters["ratio"] = fresh / clientCopy;
    state.counters["ratio_warm"] = warmOnly / clientCopy;
}

BENCHMARK(BM_StereoPairWithoutCopy)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StereoPairCopyingVersusMemcpy)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);

}  // namespace
