#pragma once

#include <zmq.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "remote/inference_timing.h"
#include "remote/remote_inference_client.h"

namespace kv {

struct RemoteInferenceClient::Impl {
    // Thrown by exchange when the server stayed silent too long; caught only by call.
    struct HeartbeatFailure {};

    std::string heartbeatMessage = "HUG";
    std::string busyMessage = "SEND";
    // Constants of the connection; tests shrink them.
    std::int32_t livenessLimit = 5;
    std::int32_t heartbeatIntervalSeconds = 3;
    std::int32_t reconnectDelaySeconds = 3;
    std::int32_t maxAttempts = -1;
    std::string endpoint;
    std::unique_ptr<zmq::socket_t> socket;
    std::int32_t compression = 0;
    std::string cacheFolder;
    std::string serverSuffix;
    std::string cachePath;
    bool cacheHit = false;
    // The heartbeats' clock; tests give it one they move themselves.
    InferenceTiming* timing = &systemInferenceTiming();

    void connect();
    void disconnect();
    zmq::message_t exchange(zmq::message_t request);
    // The process-wide context every client's socket lives in (a test's in-process server too).
    static zmq::context_t& context();
};

}  // namespace kv
