/*
 * Sends a request through one shared-memory buffer and waits for its reply in a second one. A
 * round trip measures the arguments, drains old replies, writes header and arguments, then polls
 * until a reply arrives or the disconnect flag is set. The reply points straight into the shared
 * view and hands it back through its release callback, so the buffers must outlive it. The sizes
 * in the reply header are checked before the payload is exposed to the status readers.
 */
#include "session/ipc_round_trip.h"

#include "platform/named_object.h"
#include "session/debugger_print.h"

#include <chrono>
#include <cinttypes>
#include <cstring>
#include <thread>

namespace kv {

namespace {

constexpr unsigned long kRequestTimeoutMs = 100;
constexpr unsigned long kReplyTimeoutMs = 100;
// A service can leave at most two signals (the semaphore's maximum); a few more turns allow
// for one it adds while we drain, and bound the loop against one that keeps signalling.
constexpr int kMaxDrainedReplies = 4;

bool disconnecting(const std::atomic<uint8_t>& flag) {
    return flag.load() != 0;
}

// A reply signalled before our request was written answers an earlier request (one whose
// caller gave up); consuming it here keeps it from being taken as the answer to this one.
void drainStaleReplies(QV::SharedMemoryBuffer& output) {
    for (int turn = 0; turn < kMaxDrainedReplies; ++turn) {
        // The zero timeout takes only what is already signalled, so an idle channel ends the drain
        // at once.
        const unsigned char* view = output.acquireInputBuffer(0);
        if (!view) return;
        output.releaseInputBuffer(view);
    }
}

}  // namespace

XRIPCReply::~XRIPCReply() {
    // Gives the shared view back, also after a round trip that failed once the view was held.
    // Pointers taken from payload are invalid from here on.
    if (release) release();
    release = nullptr;
    payload = nullptr;
    size = 0;
}

// The service reads requests and writes replies while the client does the opposite, so serviceSide
// swaps both roles and the buffer names stay the same.
BufferPair::BufferPair(const std::string& inputName, const std::string& outputName, size_t size,
                       QV::SharedMemoryBuffer::InitializationMode mode, bool serviceSide)
    : input(mode, serviceSide ? QV::SharedMemoryBuffer::Reader : QV::SharedMemoryBuffer::Writer,
            QV::SharedMemoryBuffer::MutexAndSemaphore, inputName.c_str(), size),
      output(mode, serviceSide ? QV::SharedMemoryBuffer::Writer : QV::SharedMemoryBuffer::Reader,
             QV::SharedMemoryBuffer::MutexAndSemaphore, outputName.c_str(), size) {}

XRIPCChannels::XRIPCChannels() {
    // Service-control pairs fill slots 0 to 3 and client-control pairs 4 to 7, so channel 2 uses
    // slots 2 and 6 with the same suffix and size.
    for (int i = 0; i < 4; ++i) {
        const XRIPCChannel& channel = kXRIPCChannels[i];
        pairs[i] = new BufferPair(std::string(kXRServiceControlInputPrefix) + channel.suffix,
                                  std::string(kXRServiceControlOutputPrefix) + channel.suffix,
                                  channel.bufferSize, QV::SharedMemoryBuffer::Open, false);
        pairs[4 + i] = new BufferPair(std::string(kXRClientControlInputPrefix) + channel.suffix,
                                      std::string(kXRClientControlOutputPrefix) + channel.suffix,
                                      channel.bufferSize, QV::SharedMemoryBuffer::Open, false);
    }
}

XRIPCChannels::~XRIPCChannels() {
    for (int i = 7; i >= 0; --i) delete pairs[i];
}

bool XRIPCChannels::initialize() {
    for (BufferPair* pair : pairs) {
        // Stops at the first failure and leaves the buffers initialized so far as they are.
        if (!pair->input.initialize() || !pair->output.initialize()) {
            printToDebugger("!buf->initialize() failed");
            return false;
        }
    }
    return true;
}

void XRIPCChannels::release() {
    for (BufferPair* pair : pairs) {
        pair->input.release();
        pair->output.release();
    }
}

bool sendRequestAndReceiveReply(std::atomic<uint8_t>& shouldDisconnect, QV::SharedMemoryBuffer& input,
                                QV::SharedMemoryBuffer& output, uint32_t functionId,
                                const ArgumentWriter& writer, XRIPCReply& reply) {
    if (disconnecting(shouldDisconnect)) {
        printToDebugger("shouldDisconnect");
        return false;
    }
    // The writer runs twice: a null cursor asks only for the size, and the later call writes at
    // the cursor. Both calls must report the same number of bytes.
    unsigned char* sizing = nullptr;
    const size_t argsSize = writer ? writer(sizing) : 0;
    // Header and arguments share one request view, so larger arguments are refused before anything
    // is sent.
    if (argsSize > kXRIPCRequestViewSize - kXRIPCHeaderSize) return false;

    // Has to come before the request is written; afterwards a waiting signal could be the reply to
    // this very request and would be thrown away.
    drainStaleReplies(output);

    unsigned char* request = input.acquireOutputBuffer(kXRIPCRequestViewSize, kRequestTimeoutMs);
    if (!request) {
        printToDebugger("!call_buf");
        return false;
    }
    writeXRIPCHeader(request, functionId, argsSize);
    unsigned char* cursor = request + kXRIPCHeaderSize;
    const size_t writtenArgsSize = writer ? writer(cursor) : 0;
    // Released (and signalled) before the comparison, so the service sees even a request whose
    // writer miscounted.
    input.releaseOutputBuffer(request);
    // The service may still answer such a request. The drain at the start of the next call on this
    // pair discards that answer.
    if (argsSize != writtenArgsSize) {
        printToDebugger("argsSize != writtenArgsSize <==> %zu != %zu", argsSize, writtenArgsSize);
        return false;
    }

    const unsigned char* view = nullptr;
    // There is no overall time limit: a timed-out wait leads to another turn, and only a reply or
    // the disconnect flag ends the loop.
    for (;;) {
        if (disconnecting(shouldDisconnect)) {
            printToDebugger("!ret_buf");
            return false;
        }
        view = output.acquireInputBuffer(kReplyTimeoutMs);
        if (view) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Set as soon as the view is held, so that the failure returns below also give it back when
    // the reply is destroyed. Callers pass a fresh reply, since a release pending from an earlier
    // trip would be overwritten without being called.
    reply.release = [&output, view] { output.releaseInputBuffer(view); };
    reply.payload = nullptr;
    reply.size = 0;
    if (disconnecting(shouldDisconnect)) {
        printToDebugger("shouldDisconnect");
        return false;
    }

    const XRIPCHeader header = readXRIPCHeader(view);
    reply.tid = header.id;
    if (header.id >= kXRIPCReturnTypeCount) {
        printToDebugger("!isValid(ret.tid) on %i", static_cast<int>(header.id));
        return false;
    }
    // The limit includes the header. Subtracting the header size from the limit, once that is
    // known not to underflow, avoids adding to header.size, which could wrap for a huge value.
    // Status messages are exempt from this limit but still have to pass the page check below.
    const size_t limit = maxMessageSize(functionId);
    if (header.id != XRIPCReturnStatusMessage &&
        (limit < kXRIPCHeaderSize || header.size > limit - kXRIPCHeaderSize)) {
        printToDebugger("ret.size > maxMessageSize(%i) - sizeof(XRIPCReturnTypeId) - sizeof(size_t)",
                        static_cast<int>(functionId));
        printToDebugger("%" PRIu64 " %zu %zu %zu", header.size, limit, sizeof(uint32_t), sizeof(uint64_t));
        return false;
    }
    // The view holds whole pages; a size beyond them would send the reader past its end.
    const uint64_t extent = platform::roundUpToPage(output.size());
    if (extent < kXRIPCHeaderSize || header.size > extent - kXRIPCHeaderSize) return false;
    reply.size = header.size;
    reply.payload = view + kXRIPCHeaderSize;
    return true;
}

bool readStatusMessageReply(const XRIPCReply& reply, int& status, std::string& text) {
    if (!reply.payload || reply.size < kXRIPCStatusHeaderSize) return false;
    uint32_t code = 0;
    uint64_t length = 0;
    // The payload holds a 4-byte code, an 8-byte length and then the text. The length starts at
    // offset 4, so memcpy avoids a misaligned read.
    std::memcpy(&code, reply.payload, 4);
    std::memcpy(&length, reply.payload + 4, 8);
    status = static_cast<int>(code);
    // An empty message is valid and leaves the caller's text unchanged. When the length check
    // below fails, status has already been written, so callers go by the return value.
    if (length == 0) return true;
    if (length > reply.size - kXRIPCStatusHeaderSize) return false;
    text.assign(reinterpret_cast<const char*>(reply.payload + kXRIPCStatusHeaderSize),
                static_cast<size_t>(length));
    return true;
}

int handleStatusMessageReply(const XRIPCReply& reply, const char* unreadableText) {
    int status = -1;
    std::string text;
    if (!readStatusMessageReply(reply, status, text)) {
        printToDebugger("%s", unreadableText);
        // 6 stands in for the status when the payload cannot be read; otherwise the server's own
        // code is returned, and 5 is passed on without printing its text.
        return 6;
    }
    if (status != 5) printToDebugger("Message from the server: %s", text.c_str());
    return status;
}

bool callWithoutArguments(XRIPCChannels& channels, uint32_t functionId) {
    const int channel = channelIndexOfPriority(priorityOfFunction(functionId));
    // A function whose priority maps to no channel fails before anything is sent.
    if (channel < 0) return false;
    BufferPair& pair = channels.serviceControl(channel);
    XRIPCReply reply;
    const bool sent = sendRequestAndReceiveReply(
        channels.shouldDisconnect, pair.input, pair.output, functionId,
        [](unsigned char*&) -> size_t { return 0; }, reply);
    // Only a plain acknowledgement counts as success; a status message yields false even though
    // the round trip worked. The view is released when reply goes out of scope, after tid has been
    // read.
    return sent && reply.tid == XRIPCReturnAcknowledgement;
}

}  // namespace kv
