#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/config/json.h"
#include "remote/inference_payload.h"

namespace kv {

// Sends one request (a JSON document and tensors) to a remote inference server over ZeroMQ and
// returns its reply. Watches the server with heartbeats, reconnects under a new identity and
// sends again after a silent spell, and, with a cache folder set, answers repeated requests from
// replies kept on disk under the request's CRC-64. One thread uses a client at a time.
class RemoteInferenceClient {
  public:
    struct Impl;

    // Connects (ZeroMQ connects in the background, so a server need not be listening yet).
    // "tcp://host:port/name" connects to "tcp://host:port" and keeps "_name" for the cache folder.
    // Servers on "tcp://localhost" or "tcp://127.0.0.1" get no compression. Throws zmq::error_t
    // for an address ZeroMQ cannot use.
    // maxReplyBytes bounds every message the server sends (-1: no bound); a reply above it is
    // never taken into memory: it is asked for once more after the heartbeats fail, then ends the
    // call with std::runtime_error.
    RemoteInferenceClient(const std::string& serverAddress, std::int32_t compression,
                          std::int64_t maxReplyBytes = -1);
    ~RemoteInferenceClient();
    RemoteInferenceClient(const RemoteInferenceClient&) = delete;
    RemoteInferenceClient& operator=(const RemoteInferenceClient&) = delete;

    // The reply cache: baseFolder / stageName / (subFolderName + the server's "_name"), created
    // with its parents. Nothing changes when any of the three is empty.
    void setCacheFolder(const std::string& subFolderName, const std::string& stageName,
                        const std::string& baseFolder);

    // What a caller needs of a reply: only a reply that decodes whole and passes it is cached, or
    // answered from the cache.
    using ReplyCheck = std::function<bool(const TensorMap&)>;

    // Blocks until the reply is decoded; retries after heartbeat failures without end unless an
    // attempt limit is set. Throws zmq::error_t when reconnecting fails or ZeroMQ is shutting down,
    // cv::Exception for a reply that does not decode, std::runtime_error when the connection drops
    // twice while the reply is awaited (as it does for a reply above the bound, each time it comes).
    Json call(const Json& request, const TensorMap& tensors, TensorMap& reply,
              const ReplyCheck& expected = nullptr);

    Impl& impl() { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kv
