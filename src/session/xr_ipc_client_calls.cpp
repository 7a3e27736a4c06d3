/*
 * Implements the client's calls to the tracking service, each a single request and reply over the
 * channel its function id maps to. Most calls build a ChannelCall, which locks the channel, sends
 * the arguments through a writer and keeps the reply in place while the method checks its type and
 * copies the result out. Results reach the caller's objects only after a reply of sufficient size
 * has arrived, so a failed call leaves them as they were. Arguments travel as raw bytes in a fixed
 * order that the service must share.
 */
#include "QV/XRContainers.h"
#include "platform/named_object.h"
#include "session/debugger_print.h"
#include "session/mesh_copy.h"
#include "session/xr_ipc_client_that.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace QV {

namespace {

using kv::ArgumentWriter;
using kv::XRIPCReply;

// The most floats a numerical property carries, in either direction.
constexpr int kMaxPropertyValues = 15;
// A stereo pair's second record ends this far past the size its container announces.
constexpr uint64_t kStereoPairOverreach = 16;

// For calls that send only their function id.
const ArgumentWriter kNoArguments = [](unsigned char*&) -> size_t { return 0; };
// The writers below advance one cursor, so each write is a statement of its own: joined by +,
// they could run in any order.

// One round trip on the channel of a function id, holding the channel against the watchdog
// until the reply is destroyed (members go last first: the reply before the lock).
class ChannelCall {
  public:
    // A function id without a channel leaves the call unsent and nothing locked, so the methods
    // need to test only sent(). The channel lock is not recursive: a thread that still has one
    // ChannelCall alive must not start another on the same channel.
    ChannelCall(XRIPCClient::That& that, uint32_t functionId, const ArgumentWriter& writer) {
        const int channel = kv::channelIndexOfPriority(kv::priorityOfFunction(functionId));
        if (channel < 0) return;
        lock_ = std::unique_lock<std::mutex>(that.channelLocks[channel]);
        kv::BufferPair& pair = that.channels.serviceControl(channel);
        sent_ = kv::sendRequestAndReceiveReply(that.channels.shouldDisconnect, pair.input, pair.output,
                                               functionId, writer, reply_);
        // The reply view is taken to reach to the end of the buffer's last page. With 4096-byte
        // pages, a buffer of 5000 bytes extends to 8192, and what remains after the header is the
        // limit for reads past the payload.
        const uint64_t extent = kv::platform::roundUpToPage(pair.output.size());
        viewAfterHead_ = extent > kv::kXRIPCHeaderSize ? extent - kv::kXRIPCHeaderSize : 0;
    }

    bool sent() const { return sent_; }
    uint32_t type() const { return reply_.tid; }
    const unsigned char* payload() const { return reply_.payload; }
    uint64_t size() const { return reply_.size; }
    const XRIPCReply& reply() const { return reply_; }
    // The payload's bytes and as many after them as a reader may need, within the reply view.
    uint64_t readableWithSlack(uint64_t slack) const { return std::min(reply_.size + slack, viewAfterHead_); }
    // Copies the payload's first bytes when it holds them.
    bool copy(void* destination, size_t n) const {
        if (!sent_ || reply_.size < n) return false;
        std::memcpy(destination, reply_.payload, n);
        return true;
    }

  private:
    std::unique_lock<std::mutex> lock_;
    XRIPCReply reply_;
    bool sent_ = false;
    uint64_t viewAfterHead_ = 0;
};

// A plain cast without a range check, so codes from the service pass through unchanged.
XRStatus status(int code) {
    return static_cast<XRStatus>(code);
}

// Holds the text by reference, so the string must live until the request has been sent. The
// methods below pass their own parameter and send within the same statement.
ArgumentWriter stringWriter(const std::string& text) {
    return [&text](unsigned char*& cursor) { return writeToBufferAndAdvance(text, cursor); };
}

}  // namespace

