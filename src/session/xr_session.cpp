/*
 * Turns a caller's requests to the tracking service into round trips on one of four priority
 * channels. A method with a round trip hands a lambda to That::remoteCall, which takes that
 * priority's locks, fetches the current client and runs the lambda on it. Such calls need a
 * successful connectToServer first and are refused again after disconnectFromServer. Priorities
 * have separate locks, so a long map request on High does not hold up a pose request on Low. A
 * refusal leaves a text that lastSessionError hands out once. The typed property methods all go
 * through the two overloads that take a float array.
 */
#include "QV/XRSession.h"

#include "VL/KVDispatchDependentObject.h"
#include "VL/Logging.h"
#include "core/files/format_string.h"
#include "platform/fair_recursive_mutex.h"
#include "platform/monotonic_clock.h"
#include "session/ipc_wire.h"
#include "session/system_wide_mutex_attempt.h"
#include "session/system_wide_objects.h"
#include "session/xr_ipc_client_that.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace QV {

namespace {

// Room the scalar getters below give the array overload, although they use only the first value of
// the reply.
constexpr int kMaxPropertyValues = 15;
// A string argument is a u64 total and its characters, inside one request page.
constexpr size_t kMaxStringArgument = kv::kXRIPCRequestViewSize - kv::kXRIPCHeaderSize - 8;

// The result indexes locks, inRemoteCall and kXRIPCChannels alike, so all three must keep the same
// priority order.
int lockIndex(kv::XRIPCPriority priority) {
    return kv::channelIndexOfPriority(priority);
}

}  // namespace

// State shared by all threads using one session. The arrays hold one entry per priority, while the
// client and the error texts are common to all priorities and therefore have mutexes of their own.
struct XRSession::That : VL::KVDispatchDependentObject {
    // VeryLow, Low, Mid, High. Threads of the process calling on one priority are served in the
    // order they came, however steadily the others call.
    kv::platform::FairRecursiveMutex locks[4];
    // Set while a remote call of the priority is under way; only the thread holding the
    // priority's lock reads or writes it.
    bool inRemoteCall[4] = {};
    // Calls of every priority take their own reference, so a client dropped by connect or
    // disconnect lives until the last call using it has returned.
    std::mutex clientMutex;
    // Null before the first successful connect, after a disconnect, and after a connect that
    // dropped the old client but could not open a new one.
    std::shared_ptr<XRIPCClient> client;
    std::mutex errorMutex;
    // The latest error not yet fetched; a newer one overwrites it.
    std::string lastError;
    // Backs the pointer lastSessionError returns. setError never touches it, so later failures do
    // not change a text the caller is still reading.
    std::string returnedError;

    std::shared_ptr<XRIPCClient> currentClient() {
        std::lock_guard<std::mutex> lock(clientMutex);
        return client;
    }
    void replaceClient(std::shared_ptr<XRIPCClient> next) {
        // Declared outside the inner block so that a client whose last reference this is gets
        // destroyed after clientMutex is released, and currentClient never waits for that
        // destruction.
        std::shared_ptr<XRIPCClient> previous;
        {
            std::lock_guard<std::mutex> lock(clientMutex);
            previous = std::move(client);
            client = std::move(next);
        }
    }
    void setError(const std::string& text) {
        std::lock_guard<std::mutex> lock(errorMutex);
        lastError = text;
    }

    // The common shape of a method with a remote call: the session lock, then the machine-wide
    // mutex of the priority, a client, and no call of the same priority already under way (one
    // made from the stereo-pair callback would wait forever for a reply the service cannot
    // write while the outer reply holds the output buffer). A machine-wide mutex that was not
    // taken would exclude no other process from the channel, so the call is not made.
    template <class Body>
    XRStatus remoteCall(kv::XRIPCPriority priority, Body&& body) {
        const int index = lockIndex(priority);
        // Taken before the machine-wide mutex, so of this session's threads only one per priority
        // competes with other processes at a time.
        std::lock_guard<kv::platform::FairRecursiveMutex> lock(locks[index]);
        kv::SystemWideMutexAttempt machineWide(kv::systemWideMutexForPriority(priority));
        if (!machineWide.taken()) {
            setError(machineWide.failure());
            return XRStatusInternalError;
        }
        // Fetched only once both locks are held, so a call that had to queue uses the client
        // present when its turn comes, not one replaced meanwhile.
        std::shared_ptr<XRIPCClient> held = currentClient();
        if (!held) {
            setError("Client is not connected!");
            return XRStatusNotConnected;
        }
        // The session lock is recursive and lets a nested call on the same thread through, so this
        // flag is what stops it. The refusal returns before Reset exists, which leaves the outer
        // call's flag set.
        if (inRemoteCall[index]) {
            setError(kv::formatString(
                "A call on the %s channel was made from within a call on the same channel (such "
                "as from the stereo-pair callback); it cannot be answered and was refused.",
                kv::kXRIPCChannels[index].suffix));
            return XRStatusInternalError;
        }
        inRemoteCall[index] = true;
        // Clears the flag even when the body throws. Being declared last, it is destroyed first,
        // while the session lock is still held, as the flag's rule requires.
        struct Reset {
            bool& flag;
            ~Reset() { flag = false; }
        } reset{inRemoteCall[index]};
        return body(*held);
    }

