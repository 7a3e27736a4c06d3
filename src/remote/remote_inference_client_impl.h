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
    // Thrown by exchange when the connection dropped a second time while one request's reply was
    // awaited.
    struct ConnectionDropped {};

    std::string heartbeatMessage = "HUG";
    std::string busyMessage = "SEND";
    // Constants of the connection; tests shrink them.
    std::int32_t livenessLimit = 5;
    std::int32_t heartbeatIntervalSeconds = 3;
    std::int32_t reconnectDelaySeconds = 3;
    std::int32_t maxAttempts = -1;
    std::string endpoint;
    std::unique_ptr<zmq::socket_t> socket;
    // Largest reply frame the socket takes (ZMQ_MAXMSGSIZE), -1 for none. ZeroMQ drops the
    // connection of a larger one, which the monitor reports.
    std::int64_t maxReplyBytes = -1;
    std::unique_ptr<zmq::socket_t> monitor;
    // Drops seen while the current call's reply was awaited, over all its attempts.
    std::int32_t dropsThisRequest = 0;
    std::int32_t compression = 0;
    std::string cacheFolder;
    std::string serverSuffix;
    std::string cachePath;
    bool cacheHit = false;
    // The heartbeats' clock; tests give it one they move themselves.
    InferenceTiming* timing = &systemInferenceTiming();

    void connect();
    void disconnect();
    void closeMonitor();
    // Drains the monitor; true when it reported a dropped connection.
    bool connectionDropped();
    zmq::message_t exchange(zmq::message_t request);
    // The process-wide context every client's socket lives in (a test's in-process server too).
    static zmq::context_t& context();
};

}  // namespace kv
