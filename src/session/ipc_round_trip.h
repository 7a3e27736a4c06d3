#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "QV/SharedMemoryBuffer.h"
#include "session/ipc_wire.h"

namespace kv {

// Writes a call's arguments. With a null cursor it writes nothing and returns the argument
// size; with a cursor it writes there, advances the cursor and returns the bytes written.
using ArgumentWriter = std::function<size_t(unsigned char*& cursor)>;

// The reply of one round trip. The payload is read in place: it stays readable, and the output
// buffer stays locked against the service, until the record is destroyed.
struct XRIPCReply {
    uint32_t tid = 0xFFFFFFFF;
    const unsigned char* payload = nullptr;
    uint64_t size = 0;
    std::function<void()> release;

    XRIPCReply() = default;
    XRIPCReply(const XRIPCReply&) = delete;
    XRIPCReply& operator=(const XRIPCReply&) = delete;
    ~XRIPCReply();
};

// One channel: requests go into the input buffer, replies come from the output buffer.
struct BufferPair {
    BufferPair(const std::string& inputName, const std::string& outputName, size_t size,
               QV::SharedMemoryBuffer::InitializationMode mode, bool serviceSide);
    // Members are destroyed last first: the output buffer goes before the input buffer.
    QV::SharedMemoryBuffer input;
    QV::SharedMemoryBuffer output;
};

// The channels of a client: the four service-control pairs (VeryLow, Low, Mid, High), then the
// four client-control pairs, each buffer opened with its priority's size; and the disconnect
// flag that stops every round trip while it is set.
struct XRIPCChannels {
    XRIPCChannels();
    bool initialize();  // opens the sixteen buffers in order; false at the first that fails
    void release();
    BufferPair& serviceControl(int channelIndex) { return *pairs[channelIndex]; }

    BufferPair* pairs[8];
    std::atomic<uint8_t> shouldDisconnect{0};

    ~XRIPCChannels();
    XRIPCChannels(const XRIPCChannels&) = delete;
    XRIPCChannels& operator=(const XRIPCChannels&) = delete;
};

// One round trip; true when the reply record holds a valid reply. The caller holds the
// system-wide mutex of the channel's priority until the reply is destroyed.
bool sendRequestAndReceiveReply(std::atomic<uint8_t>& shouldDisconnect, QV::SharedMemoryBuffer& input,
                                QV::SharedMemoryBuffer& output, uint32_t functionId,
                                const ArgumentWriter& writer, XRIPCReply& reply);

// Reads a status-message payload; false when the reply does not hold what it announces.
bool readStatusMessageReply(const XRIPCReply& reply, int& status, std::string& text);

// The result of a status-message reply: the service's status, or 6 (after logging
// unreadableText) when the message cannot be read. Statuses other than 5 log their text.
int handleStatusMessageReply(const XRIPCReply& reply, const char* unreadableText);

// Round trip with no arguments on the id's channel; true only for an acknowledgement.
bool callWithoutArguments(XRIPCChannels& channels, uint32_t functionId);

}  // namespace kv
