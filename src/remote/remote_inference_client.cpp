#include "remote/remote_inference_client.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>
#include <zmq_addon.hpp>

#include "VL/Directories.h"
#include "VL/SmartPath.h"
#include "core/files/byte_buffer.h"
#include "core/files/smart_path.h"
#include "remote/remote_inference_client_impl.h"

namespace kv {

namespace {

// One ZeroMQ context for every client of the process, made by the first connect and terminated
// when the library unloads. Clients close their sockets with linger 0 first, so termination
// never waits for a message to a vanished server.
class ProcessContext {
  public:
    ~ProcessContext() {
        if (context_) context_->close();
    }

    zmq::context_t& get() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!context_) context_ = std::make_unique<zmq::context_t>();
        return *context_;
    }

  private:
    std::mutex mutex_;
    std::unique_ptr<zmq::context_t> context_;
};

ProcessContext& processContext() {
    static ProcessContext context;
    return context;
}

void sendFrames(zmq::socket_t& socket, zmq::message_t first, zmq::message_t second) {
    // A full queue (EAGAIN) drops the message; the heartbeats notice a server that never got it.
    if (!socket.send(first, zmq::send_flags::sndmore | zmq::send_flags::dontwait)) return;
    socket.send(second, zmq::send_flags::dontwait);
}

// Written under a temporary name beside it and renamed into place, so an interrupted write never
// leaves a partial file under the cache name.
void writeCacheFile(const std::string& path, const std::uint8_t* bytes, std::uint64_t size) {
    static std::atomic<unsigned> counter{0};
    const std::string temporary =
        path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    if (!writeByteBufferToFile(temporary, byteBufferView(bytes, size)) ||
        std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
    }
}

}  // namespace

zmq::context_t& RemoteInferenceClient::Impl::context() {
    return processContext().get();
}

void RemoteInferenceClient::Impl::connect() {
    auto fresh = std::make_unique<zmq::socket_t>(context(), zmq::socket_type::dealer);
    // Set before connecting: a connection takes the bound it was made with.
    fresh->set(zmq::sockopt::maxmsgsize, maxReplyBytes);
    // ZeroMQ refuses a message above the bound by dropping the connection, silently but for the
    // socket's monitor.
    static std::atomic<unsigned> monitors{0};
    const std::string address = "inproc://kv-inference-monitor-" + std::to_string(monitors++);
    if (zmq_socket_monitor(fresh->handle(), address.c_str(), ZMQ_EVENT_DISCONNECTED) != 0)
        throw zmq::error_t();
    auto watcher = std::make_unique<zmq::socket_t>(context(), zmq::socket_type::pair);
    watcher->connect(address);
    disconnect();
    socket = std::move(fresh);
    monitor = std::move(watcher);
    socket->connect(endpoint);
}

void RemoteInferenceClient::Impl::closeMonitor() {
    if (!monitor) return;
    // The monitored socket sends its events from the context's I/O thread and blocks while no one
    // is connected to take them: the events stop before the watcher goes, or the next event (a
    // connection closed by the server, say) would hold that thread, and with it every socket of
    // the process, for good.
    if (socket) zmq_socket_monitor(socket->handle(), nullptr, 0);
    monitor->set(zmq::sockopt::linger, 0);
    monitor->close();
    monitor.reset();
}

void RemoteInferenceClient::Impl::disconnect() {
    closeMonitor();
    if (!socket) return;
    socket->set(zmq::sockopt::linger, 0);
    socket->close();
    socket.reset();
}

bool RemoteInferenceClient::Impl::connectionDropped() {
    zmq::message_t event;
    bool dropped = false;
    while (monitor->recv(event, zmq::recv_flags::dontwait)) {
        // An event is a frame of its number and value, then one of the endpoint.
        if (event.more()) continue;
        dropped = true;
    }
    return dropped;
}

zmq::message_t RemoteInferenceClient::Impl::exchange(zmq::message_t request) {
    std::time_t deadline = timing->now() + heartbeatIntervalSeconds;
    std::int32_t liveness = livenessLimit;
    // A connection that dropped before the request went out does not concern it.
    connectionDropped();
    sendFrames(*socket, zmq::message_t(), std::move(request));
    for (;;) {
        zmq::pollitem_t items[] = {{socket->handle(), 0, ZMQ_POLLIN, 0},
                                   {monitor->handle(), 0, ZMQ_POLLIN, 0}};
        timing->poll(items, 2, std::chrono::milliseconds(static_cast<long>(heartbeatIntervalSeconds) * 1000));
        // A server that dies is waited out by the heartbeats like a silent one, and the request
        // sent again. ZeroMQ reports a reply above the bound only as a dropped connection, and
        // one that came back would come back again: a second drop while the same request is
        // awaited ends the call.
        if ((items[1].revents & ZMQ_POLLIN) && connectionDropped() && ++dropsThisRequest > 1)
            throw ConnectionDropped{};
        if (items[0].revents & ZMQ_POLLIN) {
            std::vector<zmq::message_t> frames;
            if (zmq::recv_multipart(*socket, std::back_inserter(frames), zmq::recv_flags::dontwait) &&
                frames.size() == 2) {
                const zmq::message_t& first = frames[0];
                if (first.size() == 0) return std::move(frames[1]);
                const std::string word = first.to_string();
                if (word == heartbeatMessage) {
                    liveness = livenessLimit;
                } else if (word == busyMessage) {
                    liveness = livenessLimit * 30;
                }
            }
        }
        if (timing->now() > deadline) {
            if (--liveness < 0) throw HeartbeatFailure{};
            deadline = timing->now() + heartbeatIntervalSeconds;
            sendFrames(*socket, zmq::message_t(heartbeatMessage.data(), heartbeatMessage.size()),
                       zmq::message_t());
        }
    }
}