// True only when the request was sent, a bool reply came back and its byte is not zero; a failed
// call and a refusal by the service look the same to the caller. The settings go over as raw
// memory, so both sides need the same structure layout.
bool XRIPCClient::call_Start(const XRSessionSettings& settings) {
    ChannelCall call(*that_, kv::XRIPCStart, [&settings](unsigned char*& cursor) {
        return writeRawDataAndAdvance(cursor, &settings, sizeof settings);
    });
    uint8_t answer = 0;
    return call.sent() && call.type() == kv::XRIPCReturnBool && call.copy(&answer, 1) && answer != 0;
}

// Goes through kv::callWithoutArguments and not ChannelCall, so the channel lock that holds off
// the watchdog is taken by hand. The caller gets no word of whether the request got through. The
// two reset calls below work alike.
void XRIPCClient::call_Stop() {
    std::lock_guard<std::mutex> lock(that_->channelLocks[1]);
    kv::callWithoutArguments(that_->channels, kv::XRIPCStop);
}

void XRIPCClient::call_Reset() {
    std::lock_guard<std::mutex> lock(that_->channelLocks[1]);
    kv::callWithoutArguments(that_->channels, kv::XRIPCReset);
}

void XRIPCClient::call_ResetPlaneDetection() {
    std::lock_guard<std::mutex> lock(that_->channelLocks[1]);
    kv::callWithoutArguments(that_->channels, kv::XRIPCResetPlaneDetection);
}

// False covers both a service that is not running a session and a call that failed.
bool XRIPCClient::call_IsRunning() {
    ChannelCall call(*that_, kv::XRIPCIsRunning, kNoArguments);
    uint8_t answer = 0;
    return call.sent() && call.type() == kv::XRIPCReturnBool && call.copy(&answer, 1) && answer != 0;
}

// Sent as exactly one byte, 0 or 1, since the size of bool is left to the compiler.
void XRIPCClient::call_SetTrackerPaused(bool paused) {
    const uint8_t byte = paused ? 1 : 0;
    ChannelCall call(*that_, kv::XRIPCSetTrackerPaused,
                     [&byte](unsigned char*& cursor) { return writeRawDataAndAdvance(cursor, &byte, 1); });
    if (!call.sent()) kv::printToDebugger("call_SetTrackerPaused failed");
}

// Sends 12 bytes, the frame of reference and then the time. The prediction calls below use the
// opposite order, so their writers cannot be shared with this one. The pose changes only on a pose
// reply that holds all of it; a status message becomes the return value instead.
XRStatus XRIPCClient::call_ReadLastWorldPose(XRFrameOfReference frame, XRPose& pose, double time) {
    const uint32_t reference = frame;
    ChannelCall call(*that_, kv::XRIPCReadLastWorldPose, [&](unsigned char*& cursor) {
        size_t n = writeRawDataAndAdvance(cursor, &reference, 4);
        n += writeRawDataAndAdvance(cursor, &time, 8);
        return n;
    });
    if (!call.sent()) {
        kv::printToDebugger("An error happened internally.");
        return XRStatusInternalError;
    }
    if (call.type() == kv::XRIPCReturnPose)
        return call.copy(&pose, sizeof pose) ? XRStatusSuccess : XRStatusInternalError;
    if (call.type() == kv::XRIPCReturnStatusMessage)
        return status(kv::handleStatusMessageReply(call.reply(), "Unable to call_ReadLastWorldPose"));
    return XRStatusInternalError;
}

// Has no way to report failure: the pose simply keeps the value the caller put in, so it should
// hold something usable beforehand.
void XRIPCClient::call_PredictWorldPose(XRFrameOfReference frame, double time, XRPose& pose) {
    const uint32_t reference = frame;
    ChannelCall call(*that_, kv::XRIPCPredictWorldPose, [&](unsigned char*& cursor) {
        size_t n = writeRawDataAndAdvance(cursor, &time, 8);
        n += writeRawDataAndAdvance(cursor, &reference, 4);
        return n;
    });
    if (call.sent() && call.type() == kv::XRIPCReturnPose) call.copy(&pose, sizeof pose);
}

