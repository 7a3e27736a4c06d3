#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "QV/XRIPCClient.h"
#include "core/timing/wait_clock.h"
#include "session/ipc_round_trip.h"

struct QV::XRIPCClient::That {
    kv::XRIPCChannels channels;  // the sixteen buffers and shouldDisconnect
    std::thread watchdogThread;
    std::atomic<uint8_t> stopWatchdog{0};
    std::function<void()> onReconnect;
    QV::XRIPCClient* owner = nullptr;
    // Held by a call for its round trip and by the watchdog while it closes or opens the
    // channel's buffers, so no call uses handles the watchdog is closing. Never two at once.
    std::mutex channelLocks[4];
    // Wakes the watchdog's waits when the client is destroyed.
    std::mutex wakeMutex;
    std::condition_variable wake;
    // What the watchdog's waits count on; tests give it a clock they advance themselves.
    kv::WaitClock* clock = &kv::monotonicWaitClock();

    void watchConnection();
    // Starts the watchdog thread and waits until it runs; throws the standard thread error when
    // it cannot start.
    void startWatchdog();
    // Raises the client presence and opens the buffers. Channel locks are taken only when calls
    // or the watchdog may already use the client: the session opens a client before it starts
    // its watchdog and lets callers reach it, so connecting under the session's Low lock never
    // waits for a channel lock.
    bool open(bool lockChannels);
    // False when the client is being destroyed.
    bool pause(int milliseconds);
    void closeChannels();
};

namespace kv {

// The presence test of connecting and of the watchdog alike, so that both agree on a service.
bool trackingServiceIsPresent();

}  // namespace kv
