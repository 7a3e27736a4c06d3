/*
 * Keeps a client connected to the tracking service through a watchdog thread. While the service is
 * present the thread only polls; when it goes, the thread raises shouldDisconnect, closes the
 * buffers and retries until all of them open again, then lowers the flag and runs the reconnect
 * callback. Calls share the channels with it through channelLocks, and the destructor stops it
 * through wakeMutex and wake.
 */
#include "session/xr_ipc_client_that.h"

#include "session/debugger_print.h"
#include "session/system_wide_objects.h"

#include <chrono>
#include <future>

namespace kv {

bool trackingServiceIsPresent() {
    return serviceActivity().isRunningInAnyProcess();
}

}  // namespace kv

namespace QV {

namespace {

constexpr int kPresenceCheckMs = 250;
constexpr int kAbsentCheckMs = 100;
constexpr int kReopenSettleMs = 200;

}  // namespace

// Returns false once the watchdog has been told to stop, which its callers take as the order to
// leave the thread.
bool XRIPCClient::That::pause(int milliseconds) {
    std::unique_lock<std::mutex> lock(wakeMutex);
    return !clock->waitFor(lock, wake, std::chrono::milliseconds(milliseconds),
                           [this] { return stopWatchdog.load() != 0; });
}

void XRIPCClient::That::closeChannels() {
    for (int i = 0; i < 8; ++i) {
        // The client-control pairs carry no calls, so only the service-control ones are locked.
        std::unique_lock<std::mutex> lock;
        if (i < 4) lock = std::unique_lock<std::mutex>(channelLocks[i]);
        channels.pairs[i]->input.release();
        channels.pairs[i]->output.release();
    }
}

void XRIPCClient::That::watchConnection() {
    while (!stopWatchdog.load()) {
        if (!kv::trackingServiceIsPresent()) {
            // Raised before closeChannels(), which has to wait for the lock of any call in
            // progress; those calls are handed this flag.
            channels.shouldDisconnect.exchange(1);
            kv::mutableClientActivity().stop();
            closeChannels();
            // Retried until every buffer opens: a service that shows its presence before its
            // buffers exist is not reported as back until calls can reach it.
            for (;;) {
                while (!kv::trackingServiceIsPresent())
                    if (!pause(kAbsentCheckMs)) return;
                if (!pause(kReopenSettleMs)) return;
                if (owner->initialize()) break;
                // A failed initialize() may leave the activity started and some buffers open, so
                // both are undone before the next try.
                kv::mutableClientActivity().stop();
                closeChannels();
                if (!pause(kAbsentCheckMs)) return;
            }
            if (!pause(kReopenSettleMs)) return;
            channels.shouldDisconnect.exchange(0);
            // Runs on the watchdog thread with no channel locked. It may make calls, but must not
            // destroy the client, whose destructor joins this thread.
            if (onReconnect) onReconnect();
        }
        if (!pause(kPresenceCheckMs)) return;
    }
}

XRIPCClient::XRIPCClient() : XRIPCClient(std::function<void()>()) {}

void XRIPCClient::That::startWatchdog() {
    std::promise<void> started;
    std::future<void> running = started.get_future();
    watchdogThread = std::thread([this, &started] {
        started.set_value();
        watchConnection();
    });
    // The thread uses the local promise by reference, so this function must not return before it
    // has been set.
    running.wait();
}

XRIPCClient::XRIPCClient(std::function<void()> onReconnect) : that_(new That) {
    that_->owner = this;
    that_->onReconnect = std::move(onReconnect);
    try {
        that_->startWatchdog();
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the record is freed here.
        delete that_;
        throw;
    }
}

XRIPCClient::XRIPCClient(That* record) : that_(record ? record : new That) {
    that_->owner = this;
}

XRIPCClient::~XRIPCClient() {
    {
        // Changing the flag under the mutex keeps it from falling between the check and the wait
        // in pause(), where the wake-up would be lost.
        std::lock_guard<std::mutex> lock(that_->wakeMutex);
        that_->stopWatchdog.exchange(1);
    }
    that_->wake.notify_all();
    if (that_->watchdogThread.joinable()) that_->watchdogThread.join();
    // After the join, since the watchdog could otherwise start the activity again.
    kv::mutableClientActivity().stop();
    that_->onReconnect = nullptr;
    delete that_;
}

bool XRIPCClient::initialize() {
    return that_->open(true);
}

bool XRIPCClient::That::open(bool lockChannels) {
    if (!kv::mutableClientActivity().start()) {
        kv::printToDebugger("!that->mutableClientActivity().start() failed");
        return false;
    }
    for (int i = 0; i < 8; ++i) {
        std::unique_lock<std::mutex> lock;
        if (i < 4 && lockChannels) lock = std::unique_lock<std::mutex>(channelLocks[i]);
        kv::BufferPair& pair = *channels.pairs[i];
        if (!pair.input.initialize() || !pair.output.initialize()) {
            kv::printToDebugger("!buf->initialize() failed");
            return false;
        }
    }
    return true;
}

}  // namespace QV