RemoteInferenceClient::RemoteInferenceClient(const std::string& serverAddress, std::int32_t compression,
                                             std::int64_t maxReplyBytes)
    : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    d.compression = compression;
    d.maxReplyBytes = maxReplyBytes < 0 ? -1 : maxReplyBytes;
    const std::size_t slash = serverAddress.rfind('/');
    if (slash != std::string::npos && slash > 6) {
        d.serverSuffix = "_" + serverAddress.substr(slash + 1);
        d.endpoint = serverAddress.substr(0, slash);
    } else {
        d.endpoint = serverAddress;
    }
    d.connect();
    if (serverAddress.size() > 15 && (serverAddress.compare(0, 15, "tcp://localhost") == 0 ||
                                      serverAddress.compare(0, 15, "tcp://127.0.0.1") == 0)) {
        d.compression = 0;
    }
}

RemoteInferenceClient::~RemoteInferenceClient() {
    try {
        impl_->disconnect();
    } catch (const zmq::error_t&) {
        // The context is already being torn down; the socket goes with it.
    }
}

void RemoteInferenceClient::setCacheFolder(const std::string& subFolderName, const std::string& stageName,
                                           const std::string& baseFolder) {
    if (subFolderName.empty() || stageName.empty() || baseFolder.empty()) return;
    Impl& d = *impl_;
    d.cacheFolder =
        VL::resolveSmartPath(joinPathComponents({baseFolder, stageName, subFolderName + d.serverSuffix}));
    VL::createDirectories(d.cacheFolder);
}

Json RemoteInferenceClient::call(const Json& request, const TensorMap& tensors, TensorMap& reply,
                                 const ReplyCheck& expected) {
    const auto usable = [&expected](const TensorMap& read) { return !expected || expected(read); };
    Impl& d = *impl_;
    d.cacheHit = false;
    d.cachePath.clear();
    d.dropsThisRequest = 0;
    if (!d.cacheFolder.empty()) {
        d.cachePath =
            joinPathComponents({d.cacheFolder, inferenceCacheName(hashInferenceRequest(request, tensors))});
        ByteBuffer cached;
        if (readFileToByteBuffer(d.cachePath, cached)) {
            // A file that does not decode whole (cut short by an interrupted write, or corrupt) is
            // no reply: ask the server and write it anew.
            try {
                TensorMap read;
                bool complete = false;
                Json document = deserializeInferenceReply(cached, read, &complete);
                if (complete && usable(read)) {
                    reply.swap(read);
                    d.cacheHit = true;
                    return document;
                }
            } catch (const cv::Exception&) {
            }
            std::remove(d.cachePath.c_str());
        }
    }

    MemoryBlockBuffer serialized;
    serializeInferenceRequest(serialized, request, tensors, d.compression);
    zmq::message_t answer;
    for (std::int32_t attempt = 0;; ++attempt) {
        if (d.maxAttempts >= 1 && attempt >= d.maxAttempts)
            throw std::runtime_error("Too many connection attempts");
        try {
            answer = d.exchange(zmq::message_t(serialized.data(), serialized.size()));
            break;
        } catch (const Impl::HeartbeatFailure&) {
            d.timing->sleepFor(std::chrono::seconds(d.reconnectDelaySeconds));
            d.disconnect();
            d.connect();
        } catch (const Impl::ConnectionDropped&) {
            throw std::runtime_error(
                "The connection to the inference server dropped twice while one reply was awaited (a "
                "reply above " +
                std::to_string(d.maxReplyBytes) + " bytes is refused)");
        } catch (const zmq::error_t& error) {
            // The context is being terminated: no later attempt can succeed.
            if (error.num() == ETERM) throw;
        }
    }

    bool complete = false;
    const Json document = deserializeInferenceReply(
        byteBufferView(answer.data(), static_cast<std::uint64_t>(answer.size())), reply, &complete);
    // A reply that is cut short or lacks what the request asked for is passed on, never kept.
    if (!d.cacheFolder.empty() && complete && usable(reply)) {
        if (d.compression != 0) {
            writeCacheFile(d.cachePath, static_cast<const std::uint8_t*>(answer.data()), answer.size());
        } else {
            MemoryBlockBuffer raw;
            serializeInferenceRequest(raw, document, reply, 0);
            writeCacheFile(d.cachePath, raw.data(), raw.size());
        }
    }
    return document;
}

}  // namespace kv
