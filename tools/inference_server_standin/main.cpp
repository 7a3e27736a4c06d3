// A stand-in inference server for the tests, the benchmarks and the demo: a ROUTER socket on
// loopback that answers heartbeats and answers every request with the depth, in millimetres, of
// one world plane seen from the request's first camera ("cam0"), so callers know the exact depth.
// It never loads a model.
//
//   inference_server_standin --log FILE [--bind tcp://127.x.y.z] [--plane nx ny nz d]
//       [--time-cap SECONDS] [--silent] [--ignore-first] [--busy-then-late SECONDS]
//       [--wrong-shapes] [--short-data] [--bad-png] [--compressed] [--echo] [--rep-echo]
//
// --echo answers every request with its own payload; --rep-echo is no inference server but a bare
// REP socket that echoes every message, the baseline the benchmarks compare the client with.
// Prints "ready <endpoint>" once bound (port chosen by the system). Stops on SIGTERM, on "quit"
// from standard input, when standard input closes, or at the time cap.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "remote/inference_payload.h"

namespace {

// Set by the signal handler and read at the top of both serving loops, so a SIGTERM ends the
// server between two passes, not in the middle of a reply.
std::atomic<bool> stopRequested{false};

void onTerminate(int) {
    stopRequested = true;
}

struct Options {
    std::string logPath;
    std::string bind = "tcp://127.0.0.1";
    // With these defaults a camera at the world origin with no rotation sees 2000 mm in every
    // pixel.
    double plane[4] = {0.0, 0.0, 1.0, 2.0};  // n . X = d in world coordinates
    double timeCapSeconds = 120.0;
    bool silent = false;
    bool ignoreFirst = false;
    // Negative means off. Zero already turns the mode on: the busy notice goes out at once and the
    // reply on a later pass of the loop.
    double busyThenLateSeconds = -1.0;
    bool wrongShapes = false;
    bool shortData = false;
    bool badPng = false;
    bool compressed = false;
    bool echo = false;
    bool repEcho = false;
};

// Socket identities are arbitrary bytes, so the log shows them as two hex digits per byte: 0x1F
// becomes "1f". Reading them as unsigned char keeps the digit index within 0..15 for bytes above
// 127.
std::string hex(const zmq::message_t& frame) {
    static const char* const digits = "0123456789abcdef";
    std::string out;
    const auto* bytes = static_cast<const unsigned char*>(frame.data());
    for (std::size_t i = 0; i < frame.size(); ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

class Log {
  public:
    // With an empty path, or a file that cannot be opened, the pointer stays null and line() does
    // nothing, so callers log without checking.
    explicit Log(const std::string& path) : file_(path.empty() ? nullptr : std::fopen(path.c_str(), "w")) {}
    ~Log() {
        if (file_) std::fclose(file_);
    }
    void line(const std::string& text) {
        if (!file_) return;
        std::fprintf(file_, "%s\n", text.c_str());
        // Flushed line by line, so that a test can read the log while the server runs and the
        // lines survive a SIGKILL.
        std::fflush(file_);
    }

  private:
    std::FILE* file_;
};

// Depth of the plane along each pixel's ray of camera 0, in the grid of width x height, with the
// camera's intrinsics scaled from the image size to that grid.
cv::Mat planeDepth(const Options& options, const cv::Mat& camera, int imageWidth, int imageHeight, int width,
                   int height) {
    // Zero stands for no depth and remains wherever the plane is not visible or the camera data
    // cannot be used.
    cv::Mat depth(height, width, CV_16UC1, cv::Scalar(0));
    // The camera is read as 32 floats: 16 for the pose and 16 that hold the intrinsics, four to a
    // row. A request without cam0 arrives here as an empty matrix and leaves before the image size
    // is used as a divisor.
    if (camera.total() * camera.channels() < 32 || camera.depth() != CV_32F || imageWidth <= 0 ||
        imageHeight <= 0) {
        return depth;
    }
    const float* c = camera.ptr<float>();
    // r and t take the camera to the world: r turns a ray into world directions and t is the
    // camera's position. Passing the inverse pose would give depths of a different view.
    const double r[9] = {c[0], c[1], c[2], c[4], c[5], c[6], c[8], c[9], c[10]};  // row-major
    const double t[3] = {c[3], c[7], c[11]};
    // For a 640 pixel wide image and a 320 wide grid sx is 0.5, so fx 500 becomes 250 and cx 320
    // becomes 160.
    const double sx = static_cast<double>(width) / imageWidth, sy = static_cast<double>(height) / imageHeight;
    const double fx = c[16] * sx, cx = c[18] * sx, fy = c[21] * sy, cy = c[22] * sy;
    const double* n = options.plane;
    // Putting the point t + z * (r * ray) into n . X = d gives z = (d - n . t) / (n . (r * ray)).
    // This numerator is the same for all pixels. As the ray's camera z is 1, the result is depth
    // along the optical axis, not distance along the ray.
    const double offset = options.plane[3] - (n[0] * t[0] + n[1] * t[1] + n[2] * t[2]);
    for (int v = 0; v < height; ++v) {
        for (int u = 0; u < width; ++u) {
            const double ray[3] = {(u - cx) / fx, (v - cy) / fy, 1.0};
            double along = 0.0;
            for (int i = 0; i < 3; ++i)
                along += n[i] * (r[i * 3] * ray[0] + r[i * 3 + 1] * ray[1] + r[i * 3 + 2] * ray[2]);
            const double z = offset / along;
            // A ray parallel to the plane divides by zero and fails isfinite; a plane behind the
            // camera gives a negative z. The upper bound keeps the rounded value within 16 bits:
            // 65535.4 mm still rounds to 65535.
            if (std::isfinite(z) && z > 0.0 && z * 1000.0 < 65535.5) {
                depth.at<std::uint16_t>(v, u) = static_cast<std::uint16_t>(std::lround(z * 1000.0));
            }
        }
    }
    return depth;
}

std::vector<std::uint8_t> replyPayload(const Options& options, const kv::Json& request,
                                       const kv::TensorMap& tensors) {
    int imageWidth = 0, imageHeight = 0;
    const auto image = tensors.find("image0");
    if (image != tensors.end()) {
        imageWidth = image->second.cols;
        imageHeight = image->second.rows;
    }
    // The reply has the size of image0 unless the request names an output_size, given as width
    // then height: [320, 240] yields 240 rows of 320 columns.
    int width = imageWidth, height = imageHeight;
    const kv::Json& outputSize = request["init_config"]["output_size"];
    if (outputSize.is_array() && outputSize.array_items().size() >= 2) {
        width = outputSize[0].int_value();
        height = outputSize[1].int_value();
    }
    const auto camera = tensors.find("cam0");
    kv::TensorMap reply;
    // Negative sizes are raised to 0, so they give an empty depth image instead of a matrix with
    // negative dimensions.
    reply["depth_mm"] = planeDepth(options, camera != tensors.end() ? camera->second : cv::Mat(), imageWidth,
                                   imageHeight, std::max(width, 0), std::max(height, 0));
    kv::MemoryBlockBuffer buffer;
    std::string error;
    serializeInferenceRequest(buffer, kv::Json::parse("{\"status\": \"ok\"}", error), reply,
                              options.compressed ? 2 : 0);
    // A copy of its own, because the fault modes below edit the bytes and a late reply keeps them
    // after the buffer is gone.
    std::vector<std::uint8_t> bytes(buffer.data(), buffer.data() + buffer.size());
    if (options.shortData) {
        bytes.resize(bytes.size() - 1);  // the data record ends past the message
    } else if (options.badPng) {
        // Claim the grey layout over raw bytes: set the compressed flag of the tensor header.
        for (std::size_t at = 0; at + 8 <= bytes.size();) {
            std::uint32_t tag, length;
            std::memcpy(&tag, &bytes[at], 4);
            std::memcpy(&length, &bytes[at + 4], 4);
            if (tag == 3) bytes[at + 8] = 1;
            at += 8 + length;
        }
    }
    return bytes;
}

// The ROUTER socket uses up the identity frame to pick the peer, so the client receives just the
// two frames after it. An empty first frame marks a reply; "HUG" and "SEND" mark a heartbeat
// answer and a busy notice. The data is copied on sending, so one identity can serve several
// messages.
void sendMessage(zmq::socket_t& socket, const zmq::message_t& identity, const std::string& first,
                 const std::vector<std::uint8_t>& second) {
    socket.send(zmq::buffer(identity.data(), identity.size()), zmq::send_flags::sndmore);
    socket.send(zmq::buffer(first), zmq::send_flags::sndmore);
    socket.send(zmq::buffer(second), zmq::send_flags::none);
}

// Only a loopback address: the server speaks plain TCP without authentication, so nothing off
// this machine may reach it.
bool isLoopbackEndpoint(const std::string& endpoint) {
    const std::string prefix = "tcp://127.";
    if (endpoint.compare(0, prefix.size(), prefix) != 0 || endpoint.size() == prefix.size()) return false;
    for (std::size_t i = prefix.size(); i < endpoint.size(); ++i) {
        const char c = endpoint[i];
        if (!(c == '.' || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Steps i onto the value, so that the outer loop does not read it as an option; null when
        // the arguments have run out. A value may begin with a minus sign, which negative plane
        // components need.
        const auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--log") {
            const char* v = next();
            if (!v) return false;
            options.logPath = v;
        } else if (a == "--bind") {
            const char* v = next();
            if (!v) return false;
            options.bind = v;
            if (!isLoopbackEndpoint(options.bind)) return false;
        } else if (a == "--plane") {
            for (double& p : options.plane) {
                const char* v = next();
                if (!v) return false;
                p = std::atof(v);
            }
        } else if (a == "--time-cap") {
            const char* v = next();
            if (!v) return false;
            options.timeCapSeconds = std::atof(v);
        } else if (a == "--busy-then-late") {
            const char* v = next();
            if (!v) return false;
            options.busyThenLateSeconds = std::atof(v);
        } else if (a == "--silent") {
            options.silent = true;
        } else if (a == "--ignore-first") {
            options.ignoreFirst = true;
        } else if (a == "--wrong-shapes") {
            options.wrongShapes = true;
        } else if (a == "--short-data") {
            options.shortData = true;
        } else if (a == "--bad-png") {
            options.badPng = true;
        } else if (a == "--compressed") {
            options.compressed = true;
        } else if (a == "--echo") {
            options.echo = true;
        } else if (a == "--rep-echo") {
            options.repEcho = true;
        } else {
            return false;
        }
    }
    return true;
}

int runRepEcho(zmq::context_t& context, const Options& options) {
    zmq::socket_t socket(context, zmq::socket_type::rep);
    // Unsent messages are dropped on close; otherwise destroying the context at exit could block
    // on a peer that has gone.
    socket.set(zmq::sockopt::linger, 0);
    socket.bind(options.bind + ":*");
    std::printf("ready %s\n", socket.get(zmq::sockopt::last_endpoint).c_str());
    // Standard output to a pipe is fully buffered, so without the flush the parent would go on
    // waiting for the ready line.
    std::fflush(stdout);
    const auto started = std::chrono::steady_clock::now();
    while (!stopRequested &&
           std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() <
               options.timeCapSeconds) {
        zmq::pollitem_t items[] = {{socket.handle(), 0, ZMQ_POLLIN, 0},
                                   {nullptr, STDIN_FILENO, ZMQ_POLLIN, 0}};
        try {
            zmq::poll(items, 2, std::chrono::milliseconds(50));
        } catch (const zmq::error_t&) {
            // A signal interrupts the poll with an exception; going back to the top tests
            // stopRequested.
            continue;
        }
        // "quit", or a closed pipe: with its parent gone a pipe reports only a hang-up, which
        // ZeroMQ passes on as an error.
        if (items[1].revents & (ZMQ_POLLIN | ZMQ_POLLERR)) break;
        if (!(items[0].revents & ZMQ_POLLIN)) continue;
        zmq::message_t message;
        // A REP socket must answer a request before it can receive the next, so the message goes
        // straight back.
        if (socket.recv(message, zmq::recv_flags::dontwait)) socket.send(message, zmq::send_flags::none);
    }
    return 0;
}

// Owns its identity and payload, since the frames of the request are destroyed at the end of the
// loop pass that received them.
struct PendingReply {
    zmq::message_t identity;
    std::vector<std::uint8_t> payload;
    std::chrono::steady_clock::time_point due;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: see the comment at the top of main.cpp\n");
        return 2;
    }
    signal(SIGTERM, onTerminate);
    // A write to a pipe whose reader has gone then fails with an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    // Opened before the ready line is printed, so a parent that has seen that line can already
    // look for the file.
    Log log(options.logPath);

    zmq::context_t context;
    if (options.repEcho) return runRepEcho(context, options);
    zmq::socket_t socket(context, zmq::socket_type::router);
    socket.set(zmq::sockopt::linger, 0);
    socket.bind(options.bind + ":*");
    std::printf("ready %s\n", socket.get(zmq::sockopt::last_endpoint).c_str());
    std::fflush(stdout);

    const auto started = std::chrono::steady_clock::now();
    // Counts decoded requests only; heartbeats, echoes and undecodable messages do not use up
    // --ignore-first.
    int requests = 0;
    std::vector<PendingReply> pending;
    // Keeps all input so far, so that "quit" is found even when it arrives in two reads, as "qu"
    // and "it".
    std::string input;
    while (!stopRequested) {
        const auto now = std::chrono::steady_clock::now();
        if (std::chrono::duration<double>(now - started).count() > options.timeCapSeconds) break;
        // Late replies are sent from the loop instead of after a sleep, so heartbeats are still
        // answered while one is due. The poll below lasts up to 50 ms, so an idle server may send
        // one that much after its time.
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->due <= now) {
                sendMessage(socket, it->identity, "", it->payload);
                log.line("reply " + hex(it->identity) + " (late)");
                it = pending.erase(it);
            } else {
                ++it;
            }
        }

        zmq::pollitem_t items[] = {{socket.handle(), 0, ZMQ_POLLIN, 0},
                                   {nullptr, STDIN_FILENO, ZMQ_POLLIN, 0}};
        try {
            zmq::poll(items, 2, std::chrono::milliseconds(50));
        } catch (const zmq::error_t&) {
            continue;  // interrupted by SIGTERM
        }
        // A closed pipe reports only a hang-up, which ZeroMQ passes on as an error; the read then
        // gives 0.
        if (items[1].revents & (ZMQ_POLLIN | ZMQ_POLLERR)) {
            char chunk[256];
            const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (n <= 0) break;
            input.append(chunk, static_cast<std::size_t>(n));
            if (input.find("quit") != std::string::npos) break;
        }
        if (!(items[0].revents & ZMQ_POLLIN)) continue;

        std::vector<zmq::message_t> frames;
        if (!zmq::recv_multipart(socket, std::back_inserter(frames), zmq::recv_flags::dontwait) ||
            frames.empty()) {
            continue;
        }
        const zmq::message_t& identity = frames[0];
        // The ROUTER puts the sender's identity in front, so the client's two frames arrive as
        // three.
        if (frames.size() == 3 && frames[1].to_string() == "HUG") {
            log.line("heartbeat " + hex(identity));
            if (!options.silent) sendMessage(socket, identity, "HUG", {});
            continue;
        }
        if (frames.size() != 3 || frames[1].size() != 0) {
            log.line("ignored " + hex(identity) + " frames " + std::to_string(frames.size()));
            continue;
        }
        // Comes before decoding, so --silent, --ignore-first and the request log have no effect on
        // echoes.
        if (options.echo) {
            // The peer's own cost stays out of the client's measurement: no decoding, no copy.
            socket.send(zmq::buffer(identity.data(), identity.size()), zmq::send_flags::sndmore);
            socket.send(zmq::message_t(), zmq::send_flags::sndmore);
            socket.send(frames[2], zmq::send_flags::none);
            continue;
        }
        kv::TensorMap tensors;
        kv::Json request;
        try {
            // The client's codec is used in reverse: the server decodes requests with the reply
            // reader and builds replies with the request writer, so both directions must keep one
            // layout.
            request = kv::deserializeInferenceReply(
                kv::byteBufferView(frames[2].data(), static_cast<std::uint64_t>(frames[2].size())), tensors);
        } catch (const cv::Exception&) {
            log.line("request " + hex(identity) + " undecodable");
            continue;
        }
        ++requests;
        std::string text = request.dump();
        // Keeps each request on a single log line.
        for (char& ch : text) {
            if (ch == '\n') ch = ' ';
        }
        log.line("request " + hex(identity) + " " + std::to_string(frames[2].size()) + " bytes json " + text);
        for (const auto& entry : tensors) {
            log.line("tensor " + entry.first + " type " + std::to_string(entry.second.type()) + " rows " +
                     std::to_string(entry.second.rows) + " cols " + std::to_string(entry.second.cols));
        }
        // Tested after logging, so the log shows that the request arrived although the client gets
        // no answer.
        if (options.silent || (options.ignoreFirst && requests == 1)) continue;
        // The malformed messages go out ahead of the proper reply, so the client has to pass over
        // all three to reach it.
        if (options.wrongShapes) {
            socket.send(zmq::buffer(identity.data(), identity.size()), zmq::send_flags::sndmore);
            socket.send(zmq::str_buffer(""), zmq::send_flags::none);  // one frame
            socket.send(zmq::buffer(identity.data(), identity.size()), zmq::send_flags::sndmore);
            socket.send(zmq::str_buffer(""), zmq::send_flags::sndmore);
            socket.send(zmq::str_buffer("x"), zmq::send_flags::sndmore);
            socket.send(zmq::str_buffer("y"), zmq::send_flags::none);  // three frames
            sendMessage(socket, identity, "FOO", {1, 2, 3});
        }
        std::vector<std::uint8_t> payload = replyPayload(options, request, tensors);
        if (options.busyThenLateSeconds >= 0.0) {
            sendMessage(socket, identity, "SEND", {});
            // The identity still belongs to this pass's frames, so the pending reply takes a copy.
            zmq::message_t copy(identity.data(), identity.size());
            pending.push_back({std::move(copy), std::move(payload),
                               std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(
                                                                      options.busyThenLateSeconds * 1000))});
            continue;
        }
        sendMessage(socket, identity, "", payload);
        log.line("reply " + hex(identity));
    }
    return 0;
}