// As the call above, with the caller's last pose appended after the 12 bytes of time and frame of
// reference.
void XRIPCClient::call_UltraLowLatencyPredictWorldPose(XRFrameOfReference frame, double time, XRPose& pose,
                                                       XRPose lastPose) {
    const uint32_t reference = frame;
    ChannelCall call(*that_, kv::XRIPCUltraLowLatencyPredictWorldPose, [&](unsigned char*& cursor) {
        size_t n = writeRawDataAndAdvance(cursor, &time, 8);
        n += writeRawDataAndAdvance(cursor, &reference, 4);
        n += writeRawDataAndAdvance(cursor, &lastPose, sizeof lastPose);
        return n;
    });
    if (call.sent() && call.type() == kv::XRIPCReturnPose) call.copy(&pose, sizeof pose);
}

void XRIPCClient::call_ReadWorldPoses(XRFrameOfReference, const std::function<void(const XRPose&)>&) {}

// One reply feeds both results: the vertices of the received mesh go to points and its line end
// points to lines. If it cannot be read, neither is touched.
void XRIPCClient::call_GetSparseMap(VL::Mesh& points, VL::Mesh& lines) {
    ChannelCall call(*that_, kv::XRIPCGetSparseMap, kNoArguments);
    if (!call.sent()) {
        kv::printToDebugger("call_GetSparseMap failed");
        return;
    }
    if (call.type() != kv::XRIPCReturnLineMesh) return;
    MeshSharedMemoryContainer container;
    const unsigned char* cursor = call.payload();
    if (!readFromBufferAndAdvance(cursor, call.size(), container)) return;
    kv::copyVerticesIntoMesh(container, points);
    kv::copyLinesIntoMesh(container, lines);
}

// Takes the same type of reply as the sparse map but uses only its lines.
void XRIPCClient::call_GetGlobalSparseLineMap(VL::Mesh& lines) {
    ChannelCall call(*that_, kv::XRIPCGetGlobalSparseLineMap, kNoArguments);
    if (!call.sent()) {
        kv::printToDebugger("call_GetGlobalSparseLineMap failed");
        return;
    }
    if (call.type() != kv::XRIPCReturnLineMesh) return;
    MeshSharedMemoryContainer container;
    const unsigned char* cursor = call.payload();
    if (readFromBufferAndAdvance(cursor, call.size(), container)) kv::copyLinesIntoMesh(container, lines);
}

// The container holds its own copy of the arrays, so the mesh is built from that and not from the
// shared view.
void XRIPCClient::call_GetDenseMap(VL::Mesh& mesh) {
    ChannelCall call(*that_, kv::XRIPCGetDenseMap, kNoArguments);
    if (!call.sent()) {
        kv::printToDebugger("call_GetDenseMap failed");
        return;
    }
    if (call.type() != kv::XRIPCReturnDenseMesh) return;
    MeshSharedMemoryContainer container;
    const unsigned char* cursor = call.payload();
    if (readFromBufferAndAdvance(cursor, call.size(), container)) kv::copySurfaceIntoMesh(container, mesh);
}

// The reply holds two meshes back to back. The first read leaves the cursor at the second, and its
// size is taken off what is available: a first mesh of three vertices and three indices uses 16 +
// 36 + 12 = 64 bytes, which leaves 136 of 200. If the second cannot be read, the first has already
// been filled in.
void XRIPCClient::call_GetRoomLayout(VL::Mesh& first, VL::Mesh& second) {
    ChannelCall call(*that_, kv::XRIPCGetRoomLayout, kNoArguments);
    if (!call.sent()) {
        kv::printToDebugger("call_GetRoomLayout failed");
        return;
    }
    if (call.type() != kv::XRIPCReturnTwoMeshes) return;
    MeshSharedMemoryContainer container;
    const unsigned char* cursor = call.payload();
    const size_t firstBytes = readFromBufferAndAdvance(cursor, call.size(), container);
    if (!firstBytes || !kv::copySurfaceIntoMesh(container, first)) return;
    if (readFromBufferAndAdvance(cursor, call.size() - firstBytes, container))
        kv::copySurfaceIntoMesh(container, second);
}

