#include "remote/remote_inference_client.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>
#include <zmq_addon.hpp>
#include <thread>
#include <atomic>

#include "../support/temporary_home.h"
#include "core/files/byte_buffer.h"
#include "../../tools/inference_server_standin/inference_server_launcher.h"
#include "remote/remote_inference_client_impl.h"
#include "sensor/serialization/serialization_buffer.h"

namespace kv {
namespace {

// A request as the multi-view depth stage sends it: one small image and its camera tensor.
TensorMap planeRequest(float fx = 20.0f, float cx = 16.0f, float cy = 12.0f) {
    cv::Mat camera(2, 4, CV_32FC4, cv::Scalar(0));
    float* c = camera.ptr<float>();
    const float pose[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    std::memcpy(c, pose, sizeof pose);
    const float k[16] = {fx, 0, cx, 0, 0, fx, cy, 0, 0, 0, 1, 0, 0.3f, 0.02f, 192.0f, 0.0f};
    std::memcpy(c + 16, k, sizeof k);
    return {{"cam0", camera}, {"image0", cv::Mat(24, 32, CV_8UC3, cv::Scalar(10, 20, 30))}};
}

std::vector<std::string> logLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<std::string> linesStartingWith(const std::string& path, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : logLines(path)) {
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
}

// Connection constants small enough for a heartbeat failure in about three seconds.
void shrink(RemoteInferenceClient& client, int maxAttempts) {
    RemoteInferenceClient::Impl& d = client.impl();
    d.livenessLimit = 1;
    d.heartbeatIntervalSeconds = 1;
    d.reconnectDelaySeconds = 0;
    d.maxAttempts = maxAttempts;
}

class InferenceClient : public ::testing::Test {
  protected:
    std::string logPath() const { return home_.path() + "/server.log"; }
    std::unique_ptr<standin::InferenceServer> startServer(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--log", logPath(), "--time-cap", "60"});
        auto server = std::make_unique<standin::InferenceServer>(arguments);
        EXPECT_TRUE(server->start());
        return server;
    }
    test::TemporaryHome home_;
};

TEST(InferenceClientAddress, SuffixAndCompressionRules) {
    const struct {
        const char* address;
        const char* endpoint;
        const char* suffix;
        std::int32_t compression;
    } cases[] = {
        {"tcp://localhost:7788", "tcp://localhost:7788", "", 0},
        {"tcp://127.0.0.1:7788", "tcp://127.0.0.1:7788", "", 0},
        {"tcp://127.0.0.2:7788", "tcp://127.0.0.2:7788", "", 2},
        {"tcp://127.0.0.2:7788/dps", "tcp://127.0.0.2:7788", "_dps", 2},
        {"tcp://localhost.example:7788", "tcp://localhost.example:7788", "", 0},  // only 15 characters count
    };
    for (const auto& k : cases) {
        RemoteInferenceClient client(k.address, 2);
        EXPECT_EQ(client.impl().endpoint, k.endpoint) << k.address;
        EXPECT_EQ(client.impl().serverSuffix, k.suffix) << k.address;
        EXPECT_EQ(client.impl().compression, k.compression) << k.address;
    }
    EXPECT_THROW(RemoteInferenceClient("", 0), zmq::error_t);
    EXPECT_THROW(RemoteInferenceClient("no-transport", 0), zmq::error_t);
}

TEST(InferenceServerStandin, ListensOnLoopbackOnly) {
    test::TemporaryHome home;
    const struct {
        const char* bind;
        bool listens;
    } cases[] = {
        {"tcp://127.0.0.3", true},
        {"tcp://0.0.0.0", false},
        {"tcp://*", false},
        {"tcp://eth0", false},
        {"tcp://127.0.0.1.example.com", false},
    };
    for (const auto& k : cases) {
        standin::InferenceServer server(
            {"--log", home.path() + "/server.log", "--time-cap", "20", "--bind", k.bind});
        EXPECT_EQ(server.start(), k.listens) << k.bind;
        if (k.listens) {
            EXPECT_EQ(server.endpoint().rfind(std::string(k.bind) + ":", 0), 0u) << server.endpoint();
        }
    }
}

TEST_F(InferenceClient, AnswersCarryThePlaneDepth) {
    auto server = startServer({"--plane", "0", "0.6", "0.8", "2", "--wrong-shapes"});
    RemoteInferenceClient client(server->endpoint(), 2);
    TensorMap reply{{"stale", cv::Mat(1, 1, CV_8UC1)}};
    std::string error;
    const Json document =
        client.call(Json::parse("{\"image_format\": \"BGR\"}", error), planeRequest(), reply);
    EXPECT_EQ(document["status"].string_value(), "ok");
    ASSERT_EQ(reply.size(), 1u);
    const cv::Mat& depth = reply.at("depth_mm");
    ASSERT_EQ(depth.type(), CV_16UC1);
    ASSERT_EQ(depth.size(), cv::Size(32, 24));
    for (int v = 0; v < 24; v += 5) {
        for (int u = 0; u < 32; u += 7) {
            const double z = 2.0 / (0.6 * (v - 12.0) / 20.0 + 0.8);
            EXPECT_EQ(depth.at<std::uint16_t>(v, u), static_cast<std::uint16_t>(std::lround(z * 1000.0)))
                << u << "," << v;
        }
    }
    // The messages of other shapes sent before the reply were passed over.
    EXPECT_EQ(linesStartingWith(logPath(), "request ").size(), 1u);
}

TEST_F(InferenceClient, SilentServerMeansReconnectingUnderANewIdentityWithTheSameRequest) {
    auto server = startServer({"--silent"});
    RemoteInferenceClient client(server->endpoint(), 0);
    shrink(client, 2);
    TensorMap reply;
    const auto started = std::chrono::steady_clock::now();
    try {
        client.call(Json(), planeRequest(), reply);
        FAIL() << "a silent server answered";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Too many connection attempts");
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GT(seconds, 3.0);  // two heartbeat failures of two passed deadlines each
    EXPECT_LT(seconds, 30.0);
    const std::vector<std::string> requests = linesStartingWith(logPath(), "request ");
    ASSERT_EQ(requests.size(), 2u);
    std::istringstream first(requests[0]), second(requests[1]);
    std::string word, firstIdentity, secondIdentity, firstBytes, secondBytes;
    first >> word >> firstIdentity >> firstBytes;
    second >> word >> secondIdentity >> secondBytes;
    EXPECT_NE(firstIdentity, secondIdentity);
    EXPECT_EQ(firstBytes, secondBytes);
    // Heartbeats went out on the deadline's rhythm before the first failure.
    EXPECT_GE(linesStartingWith(logPath(), "heartbeat ").size(), 1u);
}

TEST_F(InferenceClient, BusyNoticeStretchesThePatience) {
    auto server = startServer({"--busy-then-late", "4"});
    RemoteInferenceClient client(server->endpoint(), 0);
    shrink(client, 1);  // a heartbeat failure would end the call
    TensorMap reply;
    client.call(Json(), planeRequest(), reply);
    EXPECT_EQ(reply.at("depth_mm").at<std::uint16_t>(0, 0), 2000);
}

TEST_F(InferenceClient, IgnoredFirstRequestIsSentAgain) {
    auto server = startServer({"--ignore-first"});
    RemoteInferenceClient client(server->endpoint(), 0);
    shrink(client, 3);
    client.impl().livenessLimit = 0;  // no heartbeat answer saves a request the server dropped
    TensorMap reply;
    client.call(Json(), planeRequest(), reply);
    EXPECT_EQ(reply.at("depth_mm").at<std::uint16_t>(5, 5), 2000);
    EXPECT_EQ(linesStartingWith(logPath(), "request ").size(), 2u);
}

std::vector<std::uint8_t> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The compressed flag of the first tensor header in a payload.
int firstCompressedFlag(const std::vector<std::uint8_t>& bytes) {
    for (std::size_t at = 0; at + 8 <= bytes.size();) {
        std::uint32_t tag, length;
        std::memcpy(&tag, &bytes[at], 4);
        std::memcpy(&length, &bytes[at + 4], 4);
        if (tag == 3) return bytes[at + 8];
        at += 8 + length;
    }
    return -1;
}

TEST_F(InferenceClient, ReplyCacheAnswersRepeatedRequests) {
    // Compression needs a loopback address other than 127.0.0.1.
    auto server = startServer({"--bind", "tcp://127.0.0.2", "--compressed"});
    const std::string address = server->endpoint() + "/dps";
    for (std::int32_t compression : {2, 0}) {
        RemoteInferenceClient client(address, compression);
        client.setCacheFolder("multiview", "stage" + std::to_string(compression), home_.path() + "/cache");
        EXPECT_EQ(client.impl().cacheFolder,
                  home_.path() + "/cache/stage" + std::to_string(compression) + "/multiview_dps");
        const std::size_t before = linesStartingWith(logPath(), "request ").size();
        TensorMap first, second;
        client.call(Json(), planeRequest(), first);
        EXPECT_FALSE(client.impl().cacheHit);
        client.call(Json(), planeRequest(), second);
        EXPECT_TRUE(client.impl().cacheHit);
        EXPECT_EQ(linesStartingWith(logPath(), "request ").size(), before + 1);
        EXPECT_EQ(cv::norm(first.at("depth_mm"), second.at("depth_mm"), cv::NORM_INF), 0.0);
        const std::string name = inferenceCacheName(hashInferenceRequest(Json(), planeRequest()));
        EXPECT_EQ(client.impl().cachePath, client.impl().cacheFolder + "/" + name);
        // With compression on the file is the reply as received (PNG tensors); off, raw tensors.
        EXPECT_EQ(firstCompressedFlag(fileBytes(client.impl().cachePath)), compression != 0 ? 1 : 0);

        // A file that does not decode is a miss: the request goes out and the file is rewritten.
        std::ofstream(client.impl().cachePath, std::ios::binary | std::ios::trunc)
            << "not a payload, cut short";
        TensorMap third;
        client.call(Json(), planeRequest(), third);
        EXPECT_FALSE(client.impl().cacheHit);
        EXPECT_EQ(linesStartingWith(logPath(), "request ").size(), before + 2);
        TensorMap fromFile;
        const std::vector<std::uint8_t> rewritten = fileBytes(client.impl().cachePath);
        deserializeInferenceReply(byteBufferView(rewritten.data(), rewritten.size()), fromFile);
        EXPECT_EQ(cv::norm(fromFile.at("depth_mm"), first.at("depth_mm"), cv::NORM_INF), 0.0);
    }
    // No leftovers of the temporary files.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.path() + "/cache")) {
        EXPECT_EQ(entry.path().string().find(".tmp-"), std::string::npos) << entry.path();
    }
}

TEST_F(InferenceClient, NoCacheWithoutAFolderOrAStageName) {
    auto server = startServer({});
    RemoteInferenceClient client(server->endpoint(), 0);
    client.setCacheFolder("multiview", "", home_.path() + "/cache");
    TensorMap reply;
    client.call(Json(), planeRequest(), reply);
    client.call(Json(), planeRequest(), reply);
    EXPECT_TRUE(client.impl().cacheFolder.empty());
    EXPECT_FALSE(std::filesystem::exists(home_.path() + "/cache"));
    EXPECT_EQ(linesStartingWith(logPath(), "request ").size(), 2u);
}

TEST_F(InferenceClient, MalformedRepliesFailTheCall) {
    for (const char* fault : {"--short-data", "--bad-png"}) {
        auto server = startServer({fault});
        RemoteInferenceClient client(server->endpoint(), 0);
        client.setCacheFolder("multiview", "faulty", home_.path() + "/cache");
        TensorMap reply{{"kept", cv::Mat(1, 1, CV_8UC1)}};
        EXPECT_THROW(client.call(Json(), planeRequest(), reply), cv::Exception) << fault;
        EXPECT_EQ(reply.count("kept"), 1u) << fault;
        EXPECT_FALSE(std::filesystem::exists(client.impl().cachePath)) << fault;
    }
}

// A ZeroMQ ROUTER peer in the test that gives the i-th request the i-th of its replies (the last
// one again once they run out). It answers heartbeats unless told otherwise, and can die on the
// first request it takes, before answering it.
struct RouterBehaviour {
    std::string endpoint = "tcp://127.0.0.1:*";
    bool answersHeartbeats = true;
    bool diesOnFirstRequest = false;
};

class ScriptedRouter {
  public:
    explicit ScriptedRouter(std::vector<std::vector<std::uint8_t>> replies, RouterBehaviour behaviour = {})
        : replies_(std::move(replies)), behaviour_(behaviour), socket_(context_, zmq::socket_type::router) {
        socket_.set(zmq::sockopt::linger, 0);
        socket_.bind(behaviour_.endpoint);
        endpoint_ = socket_.get(zmq::sockopt::last_endpoint);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedRouter() {
        stop_ = true;
        thread_.join();
    }
    const std::string& endpoint() const { return endpoint_; }
    int requests() const { return requests_; }
    bool gone() const { return gone_; }

  private:
    void serve() {
        while (!stop_) {
            zmq::pollitem_t items[] = {{socket_.handle(), 0, ZMQ_POLLIN, 0}};
            zmq::poll(items, 1, std::chrono::milliseconds(50));
            if (!(items[0].revents & ZMQ_POLLIN)) continue;
            std::vector<zmq::message_t> frames;
            if (!zmq::recv_multipart(socket_, std::back_inserter(frames)) || frames.size() != 3) continue;
            std::vector<zmq::message_t> out;
            out.emplace_back(frames[0].data(), frames[0].size());
            if (frames[1].size() == 0) {
                const auto& reply = replies_[std::min<std::size_t>(requests_++, replies_.size() - 1)];
                if (behaviour_.diesOnFirstRequest) {
                    // Closing the context waits for its I/O thread to release the port, so that
                    // a new server can bind it at once.
                    socket_.close();
                    context_.close();
                    gone_ = true;
                    return;
                }
                out.emplace_back();
                out.emplace_back(reply.data(), reply.size());
            } else {
                if (!behaviour_.answersHeartbeats) continue;
                out.emplace_back(frames[1].data(), frames[1].size());
                out.emplace_back();
            }
            zmq::send_multipart(socket_, out);
        }
    }

    std::vector<std::vector<std::uint8_t>> replies_;
    RouterBehaviour behaviour_;
    zmq::context_t context_;
    zmq::socket_t socket_;
    std::string endpoint_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::atomic<bool> gone_{false};
};

std::vector<std::uint8_t> replyPayload(const TensorMap& tensors) {
    MemoryBlockBuffer buffer;
    serializeInferenceRequest(buffer, Json(), tensors, 0);
    return std::vector<std::uint8_t>(buffer.data(), buffer.data() + buffer.size());
}

bool holdsDepth(const TensorMap& reply) {
    const auto found = reply.find("depth_mm");
    return found != reply.end() && found->second.type() == CV_16UC1;
}

TEST_F(InferenceClient, OnlyRepliesThatHoldWhatTheRequestExpectsAreCached) {
    const std::vector<std::uint8_t> good =
        replyPayload({{"depth_mm", cv::Mat(24, 32, CV_16UC1, cv::Scalar(7))}});
    const std::vector<std::uint8_t> other =
        replyPayload({{"confidence", cv::Mat(2, 2, CV_32FC1, cv::Scalar(1))}});
    std::vector<std::uint8_t> trailing = good;
    trailing.insert(trailing.end(), {1, 2, 3});  // whole records, then bytes that are none
    ScriptedRouter server({other, trailing, good});
    RemoteInferenceClient client(server.endpoint(), 0);
    client.setCacheFolder("multiview", "scripted", home_.path() + "/cache");
    for (int i = 0; i < 2; ++i) {
        TensorMap reply;
        client.call(Json(), planeRequest(), reply, holdsDepth);
        EXPECT_EQ(holdsDepth(reply), i == 1);  // passed on to the caller all the same
        EXPECT_FALSE(client.impl().cacheHit) << i;
        EXPECT_FALSE(std::filesystem::exists(client.impl().cachePath)) << i;
    }
    EXPECT_EQ(server.requests(), 2);
    TensorMap reply;
    client.call(Json(), planeRequest(), reply, holdsDepth);
    ASSERT_TRUE(holdsDepth(reply));
    EXPECT_TRUE(std::filesystem::exists(client.impl().cachePath));
    client.call(Json(), planeRequest(), reply, holdsDepth);
    EXPECT_TRUE(client.impl().cacheHit);
    EXPECT_EQ(reply.at("depth_mm").at<std::uint16_t>(3, 4), 7);
    EXPECT_EQ(server.requests(), 3);
    // A kept file that lacks what this caller expects is no answer for it.
    TensorMap wanting;
    client.call(Json(), planeRequest(), wanting, [](const TensorMap& r) { return r.count("normals") == 1; });
    EXPECT_FALSE(client.impl().cacheHit);
    EXPECT_EQ(server.requests(), 4);
}

// Every client of a process shares one ZeroMQ context and its one I/O thread. A client that went
// away just before its server did once left that thread blocked on a connection event nobody
// would read, and every later client of the process waited for ever.
TEST_F(InferenceClient, ClientsAndServersThatComeAndGoLeaveTheProcessAbleToCall) {
    constexpr int kRounds = 30;
    auto calls = std::async(std::launch::async, [&] {
        for (int i = 0; i < kRounds; ++i) {
            auto server = startServer({"--plane", "0", "0", "1", "2"});
            RemoteInferenceClient client(server->endpoint(), 0);
            TensorMap reply;
            client.call(Json(), planeRequest(), reply);
            if (!holdsDepth(reply)) return i;
        }
        return kRounds;
    });
    // The rounds take a few seconds; the bound only keeps a hang from holding the run until the
    // test's own timeout.
    if (calls.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        std::fprintf(stderr, "a client got no answer within 120 s\n");
        std::abort();
    }
    EXPECT_EQ(calls.get(), kRounds);
}

TEST_F(InferenceClient, AReplyAboveTheBoundFailsTheCall) {
    constexpr std::int64_t kBound = 64 * 1024;
    const std::vector<std::uint8_t> small =
        replyPayload({{"depth_mm", cv::Mat(24, 32, CV_16UC1, cv::Scalar(9))}});
    // Just within the bound: the whole frame, payload of exactly the bound's bytes.
    std::vector<std::uint8_t> atBound =
        replyPayload({{"depth_mm", cv::Mat(100, 100, CV_16UC1, cv::Scalar(3))}});
    ASSERT_LT(atBound.size(), std::size_t(kBound));
    atBound.resize(std::size_t(kBound), 0);
    const std::vector<std::uint8_t> large(std::size_t(kBound) + 1, 0x55);
    {
        ScriptedRouter server({small, atBound});
        RemoteInferenceClient client(server.endpoint(), 0, kBound);
        TensorMap reply;
        client.call(Json(), planeRequest(), reply);
        EXPECT_EQ(reply.at("depth_mm").at<std::uint16_t>(0, 0), 9);
        client.call(Json(), planeRequest(), reply);
        EXPECT_EQ(reply.at("depth_mm").at<std::uint16_t>(99, 99), 3);
    }
    // The refused reply drops the connection for good; the heartbeats then fail, the request goes
    // out once more on a new socket, and the second refusal ends the call.
    ScriptedRouter server({large});
    RemoteInferenceClient client(server.endpoint(), 0, kBound);
    shrink(client, 3);
    TensorMap reply;
    try {
        client.call(Json(), planeRequest(), reply);
        FAIL() << "a reply above the bound was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("dropped twice"), std::string::npos) << e.what();
    }
    EXPECT_EQ(server.requests(), 2);
}

TEST_F(InferenceClient, AServerThatDiesMidRequestIsWaitedOutAndAskedAgain) {
    const std::vector<std::uint8_t> lost =
        replyPayload({{"depth_mm", cv::Mat(24, 32, CV_16UC1, cv::Scalar(1))}});
    const std::vector<std::uint8_t> answer =
        replyPayload({{"depth_mm", cv::Mat(24, 32, CV_16UC1, cv::Scalar(11))}});
    RouterBehaviour dying;
    dying.diesOnFirstRequest = true;
    ScriptedRouter first({lost}, dying);
    RemoteInferenceClient client(first.endpoint(), 0, 64 * 1024);
    shrink(client, 3);
    client.impl().livenessLimit = 2;  // room for the answer to the request sent again
    auto call = std::async(std::launch::async, [&client] {
        TensorMap reply;
        client.call(Json(), planeRequest(), reply);
        return reply;
    });
    for (int i = 0; i < 6000 && !first.gone(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(first.gone());
    // Back on the same port at once, but deaf to heartbeats: the client's liveness runs out whether
    // or not its socket has found the new server, so the request must be sent again to be answered.
    RouterBehaviour revived;
    revived.endpoint = first.endpoint();
    revived.answersHeartbeats = false;
    ScriptedRouter second({answer}, revived);
    ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const TensorMap reply = call.get();
    EXPECT_EQ(reply.at("depth_mm").at<std::uint16_t>(2, 3), 11);
    EXPECT_EQ(first.requests(), 1);
    EXPECT_EQ(second.requests(), 1);
}

// Run in a child process by the next test: a heartbeat queued for a server that has gone must not
// hold up the process's exit, when the shared context is terminated.
TEST(DISABLED_InferenceClientChild, ExitsWhileAHeartbeatIsQueued) {
    const char* endpoint = std::getenv("VANTORIX_DEAD_SERVER");
    ASSERT_NE(endpoint, nullptr);
    RemoteInferenceClient client(endpoint, 0);
    shrink(client, 1);
    TensorMap reply;
    EXPECT_THROW(client.call(Json(), planeRequest(), reply), std::runtime_error);
}

TEST_F(InferenceClient, AKilledServerDoesNotHoldUpTheExit) {
    auto server = startServer({});
    const std::string endpoint = server->endpoint();
    server->kill();
    const std::string variable = "VANTORIX_DEAD_SERVER=" + endpoint;
    std::vector<char*> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.push_back(*e);
    environment.push_back(const_cast<char*>(variable.c_str()));
    environment.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=DISABLED_InferenceClientChild.*";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, environment.data()), 0);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    pid_t done = 0;
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (done == 0) {
        ::kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the child did not exit: its context termination waited for a dead server";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kv
