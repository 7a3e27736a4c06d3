#pragma once

// The byte layouts and the channel table of the request/reply channel with the tracking
// service, in one place for the client and the stand-in service alike. All fields are
// little-endian and packed.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace kv {

// The code of a channel priority; NoChannel for ids that have none.
enum XRIPCPriority : uint32_t {
    XRIPCPriorityNoChannel = 1,
    XRIPCPriorityVeryLow = 2,
    XRIPCPriorityLow = 3,
    XRIPCPriorityMid = 4,
    XRIPCPriorityHigh = 5,
};

enum XRIPCFunctionId : uint32_t {
    XRIPCStart = 0,
    XRIPCStop = 1,
    XRIPCReset = 2,
    XRIPCIsRunning = 3,
    XRIPCSetTrackerPaused = 4,
    XRIPCReserved5 = 5,
    XRIPCReserved6 = 6,
    XRIPCReadLastWorldPose = 7,
    XRIPCPredictWorldPose = 8,
    XRIPCUltraLowLatencyPredictWorldPose = 9,
    XRIPCGetSparseMap = 10,
    XRIPCGetGlobalSparseLineMap = 11,
    XRIPCGetDenseMap = 12,
    XRIPCGetRoomLayout = 13,
    XRIPCReadLastVisibleFrame = 14,
    XRIPCReadLastDepthFrame = 15,
    XRIPCReadLastStereoPair = 16,
    XRIPCReadTrackingStatus = 17,
    XRIPCSetNumericalProperty = 18,
    XRIPCGetNumericalProperty = 19,
    XRIPCGetCurrentMetrics = 20,
    XRIPCSetDynamicOptions = 21,
    XRIPCGetCurrentQorvaneInternalState = 22,
    XRIPCResetPlaneDetection = 23,
};
constexpr uint32_t kXRIPCLastFunctionId = 23;

enum XRIPCReturnTypeId : uint32_t {
    XRIPCReturnStatusMessage = 0,
    XRIPCReturnAcknowledgement = 1,
    XRIPCReturnBool = 2,
    XRIPCReturnFloats = 3,
    XRIPCReturnPose = 5,
    XRIPCReturnTwoMeshes = 7,
    XRIPCReturnLineMesh = 8,
    XRIPCReturnDenseMesh = 9,
    XRIPCReturnColorFrame = 10,
    XRIPCReturnDepthFrame = 11,
};
// Reply types from here on are invalid.
constexpr uint32_t kXRIPCReturnTypeCount = 16;

// Request: u32 function id, u64 argument size, the arguments.
// Reply: u32 reply type, u64 payload size, the payload.
constexpr size_t kXRIPCHeaderSize = 12;
constexpr size_t kXRIPCRequestViewSize = 4096;
// Status-message payload: u32 status, u64 text length n, n bytes of text.
constexpr size_t kXRIPCStatusHeaderSize = 12;
constexpr size_t kXRIPCPoseSize = 512;

struct XRIPCHeader {
    uint32_t id;    // function id of a request, reply type of a reply
    uint64_t size;  // bytes that follow the header
};

inline void writeXRIPCHeader(unsigned char* at, uint32_t id, uint64_t size) {
    std::memcpy(at, &id, 4);
    std::memcpy(at + 4, &size, 8);
}

inline XRIPCHeader readXRIPCHeader(const unsigned char* at) {
    XRIPCHeader header{};
    std::memcpy(&header.id, at, 4);
    std::memcpy(&header.size, at + 4, 8);
    return header;
}

// Two-pass writer of a status-message payload: with a null cursor only the size is returned.
inline size_t writeXRIPCStatusMessage(unsigned char*& cursor, uint32_t status, const std::string& text) {
    const uint64_t length = text.size();
    if (cursor) {
        std::memcpy(cursor, &status, 4);
        std::memcpy(cursor + 4, &length, 8);
        if (length) std::memcpy(cursor + 12, text.data(), text.size());
        cursor += kXRIPCStatusHeaderSize + text.size();
    }
    return kXRIPCStatusHeaderSize + text.size();
}

// The four channels: buffer name suffix and buffer size in bytes, by priority.
struct XRIPCChannel {
    XRIPCPriority priority;
    const char* suffix;
    size_t bufferSize;
};

constexpr XRIPCChannel kXRIPCChannels[4] = {
    {XRIPCPriorityVeryLow, "VeryLow", 1024},
    {XRIPCPriorityLow, "Low", 1024},
    {XRIPCPriorityMid, "Mid", 2931712},
    {XRIPCPriorityHigh, "High", 10485760},
};

// Buffer names are a prefix followed by the channel's suffix; only the service-control pairs
// carry calls, the client-control pairs are opened and released with them.
constexpr const char* kXRServiceControlInputPrefix = "XRServiceControlInput_";
constexpr const char* kXRServiceControlOutputPrefix = "XRServiceControlOutput_";
constexpr const char* kXRClientControlInputPrefix = "XRClientControlInput_";
constexpr const char* kXRClientControlOutputPrefix = "XRClientControlOutput_";

inline XRIPCPriority priorityOfFunction(uint32_t functionId) {
    switch (functionId) {
        case XRIPCUltraLowLatencyPredictWorldPose:
            return XRIPCPriorityVeryLow;
        case XRIPCReadLastVisibleFrame:
        case XRIPCReadLastDepthFrame:
        case XRIPCReadLastStereoPair:
            return XRIPCPriorityMid;
        case XRIPCGetSparseMap:
        case XRIPCGetGlobalSparseLineMap:
        case XRIPCGetDenseMap:
        case XRIPCGetRoomLayout:
        case XRIPCReadTrackingStatus:
        case XRIPCSetDynamicOptions:
            return XRIPCPriorityHigh;
        default:
            return functionId <= kXRIPCLastFunctionId ? XRIPCPriorityLow : XRIPCPriorityNoChannel;
    }
}

// Index of a priority's channel in kXRIPCChannels; -1 for no channel.
inline int channelIndexOfPriority(uint32_t priority) {
    return priority >= XRIPCPriorityVeryLow && priority <= XRIPCPriorityHigh ? static_cast<int>(priority) - 2
                                                                             : -1;
}

// Bytes of head plus payload allowed in the reply to a function id.
inline size_t maxMessageSize(uint32_t functionId) {
    switch (functionId) {
        case XRIPCGetSparseMap:
        case XRIPCGetGlobalSparseLineMap:
        case XRIPCGetDenseMap:
            return 10485760;
        case XRIPCGetRoomLayout:
            return 32768;
        case XRIPCReadLastVisibleFrame:
        case XRIPCReadLastDepthFrame:
        case XRIPCReadLastStereoPair:
            return 2931712;
        case XRIPCGetCurrentQorvaneInternalState:
            return 4096;
        default:
            return functionId <= kXRIPCLastFunctionId ? 1024 : 0;
    }
}

}  // namespace kv