// The status message is looked at before the frame type, since it carries the service's own reason
// for sending no frame. Any other type is an internal error.
XRStatus XRIPCClient::call_ReadLastVisibleFrame(VL::ColorFrame& frame, double time) {
    ChannelCall call(*that_, kv::XRIPCReadLastVisibleFrame,
                     [&time](unsigned char*& cursor) { return writeRawDataAndAdvance(cursor, &time, 8); });
    if (!call.sent()) {
        kv::printToDebugger("An error happened internally.");
        return XRStatusInternalError;
    }
    if (call.type() == kv::XRIPCReturnStatusMessage)
        return status(kv::handleStatusMessageReply(call.reply(), "Unable to handleReturn_DataNotWritten"));
    if (call.type() != kv::XRIPCReturnColorFrame) return XRStatusInternalError;
    ColorFrameContainer container;
    const unsigned char* cursor = call.payload();
    // VL::Copy, because the frame is handed to the caller and outlives the reply, which is given
    // up when this method returns. The container's matrix is not passed on.
    if (!readFromBufferAndAdvance(cursor, call.size(), container, VL::Copy)) return XRStatusInternalError;
    frame = container.frame;
    return XRStatusSuccess;
}

// Follows the same steps as the visible frame, with the depth container and its shorter head.
XRStatus XRIPCClient::call_ReadLastDepthFrame(VL::DepthFrame& frame, double time) {
    ChannelCall call(*that_, kv::XRIPCReadLastDepthFrame,
                     [&time](unsigned char*& cursor) { return writeRawDataAndAdvance(cursor, &time, 8); });
    if (!call.sent()) {
        kv::printToDebugger("An error happened internally.");
        return XRStatusInternalError;
    }
    if (call.type() == kv::XRIPCReturnStatusMessage)
        return status(kv::handleStatusMessageReply(call.reply(), "Unable to handleReturn_DataNotWritten"));
    if (call.type() != kv::XRIPCReturnDepthFrame) return XRStatusInternalError;
    DepthFrameContainer container;
    const unsigned char* cursor = call.payload();
    // Copied for the same reason as the colour frame: the reply's bytes are released on return.
    if (!readFromBufferAndAdvance(cursor, call.size(), container, VL::Copy)) return XRStatusInternalError;
    frame = container.frame;
    return XRStatusSuccess;
}

namespace {

// Both values are held by reference, so the caller's variables must live until the request is
// sent. The arguments take 12 bytes, the time first.
ArgumentWriter stereoPairArguments(const double& time, const uint32_t& requested) {
    return [&time, &requested](unsigned char*& cursor) {
        size_t n = writeRawDataAndAdvance(cursor, &time, 8);
        n += writeRawDataAndAdvance(cursor, &requested, 4);
        return n;
    };
}

// The pair of a reply of any type but the status message.
bool readStereoPairReply(const ChannelCall& call, MultiColorFrameContainer& container,
                         VL::Ownership ownership) {
    // The reader is allowed up to 16 bytes beyond the payload for the second record's end, but
    // never past the reply view. A payload of 1000 bytes gives 1016, or less where the view ends
    // sooner.
    const unsigned char* cursor = call.payload();
    return readFromBufferAndAdvance(cursor, call.readableWithSlack(kStereoPairOverreach), container,
                                    ownership) != 0;
}

}  // namespace

