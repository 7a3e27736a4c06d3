#include "standin_service.h"

#include "session/ipc_wire.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace standin {

namespace {

constexpr unsigned long kPollMs = 50;
constexpr size_t kTrackingStatusSize = 368;
constexpr size_t kMetricsSize = 72;
constexpr size_t kInternalStateSize = 1344;
constexpr size_t kPoseTimestampOffset = 368;
constexpr uint32_t kRawRecordType = 4;

void putStatus(std::vector<unsigned char>& payload, uint32_t status, const std::string& text) {
    unsigned char* none = nullptr;
    payload.resize(kv::writeXRIPCStatusMessage(none, status, text));
    unsigned char* cursor = payload.data();
    kv::writeXRIPCStatusMessage(cursor, status, text);
}

// A pose whose timestamp is the time the request asked for, so that a test can tell which
// request a reply answers.
void putPose(std::vector<unsigned char>& payload, double timestamp) {
    payload.assign(kv::kXRIPCPoseSize, 0);
    std::memcpy(payload.data() + kPoseTimestampOffset, &timestamp, 8);
}

bool readDouble(const std::vector<unsigned char>& arguments, size_t offset, double& value) {
    if (arguments.size() < offset + 8) return false;
    std::memcpy(&value, arguments.data() + offset, 8);
    return true;
}

}  // namespace

Service::Service() {
    for (int i = 0; i < 4; ++i) {
        const kv::XRIPCChannel& channel = kv::kXRIPCChannels[i];
        pairs_.push_back(
            std::make_unique<kv::BufferPair>(std::string(kv::kXRServiceControlInputPrefix) + channel.suffix,
                                             std::string(kv::kXRServiceControlOutputPrefix) + channel.suffix,
                                             channel.bufferSize, QV::SharedMemoryBuffer::Create, true));
    }
    for (int i = 0; i < 4; ++i) {
        const kv::XRIPCChannel& channel = kv::kXRIPCChannels[i];
        pairs_.push_back(
            std::make_unique<kv::BufferPair>(std::string(kv::kXRClientControlInputPrefix) + channel.suffix,
                                             std::string(kv::kXRClientControlOutputPrefix) + channel.suffix,
                                             channel.bufferSize, QV::SharedMemoryBuffer::Create, true));
    }
}

Service::~Service() {
    stopThreads();
    destroyBuffers();
}

bool Service::createBuffers() {
    for (auto& pair : pairs_)
        if (!pair->input.initialize() || !pair->output.initialize()) return false;
    return true;
}

void Service::startThreads() {
    for (int channel = 0; channel < 4; ++channel) threads_.emplace_back([this, channel] { serve(channel); });
}

void Service::stopThreads() {
    stop_.store(true);
    for (auto& thread : threads_) thread.join();
    threads_.clear();
}

void Service::destroyBuffers() {
    pairs_.clear();
}