    // A string longer than a request can carry fails before any request is written.
    bool fitsInARequest(const char*& text, const char* method) {
        // A null text is taken as the empty one rather than read.
        if (!text) text = "";
        // The length excludes the terminator. A text of exactly kMaxStringArgument characters
        // still fits; one more is refused.
        const size_t length = std::strlen(text);
        if (length <= kMaxStringArgument) return true;
        setError(kv::formatString("%s: the text is %zu characters long, but a request carries at most %zu.",
                                  method, length, kMaxStringArgument));
        return false;
    }
};

XRSession::XRSession() : that_(new That) {
    VL::setConsoleLoggingVerbosity(1);
}

// The session owns the record from here on and deletes it in the destructor; a null record is
// replaced by a fresh one.
XRSession::XRSession(That* record) : that_(record ? record : new That) {}

XRSession::~XRSession() {
    // Must come before the delete, since disconnecting uses the record's locks and client. No
    // other thread may still be inside a method by then, because the locks go with the record.
    disconnectFromServer();
    delete that_;
}

XRStatus XRSession::connectToServer(const std::function<void()>& onReconnect) {
    std::lock_guard<kv::platform::FairRecursiveMutex> lock(that_->locks[lockIndex(kv::XRIPCPriorityLow)]);
    // The methods without a round trip go on when the machine-wide mutex cannot be taken: they
    // write nothing on the channel, and a session must always be able to let its client go.
    const kv::SystemWideMutexAttempt machineWide(kv::systemWideMutexForPriority(kv::XRIPCPriorityLow));
    // Checked before the old client is dropped, so when the service is absent an earlier client
    // stays in place.
    if (!kv::trackingServiceIsPresent()) {
        that_->setError("The XR service is not currently running!");
        return XRStatusServiceUnavailable;
    }
    // The client held before goes first (its destruction stops the process's client presence);
    // the new one is opened before its watchdog starts and before any call can reach it.
    that_->replaceClient(nullptr);
    auto client = std::make_shared<XRIPCClient>(new XRIPCClient::That);
    // Set before startWatchdog creates the thread, so the watchdog never sees it half assigned.
    client->that()->onReconnect = onReconnect;
    if (!client->that()->open(false)) {
        that_->setError("The XR client failed to initialize!");
        return XRStatusServiceUnavailable;
    }
    client->that()->startWatchdog();
    // Published last: if opening fails or startWatchdog throws, the session simply holds no client
    // and calls report that it is not connected.
    that_->replaceClient(client);
    return XRStatusSuccess;
}

XRStatus XRSession::disconnectFromServer() {
    if (!that_) return XRStatusNotConnected;
    // Connecting and disconnecting both hold the Low lock, so neither overlaps the other or
    // another thread's Low call; a disconnect waits for such a call to finish.
    std::lock_guard<kv::platform::FairRecursiveMutex> lock(that_->locks[lockIndex(kv::XRIPCPriorityLow)]);
    const kv::SystemWideMutexAttempt machineWide(kv::systemWideMutexForPriority(kv::XRIPCPriorityLow));
    std::shared_ptr<XRIPCClient> held = that_->currentClient();
    if (!held) {
        that_->setError("Client is not connected!");
        return XRStatusNotConnected;
    }
    // Calls of other priorities waiting for a reply give up before the client goes.
    held->that()->channels.shouldDisconnect.exchange(1);
    // The client survives this line because held still refers to it. It is destroyed when held
    // goes out of scope, before both locks are released, or later if a call of another priority
    // still uses it.
    that_->replaceClient(nullptr);
    return XRStatusSuccess;
}

bool XRSession::isConnectedToServer() const {
    std::lock_guard<kv::platform::FairRecursiveMutex> lock(that_->locks[lockIndex(kv::XRIPCPriorityLow)]);
    const kv::SystemWideMutexAttempt machineWide(kv::systemWideMutexForPriority(kv::XRIPCPriorityLow));
    // Tells only that a client is held; the service is not asked. It may wait for a Low call in
    // progress.
    return that_->currentClient() != nullptr;
}