// Copies the pair, so the frame stays usable after the channel is released. The overload below
// avoids that copy by lending the frame to a callback.
XRStatus XRIPCClient::call_ReadLastStereoPair(VL::MultiCameraColorFrame& frame, double time,
                                              VL::RequestedImage requestedImage) {
    const uint32_t requested = static_cast<uint32_t>(requestedImage);
    ChannelCall call(*that_, kv::XRIPCReadLastStereoPair, stereoPairArguments(time, requested));
    if (!call.sent()) {
        kv::printToDebugger("An error happened internally.");
        return XRStatusInternalError;
    }
    if (call.type() == kv::XRIPCReturnStatusMessage)
        return status(kv::handleStatusMessageReply(call.reply(), "Unable to handleReturn_DataNotWritten"));
    MultiColorFrameContainer container;
    if (!readStereoPairReply(call, container, VL::Copy)) return XRStatusInternalError;
    frame = container.frame;
    return XRStatusSuccess;
}

// Tells the outcome through the callback, once on each path: with a null frame when the call
// failed or the service sent a status, otherwise with the pair. The callback runs while the
// channel is still locked, so it must not make a call on the same channel, and it must copy
// whatever it wants to keep.
void XRIPCClient::call_ReadLastStereoPair(double time, VL::RequestedImage requestedImage,
                                          const StereoPairCallback& callback, void* userData) {
    const uint32_t requested = static_cast<uint32_t>(requestedImage);
    ChannelCall call(*that_, kv::XRIPCReadLastStereoPair, stereoPairArguments(time, requested));
    if (!call.sent()) {
        kv::printToDebugger("An error happened internally.");
        if (callback) callback(XRStatusInternalError, nullptr, userData);
        return;
    }
    if (call.type() == kv::XRIPCReturnStatusMessage) {
        const XRStatus result =
            status(kv::handleStatusMessageReply(call.reply(), "Unable to handleReturn_DataNotWritten"));
        if (callback) callback(result, nullptr, userData);
        return;
    }
    // The frame refers to the reply's bytes: it lives, and the reply stays held, until the
    // callback has returned.
    MultiColorFrameContainer container;
    if (!readStereoPairReply(call, container, VL::Reference)) {
        if (callback) callback(XRStatusInternalError, nullptr, userData);
        return;
    }
    const VL::MultiCameraColorFrame frame = container.frame;
    if (callback) callback(XRStatusSuccess, &frame, userData);
}

// Sends the text with its length in front and copies the record only if the payload is large
// enough; otherwise trackingStatus keeps its old content.
void XRIPCClient::call_ReadTrackingStatus(XRTrackingStatus& trackingStatus, const std::string& text) {
    ChannelCall call(*that_, kv::XRIPCReadTrackingStatus, stringWriter(text));
    if (!call.sent()) {
        kv::printToDebugger("call_readTrackingStatus failed");
        return;
    }
    call.copy(&trackingStatus, sizeof trackingStatus);
}

// Sends the key, the count and then the floats: three values make 4 + 4 + 12 = 20 bytes. A count
// of 0 is allowed and reads nothing from values. A count outside 0 to 15 is refused with -1 before
// any channel is locked.
XRStatus XRIPCClient::call_SetNumericalProperty(XRNumericalProperty property, const float* values,
                                                int count) {
    if (count > kMaxPropertyValues || count < 0) {
        kv::printToDebugger("call_SetNumericalProperty failed: nValues must be < %d", kMaxPropertyValues + 1);
        return status(-1);
    }
    const uint32_t key = property;
    const uint32_t n = static_cast<uint32_t>(count);
    ChannelCall call(*that_, kv::XRIPCSetNumericalProperty, [&](unsigned char*& cursor) {
        size_t written = writeRawDataAndAdvance(cursor, &key, 4);
        written += writeRawDataAndAdvance(cursor, &n, 4);
        written += writeRawDataAndAdvance(cursor, values, 4 * static_cast<size_t>(n));
        return written;
    });
    if (!call.sent()) {
        kv::printToDebugger("call_SetNumericalProperty failed");
        return XRStatusInternalError;
    }
    if (call.type() == kv::XRIPCReturnStatusMessage)
        return status(kv::handleStatusMessageReply(call.reply(), "Unable to handleReturn_DataNotWritten"));
    // A reply of any type other than the status message counts as success.
    return XRStatusSuccess;
}