void Service::answer(uint32_t functionId, const std::vector<unsigned char>& arguments, uint32_t& type,
                     std::vector<unsigned char>& payload) const {
    payload.clear();
    const ReplyMode mode = mode_.load();
    if (mode == ReplyMode::Status5) {
        type = kv::XRIPCReturnStatusMessage;
        putStatus(payload, 5, "");
        return;
    }
    if (mode == ReplyMode::BadType) {
        type = kv::kXRIPCReturnTypeCount;
        return;
    }
    if (mode == ReplyMode::Oversize) {
        type = kv::XRIPCReturnPose;
        payload.assign(kv::maxMessageSize(functionId) - kv::kXRIPCHeaderSize + 1, 0);
        return;
    }
    double time = 0;
    switch (functionId) {
        case kv::XRIPCStart:
        case kv::XRIPCIsRunning:
            type = kv::XRIPCReturnBool;
            payload.assign(1, 1);
            return;
        case kv::XRIPCStop:
        case kv::XRIPCReset:
        case kv::XRIPCSetTrackerPaused:
        case kv::XRIPCResetPlaneDetection:
            type = kv::XRIPCReturnAcknowledgement;
            return;
        case kv::XRIPCReadLastWorldPose:  // u32 frame of reference, double time
            type = kv::XRIPCReturnPose;
            readDouble(arguments, 4, time);
            putPose(payload, time);
            return;
        case kv::XRIPCPredictWorldPose:  // double time, u32 frame of reference
        case kv::XRIPCUltraLowLatencyPredictWorldPose:
            type = kv::XRIPCReturnPose;
            readDouble(arguments, 0, time);
            putPose(payload, time);
            return;
        case kv::XRIPCReadTrackingStatus:
            type = kRawRecordType;
            payload.assign(kTrackingStatusSize, 0);
            return;
        case kv::XRIPCGetCurrentMetrics:
            type = kRawRecordType;
            payload.assign(kMetricsSize, 0);
            return;
        case kv::XRIPCGetCurrentQorvaneInternalState:
            type = kRawRecordType;
            payload.assign(kInternalStateSize, 0);
            return;
        case kv::XRIPCGetNumericalProperty:
            type = kv::XRIPCReturnFloats;
            payload.assign(4, 0);
            return;
        case kv::XRIPCSetNumericalProperty:
        case kv::XRIPCSetDynamicOptions:
            type = kv::XRIPCReturnStatusMessage;
            putStatus(payload, 0, "");
            return;
        default:
            type = kv::XRIPCReturnStatusMessage;
            if (functionId <= kv::kXRIPCLastFunctionId)
                putStatus(payload, 1, "not implemented by the stand-in service");
            else
                putStatus(payload, 6, "unknown function id");
            return;
    }
}

void Service::serve(int channel) {
    kv::BufferPair& pair = *pairs_[channel];
    const size_t extent = (pair.input.size() + 4095) / 4096 * 4096;
    const size_t replyExtent = (pair.output.size() + 4095) / 4096 * 4096;
    std::vector<unsigned char> arguments, payload;
    while (!stop_.load()) {
        const unsigned char* request = pair.input.acquireInputBuffer(kPollMs);
        if (!request) continue;
        const kv::XRIPCHeader header = kv::readXRIPCHeader(request);
        const bool wellFormed = header.size <= extent - kv::kXRIPCHeaderSize;
        arguments.assign(request + kv::kXRIPCHeaderSize,
                         request + kv::kXRIPCHeaderSize + (wellFormed ? header.size : 0));
        const ReplyMode mode = mode_.load();
        if (mode != ReplyMode::DieHoldingMutexes) pair.input.releaseInputBuffer(request);
        served_.fetch_add(1);
        if (mode == ReplyMode::Silent) continue;
        if (mode == ReplyMode::Late) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_.load()));

        uint32_t type = 0;
        if (wellFormed) {
            answer(header.id, arguments, type, payload);
        } else {
            type = kv::XRIPCReturnStatusMessage;
            putStatus(payload, 6, "request larger than its view");
        }
        // Only a scripted oversized reply can exceed the view: its size is announced in full and
        // its bytes are cut, so that even it gets its one reply.
        const size_t carried = std::min(payload.size(), replyExtent - kv::kXRIPCHeaderSize);
        unsigned char* reply = pair.output.acquireOutputBuffer(kv::kXRIPCHeaderSize + carried,
                                                               QV::SharedMemoryBuffer::BlockForever);
        if (!reply) {
            std::fprintf(stderr, "stand-in: no reply view for function id %u\n", header.id);
            continue;
        }
        kv::writeXRIPCHeader(reply, type, payload.size());
        if (carried) std::memcpy(reply + kv::kXRIPCHeaderSize, payload.data(), carried);
        if (mode == ReplyMode::DieHoldingMutexes) {
            // Signal the reply by hand and end at once, owning both buffer mutexes.
            unsigned char* signal = pair.output.acquireOutputBuffer(kv::kXRIPCHeaderSize, 0);
            if (signal) pair.output.releaseOutputBuffer(signal);  // recursive: still owned once
            _exit(3);
        }
        pair.output.releaseOutputBuffer(reply);
        replied_.fetch_add(1);
    }
}

}  // namespace standin
