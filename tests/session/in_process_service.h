/*
 * Plays the service's end of the shared-memory protocol for tests. start() creates the buffers and
 * then starts the responders, which loop over taking a request, recording it, asking the handler
 * and writing the reply. The handler and the journal are shared with the test thread under one
 * mutex. The handler itself runs outside that lock, so responders on different channels may be in
 * it at the same time.
 */
#pragma once

// A tracking service inside the test process: the sixteen buffers, created, and one responder
// thread per service-control channel answering each request with what the test's handler
// returns. Every request is kept in a journal.

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "session/ipc_round_trip.h"
#include "session/ipc_wire.h"

namespace testsupport {

struct Request {
    int channel;
    uint32_t id;
    std::vector<unsigned char> arguments;
};

struct Reply {
    uint32_t type;
    std::vector<unsigned char> payload;
    // Announced payload size; the payload's own size when not set.
    std::optional<uint64_t> announced;
};

inline Reply statusReply(uint32_t status, const std::string& text) {
    Reply reply{kv::XRIPCReturnStatusMessage, {}, {}};
    reply.payload.resize(kv::kXRIPCStatusHeaderSize + text.size());
    // The writer takes its cursor by reference, so it gets a separate variable instead of the
    // temporary returned by data().
    unsigned char* cursor = reply.payload.data();
    kv::writeXRIPCStatusMessage(cursor, status, text);
    return reply;
}

// Appends the object's raw bytes in host order, padding included, so T must be trivially copyable.
template <class T>
void append(std::vector<unsigned char>& bytes, const T& value) {
    const auto* p = reinterpret_cast<const unsigned char*>(&value);
    bytes.insert(bytes.end(), p, p + sizeof(T));
}

class InProcessService {
  public:
    using Handler = std::function<std::optional<Reply>(const Request&)>;

    // False when a buffer could not be created.
    bool start() {
        // Service-control pairs go in first, which makes pairs_[channel] in respond() the right
        // pair for channels 0 to 3. The client-control pairs follow at 4 to 7 and get no
        // responder.
        for (int i = 0; i < 4; ++i) {
            const kv::XRIPCChannel& channel = kv::kXRIPCChannels[i];
            pairs_.push_back(std::make_unique<kv::BufferPair>(
                std::string(kv::kXRServiceControlInputPrefix) + channel.suffix,
                std::string(kv::kXRServiceControlOutputPrefix) + channel.suffix, channel.bufferSize,
                QV::SharedMemoryBuffer::Create, true));
        }
        for (int i = 0; i < 4; ++i) {
            const kv::XRIPCChannel& channel = kv::kXRIPCChannels[i];
            pairs_.push_back(std::make_unique<kv::BufferPair>(
                std::string(kv::kXRClientControlInputPrefix) + channel.suffix,
                std::string(kv::kXRClientControlOutputPrefix) + channel.suffix, channel.bufferSize,
                QV::SharedMemoryBuffer::Create, true));
        }
        // No thread starts until every buffer is ready, so after a failure the destructor has
        // nothing to join.
        for (auto& pair : pairs_)
            if (!pair->input.initialize() || !pair->output.initialize()) return false;
        for (int channel = 0; channel < 4; ++channel)
            threads_.emplace_back([this, channel] { respond(channel); });
        return true;
    }

    ~InProcessService() {
        // An idle responder notices the flag within its 10 ms poll. One waiting for the output
        // buffer may take up to 5 seconds.
        stop_ = true;
        for (auto& thread : threads_) thread.join();
    }

    void answerWith(Handler handler) {
        std::lock_guard<std::mutex> lock(mutex_);
        handler_ = std::move(handler);
    }
    std::vector<Request> journal() {
        std::lock_guard<std::mutex> lock(mutex_);
        return journal_;
    }
    void clearJournal() {
        std::lock_guard<std::mutex> lock(mutex_);
        journal_.clear();
    }

  private:
    void respond(int channel) {
        kv::BufferPair& pair = *pairs_[channel];
        while (!stop_) {
            const unsigned char* view = pair.input.acquireInputBuffer(10);
            if (!view) continue;
            const kv::XRIPCHeader header = kv::readXRIPCHeader(view);
            Request request{channel, header.id, {}};
            // A size beyond the view would read past the mapping, so such a request is journalled
            // with empty arguments.
            if (header.size <= kv::kXRIPCRequestViewSize - kv::kXRIPCHeaderSize)
                request.arguments.assign(view + kv::kXRIPCHeaderSize,
                                         view + kv::kXRIPCHeaderSize + header.size);
            pair.input.releaseInputBuffer(view);
            std::optional<Reply> reply;
            Handler handler;
            {
                // Recording comes before the reply, so a test that has received its answer finds
                // the request in the journal. Copying the handler lets answerWith() replace it
                // while a call is running.
                std::lock_guard<std::mutex> lock(mutex_);
                journal_.push_back(request);
                handler = handler_;
            }
            if (handler) reply = handler(request);
            if (!reply) continue;
            // Space follows the real payload, while the header may announce another size, so a
            // test can send a reply that lies about its length without overrunning the buffer.
            const size_t bytes = kv::kXRIPCHeaderSize + reply->payload.size();
            unsigned char* out = pair.output.acquireOutputBuffer(bytes, 5000);
            if (!out) continue;
            kv::writeXRIPCHeader(out, reply->type, reply->announced.value_or(reply->payload.size()));
            if (!reply->payload.empty())
                std::memcpy(out + kv::kXRIPCHeaderSize, reply->payload.data(), reply->payload.size());
            pair.output.releaseOutputBuffer(out);
        }
    }

    std::vector<std::unique_ptr<kv::BufferPair>> pairs_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    Handler handler_;
    std::vector<Request> journal_;
};

}  // namespace testsupport