// The count parameter is output only and is never read as a capacity, so values must have room for
// 15 floats whatever the caller expects. A reply that is neither a status message nor floats
// reports success with values and count unchanged.
XRStatus XRIPCClient::call_GetNumericalProperty(XRNumericalProperty property, float* values, int& count) {
    const uint32_t key = property;
    ChannelCall call(*that_, kv::XRIPCGetNumericalProperty,
                     [&key](unsigned char*& cursor) { return writeRawDataAndAdvance(cursor, &key, 4); });
    if (!call.sent()) {
        kv::printToDebugger("call_GetNumericalProperty failed");
        return XRStatusInternalError;
    }
    if (call.type() == kv::XRIPCReturnStatusMessage)
        return status(kv::handleStatusMessageReply(call.reply(), "Unable to handleReturn_DataNotWritten"));
    if (call.type() != kv::XRIPCReturnFloats) return XRStatusSuccess;
    // The count takes the first 4 bytes. Refusing a shorter payload also keeps the subtraction
    // below from wrapping. A payload of 16 bytes has room for (16 - 4) / 4 = 3 floats, so an
    // announced 4 is turned down.
    uint32_t announced = 0;
    // A payload too short for the count reads as a reply of another type: nothing copied.
    if (!call.copy(&announced, 4)) return XRStatusSuccess;
    // More values than a property carries, or than the payload holds, is a reply that cannot
    // be read: nothing is copied.
    if (announced > kMaxPropertyValues || announced > (call.size() - 4) / 4) return XRStatusInternalError;
    count = static_cast<int>(announced);
    if (announced) std::memcpy(values, call.payload() + 4, 4 * static_cast<size_t>(announced));
    return XRStatusSuccess;
}

// Fills the whole record or leaves it alone; the caller is not told which.
void XRIPCClient::call_GetCurrentMetrics(PerformanceMetrics& metrics) {
    ChannelCall call(*that_, kv::XRIPCGetCurrentMetrics, kNoArguments);
    if (!call.sent()) {
        kv::printToDebugger("call_GetMetrics failed");
        return;
    }
    call.copy(&metrics, sizeof metrics);
}

// The options travel as one length-prefixed string. The service can reject them only through a
// status message; any other reply is taken as success.
XRStatus XRIPCClient::call_SetDynamicOptions(const std::string& options) {
    ChannelCall call(*that_, kv::XRIPCSetDynamicOptions, stringWriter(options));
    if (!call.sent()) {
        kv::printToDebugger("call_SetDynamicOptions failed");
        return XRStatusInternalError;
    }
    if (call.type() == kv::XRIPCReturnStatusMessage)
        return status(kv::handleStatusMessageReply(call.reply(), "Unable to handleReturn_DataNotWritten"));
    return XRStatusSuccess;
}

// Copies straight into the record behind the state object, whose layout must be the same in the
// service.
void XRIPCClient::call_GetCurrentQorvaneInternalState(QorvaneInternalState& state) {
    ChannelCall call(*that_, kv::XRIPCGetCurrentQorvaneInternalState, kNoArguments);
    if (!call.sent()) {
        kv::printToDebugger("call_GetCurrentQorvaneInternalState failed");
        return;
    }
    call.copy(state.that(), sizeof(QorvaneInternalState::That));
}

const char* XRIPCClient::call_LastError() const {
    return nullptr;
}

}  // namespace QV