const char* XRSession::lastSessionError() const {
    if (!that_) return "none";
    std::lock_guard<std::mutex> lock(that_->errorMutex);
    if (that_->lastError.empty()) return "none";
    // The copy keeps the pointer valid after the lock is released, until a later call finds a new
    // error to return. Clearing lastError means a second call in a row gives "none".
    that_->returnedError = that_->lastError;
    that_->lastError.clear();
    return that_->returnedError.c_str();
}

XRStatus XRSession::startTracking(const XRSessionSettings& settings) {
    return that_->remoteCall(kv::XRIPCPriorityLow, [&](XRIPCClient& client) {
        if (client.call_Start(settings)) return XRStatusSuccess;
        that_->setError("The XR service could not start the session!");
        return XRStatusServiceUnavailable;
    });
}

XRStatus XRSession::stopTracking() {
    return that_->remoteCall(kv::XRIPCPriorityLow, [](XRIPCClient& client) {
        client.call_Stop();
        return XRStatusSuccess;
    });
}

XRStatus XRSession::resetTracking() {
    return that_->remoteCall(kv::XRIPCPriorityLow, [](XRIPCClient& client) {
        client.call_Reset();
        return XRStatusSuccess;
    });
}

XRStatus XRSession::pauseTracking() const {
    return that_->remoteCall(kv::XRIPCPriorityLow, [](XRIPCClient& client) {
        client.call_SetTrackerPaused(true);
        return XRStatusSuccess;
    });
}

XRStatus XRSession::resumeTracking() const {
    return that_->remoteCall(kv::XRIPCPriorityLow, [](XRIPCClient& client) {
        client.call_SetTrackerPaused(false);
        return XRStatusSuccess;
    });
}

bool XRSession::isTrackingRunning() const {
    // Held across the check and the call, so no other thread can drop the client in between.
    // remoteCall then takes the same lock again, which works because it is recursive.
    std::lock_guard<kv::platform::FairRecursiveMutex> lock(that_->locks[lockIndex(kv::XRIPCPriorityLow)]);
    kv::SystemWideMutexAttempt machineWide(kv::systemWideMutexForPriority(kv::XRIPCPriorityLow));
    if (!machineWide.taken()) {
        that_->setError(machineWide.failure());
        return false;
    }
    // Having no client is an ordinary "not running" here; returning early keeps remoteCall from
    // recording an error for it.
    if (!that_->currentClient()) return false;
    bool running = false;
    // The status is ignored: if the call is refused, running keeps its initial false.
    that_->remoteCall(kv::XRIPCPriorityLow, [&running](XRIPCClient& client) {
        running = client.call_IsRunning();
        return XRStatusSuccess;
    });
    return running;
}

XRStatus XRSession::resetPlaneDetection() {
    return that_->remoteCall(kv::XRIPCPriorityLow, [](XRIPCClient& client) {
        client.call_ResetPlaneDetection();
        return XRStatusSuccess;
    });
}

XRStatus XRSession::readLastWorldFromCameraPose(XRFrameOfReference frame, XRPose& pose, double time) {
    return that_->remoteCall(kv::XRIPCPriorityLow, [&](XRIPCClient& client) {
        // Here the service call's own status is returned, whereas predictWorldFromCameraPose
        // reports success as soon as its call has been made.
        return client.call_ReadLastWorldPose(frame, pose, time);
    });
}

XRStatus XRSession::predictWorldFromCameraPose(XRFrameOfReference frame, double time, XRPose& pose) {
    return that_->remoteCall(kv::XRIPCPriorityLow, [&](XRIPCClient& client) {
        client.call_PredictWorldPose(frame, time, pose);
        return XRStatusSuccess;
    });
}

XRStatus XRSession::ultraLowLatencyPredictWorldFromCameraPose(XRFrameOfReference frame, double time,
                                                              XRPose& pose, XRPose lastPose) {
    // The only method on VeryLow, so it never queues behind this session's calls of other
    // priorities.
    return that_->remoteCall(kv::XRIPCPriorityVeryLow, [&](XRIPCClient& client) {
        client.call_UltraLowLatencyPredictWorldPose(frame, time, pose, lastPose);
        return XRStatusSuccess;
    });
}

XRStatus XRSession::readWorldFromCameraPoses(XRFrameOfReference, const std::function<void(const XRPose&)>&) {
    that_->setError("XRSession::readWorldFromCameraPoses is not yet implemented!");
    return XRStatusNotImplemented;
}

