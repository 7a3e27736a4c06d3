#pragma once

// The stand-in service in a second process and a shared futex word that it bounces, set up once
// per benchmark run and shared by the session benchmarks.

#include "../../tools/xr_service_standin/ping_pong.h"
#include "../../tools/xr_service_standin/standin_launcher.h"
#include "QV/XRSession.h"
#include "platform/futex.h"
#include "platform/named_object.h"
#include "platform/named_shared_memory.h"
#include "session/ipc_round_trip.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace benchsupport {

constexpr const char* kPingPongName = "Local\\RoundTripBenchPingPong";

// The stand-in service and the shared futex word, set up once for the whole run.
struct Peer {
    std::string scope = "bench" + std::to_string(getpid());
    std::unique_ptr<standin::Launcher> launcher;
    std::unique_ptr<kv::XRIPCChannels> channels;
    kv::platform::NamedSharedMemory pingPongMemory;
    std::atomic<uint32_t>* word = nullptr;
    bool ready = false;

    Peer() {
        setenv(kv::platform::kObjectNamespaceVariable, scope.c_str(), 1);
        launcher =
            std::make_unique<standin::Launcher>(std::string(VANTORIX_TOOLS_DIR) + "/xr_service_standin");
        if (!launcher->start()) return;
        channels = std::make_unique<kv::XRIPCChannels>();
        bool existed = false;
        if (!channels->initialize() || !pingPongMemory.create(kPingPongName, 4096, existed)) return;
        word = static_cast<std::atomic<uint32_t>*>(pingPongMemory.mapView(4096, true));
        if (!word) return;
        word->store(standin::kPingPongIdle);
        ready = launcher->command(std::string("pingpong ") + kPingPongName) == "ok";
    }
    ~Peer() {
        if (word) {
            word->store(standin::kPingPongQuit);
            kv::platform::futexWake(*word, 1);
        }
        channels.reset();
        launcher.reset();
        if (word) kv::platform::unmapView(word);
        pingPongMemory.close();
        standin::removeObjectsOfScope(scope);
    }
};

inline Peer& peer() {
    static Peer instance;
    return instance;
}

// A session connected to the peer's service, shared by the pose benchmarks; null when the service
// did not start or refused it. It is made only once connected, so that it ends before the
// service and the library's own objects that its disconnection uses.
inline QV::XRSession* connectedSession() {
    static const std::unique_ptr<QV::XRSession> session = []() -> std::unique_ptr<QV::XRSession> {
        if (!peer().ready) return nullptr;
        auto connecting = std::make_unique<QV::XRSession>();
        if (connecting->connectToServer(nullptr) != QV::XRStatusSuccess) return nullptr;
        return connecting;
    }();
    return session.get();
}

inline double medianMicroseconds(std::vector<double>& samples) {
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    return samples[samples.size() / 2];
}

// One ping-pong of the futex word; its latency in microseconds.
inline double pingPongOnce(Peer& p) {
    const auto start = std::chrono::steady_clock::now();
    p.word->store(standin::kPingPongPing, std::memory_order_release);
    kv::platform::futexWake(*p.word, 1);
    while (p.word->load(std::memory_order_acquire) != standin::kPingPongPong)
        kv::platform::futexWait(*p.word, standin::kPingPongPing, -1);
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace benchsupport