XRStatus XRSession::readLastVisibleFrame(VL::ColorFrame& frame, double time) {
    return that_->remoteCall(kv::XRIPCPriorityMid, [&](XRIPCClient& client) {
        return client.call_ReadLastVisibleFrame(frame, time);
    });
}

XRStatus XRSession::readLastDepthFrame(VL::DepthFrame& frame, double time) {
    return that_->remoteCall(kv::XRIPCPriorityMid, [&](XRIPCClient& client) {
        return client.call_ReadLastDepthFrame(frame, time);
    });
}

XRStatus XRSession::readLastStereoPair(VL::MultiCameraColorFrame& frame, double time,
                                       VL::RequestedImage requestedImage) {
    return that_->remoteCall(kv::XRIPCPriorityMid, [&](XRIPCClient& client) {
        return client.call_ReadLastStereoPair(frame, time, requestedImage);
    });
}

void XRSession::readLastStereoPairWithoutCopy(double time, VL::RequestedImage requestedImage,
                                              const StereoPairCallback& callback, void* userData) {
    // Set as soon as the body runs. From then on the callback belongs to call_ReadLastStereoPair,
    // and the line after remoteCall must not invoke it a second time.
    bool answered = false;
    const XRStatus refused = that_->remoteCall(kv::XRIPCPriorityMid, [&](XRIPCClient& client) {
        answered = true;
        client.call_ReadLastStereoPair(time, requestedImage, callback, userData);
        return XRStatusSuccess;
    });
    // Reached with a refusal status only when the body never ran. The locks taken by remoteCall
    // are released by now, unlike during a callback made inside the round trip.
    if (!answered && callback) callback(refused, nullptr, userData);
}

XRStatus XRSession::getSparseMap(VL::Mesh& points, VL::Mesh& lines) const {
    return that_->remoteCall(kv::XRIPCPriorityHigh, [&](XRIPCClient& client) {
        client.call_GetSparseMap(points, lines);
        return XRStatusSuccess;
    });
}

XRStatus XRSession::getGlobalSparseLineMap(VL::Mesh& lines) const {
    return that_->remoteCall(kv::XRIPCPriorityHigh, [&](XRIPCClient& client) {
        client.call_GetGlobalSparseLineMap(lines);
        return XRStatusSuccess;
    });
}

XRStatus XRSession::getDenseMap(VL::Mesh&) const {
    // Waits its turn behind other High calls although nothing is sent; the mesh is left untouched.
    std::lock_guard<kv::platform::FairRecursiveMutex> lock(that_->locks[lockIndex(kv::XRIPCPriorityHigh)]);
    const kv::SystemWideMutexAttempt machineWide(kv::systemWideMutexForPriority(kv::XRIPCPriorityHigh));
    that_->setError("getDenseMap is not implemented yet.");
    return XRStatusNotImplemented;
}

XRStatus XRSession::getRoomLayout(VL::Mesh& first, VL::Mesh& second) {
    return that_->remoteCall(kv::XRIPCPriorityHigh, [&](XRIPCClient& client) {
        client.call_GetRoomLayout(first, second);
        return XRStatusSuccess;
    });
}

XRStatus XRSession::readTrackingStatus(XRTrackingStatus& status, const char* text) {
    return that_->remoteCall(kv::XRIPCPriorityHigh, [&](XRIPCClient& client) {
        if (that_->fitsInARequest(text, "readTrackingStatus")) client.call_ReadTrackingStatus(status, text);
        return XRStatusSuccess;
    });
}

XRStatus XRSession::setDynamicOptions(const char* options) {
    return that_->remoteCall(kv::XRIPCPriorityHigh, [&](XRIPCClient& client) {
        // Checked inside the body, so a missing client is reported before an overlong text. A null
        // options pointer has become the empty string by the time it is sent.
        if (!that_->fitsInARequest(options, "setDynamicOptions")) return XRStatusInternalError;
        return client.call_SetDynamicOptions(options);
    });
}

XRStatus XRSession::setNumericalProperty(XRNumericalProperty property, const float* values, int count) {
    return that_->remoteCall(kv::XRIPCPriorityLow, [&](XRIPCClient& client) {
        return client.call_SetNumericalProperty(property, values, count);
    });
}

XRStatus XRSession::setNumericalProperty(XRNumericalProperty property, int value) {
    // Properties travel as floats, which hold integers exactly only up to 2^24: 16777217 is sent
    // as 16777216.
    const float values[1] = {static_cast<float>(value)};
    return setNumericalProperty(property, values, 1);
}

XRStatus XRSession::setNumericalProperty(XRNumericalProperty property, float value) {
    return setNumericalProperty(property, &value, 1);
}

XRStatus XRSession::setNumericalProperty(XRNumericalProperty property, bool value) {
    const float values[1] = {value ? 1.f : 0.f};
    return setNumericalProperty(property, values, 1);
}

XRStatus XRSession::setVisibleExposureAndGain(float exposure, float gain, bool flag) {
    // The order is fixed as exposure, gain, flag; for example 10, 2 and true are sent as {10, 2,
    // 1}.
    const float values[3] = {exposure, gain, flag ? 1.f : 0.f};
    return setNumericalProperty(VisibleExposureAndGain, values, 3);
}

XRStatus XRSession::setAppUsageHint(XRAppUsageHint hint) {
    const float values[1] = {static_cast<float>(hint)};
    return setNumericalProperty(AppUsageHint, values, 1);
}

XRStatus XRSession::getNumericalProperty(XRNumericalProperty property, float* values, int& count) {
    return that_->remoteCall(kv::XRIPCPriorityLow, [&](XRIPCClient& client) {
        return client.call_GetNumericalProperty(property, values, count);
    });
}

XRStatus XRSession::getNumericalProperty(XRNumericalProperty property, float& value) {
    float values[kMaxPropertyValues];
    int count = 0;
    const XRStatus result = getNumericalProperty(property, values, count);
    // With an empty reply or a refused call the caller's value stays as it was, unlike the int and
    // bool overloads, which always write it.
    if (count > 0) value = values[0];
    return result;
}

XRStatus XRSession::getNumericalProperty(XRNumericalProperty property, int& value) {
    float values[kMaxPropertyValues] = {0.f};
    int count = 0;
    XRStatus result = getNumericalProperty(property, values, count);
    // A refused call leaves count at 0, so first is 0, passes the range check below, and the
    // caller gets 0 together with the refusal's status.
    const float first = count > 0 ? values[0] : 0.f;
    // Only values inside int's range convert; NaN and the rest are a reply that cannot be read.
    // Both bounds are powers of two, so the float comparison is exact.
    if (!(first >= -2147483648.0f && first < 2147483648.0f)) {
        that_->setError(kv::formatString("getNumericalProperty: the value %g does not fit an int.", first));
        value = 0;
        return XRStatusInternalError;
    }
    // Truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
    value = static_cast<int>(first);
    return result;
}

XRStatus XRSession::getNumericalProperty(XRNumericalProperty property, bool& value) {
    float values[kMaxPropertyValues] = {0.f};
    int count = 0;
    const XRStatus result = getNumericalProperty(property, values, count);
    // Any nonzero first value counts as true, 0.5 included; an empty reply or a refused call gives
    // false.
    value = count > 0 && values[0] != 0.f;
    return result;
}

XRStatus XRSession::getCurrentMetrics(PerformanceMetrics& metrics) {
    return that_->remoteCall(kv::XRIPCPriorityLow, [&](XRIPCClient& client) {
        client.call_GetCurrentMetrics(metrics);
        return XRStatusSuccess;
    });
}

XRStatus XRSession::getCurrentQorvaneInternalState(QorvaneInternalState& state) {
    return that_->remoteCall(kv::XRIPCPriorityLow, [&](XRIPCClient& client) {
        client.call_GetCurrentQorvaneInternalState(state);
        return XRStatusSuccess;
    });
}

bool XRSession::isTheServiceProcessCurrentlyRunning() {
    // This and the two queries below use neither the client nor the session's locks, so they also
    // work before connecting.
    return kv::serviceActivity().isRunningInAnyProcess();
}

bool XRSession::isThereASessionRunningInAnotherProcess() {
    return kv::mutableClientActivity().isRunningInAnotherProcess();
}

bool XRSession::isThereASessionRunningInAnyProcess() {
    return kv::mutableClientActivity().isRunningInAnyProcess();
}

double XRSession::currentTime() {
    const int64_t c = kv::platform::monotonicClockTicks();
    const int64_t f = kv::platform::monotonicClockTicksPerSecond();
    // Splitting off whole seconds avoids overflow: at 10,000,000 ticks per second, c * 1000000000
    // would exceed int64 after about 15 minutes. For c = 25,000,003 the parts are 2,000,000,000
    // and 500,000,300, so n is 2,500,000,300 nanoseconds.
    const int64_t n = (c / f) * 1000000000 + ((c % f) * 1000000000) / f;
    // Seconds and remainder are converted separately because n itself can exceed 2^53 and would
    // then be rounded as a double. The example gives 2 + 0.5000003 = 2.5000003 seconds.
    return static_cast<double>(n / 1000000000) + static_cast<double>(n % 1000000000) * 1e-9;
}

}  // namespace QV
