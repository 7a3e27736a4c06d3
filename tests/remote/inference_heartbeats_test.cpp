// The inference client's heartbeats and liveness count on a clock of the test's own, against a
// server in this process that takes its turn before each of the client's polls: every heartbeat,
// failure and reconnection is checked at its exact second, whatever the machine's load.

#include <gtest/gtest.h>

#include <zmq_addon.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "remote/remote_inference_client.h"
#include "remote/remote_inference_client_impl.h"

namespace kv {
namespace {

// Polls never wait: one that finds nothing to read moves the clock by its whole time-out.
class TestTiming final : public InferenceTiming {
  public:
    // Milliseconds of the system clock; starts on a whole second.
    std::int64_t milliseconds = 1000 * 1000;
    std::function<void()> beforePoll;
    std::vector<std::int64_t> sleeps;  // when each reconnect wait began

    std::time_t now() override { return static_cast<std::time_t>(milliseconds / 1000); }
    int poll(zmq::pollitem_t* items, std::size_t count, std::chrono::milliseconds timeout) override {
        if (beforePoll) beforePoll();
        const int ready = zmq::poll(items, count, std::chrono::milliseconds(0));
        if (ready == 0) milliseconds += timeout.count();
        return ready;
    }
    void sleepFor(std::chrono::seconds duration) override {
        sleeps.push_back(milliseconds);
        milliseconds += std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    }
};

struct Received {
    std::int64_t at;  // milliseconds since the call began
    std::string identity;
    bool heartbeat;  // otherwise a request
    std::string payload;
};

// A ROUTER socket in the client's own context, over inproc: what the client sends is readable at
// once, and what this server sends is readable by the client's next poll.
class InProcessServer {
  public:
    explicit InProcessServer(TestTiming& timing)
        : timing_(timing), socket_(RemoteInferenceClient::Impl::context(), zmq::socket_type::router) {
        static std::atomic<int> counter{0};
        endpoint_ = "inproc://heartbeats-" + std::to_string(counter++);
        socket_.bind(endpoint_);
        start_ = timing.milliseconds;
    }

    // An address whose last path element the client splits off; the endpoint is what is bound.
    std::string address() const { return endpoint_ + "/server"; }

    // Called before each poll of the client: takes everything sent and answers through the
    // handler, which may send on the socket.
    void serve(const std::function<void(const Received&)>& answer) {
        for (;;) {
            std::vector<zmq::message_t> frames;
            if (!zmq::recv_multipart(socket_, std::back_inserter(frames), zmq::recv_flags::dontwait)) return;
            ASSERT_EQ(frames.size(), 3u);
            Received r{timing_.milliseconds - start_, frames[0].to_string(), frames[1].to_string() == "HUG",
                       frames[2].to_string()};
            if (!r.heartbeat) {
                EXPECT_EQ(frames[1].size(), 0u) << "a request starts with an empty frame";
            }
            received.push_back(r);
            if (answer) answer(r);
        }
    }

    void send(const std::string& identity, const std::string& first, const std::string& second) {
        socket_.send(zmq::buffer(identity), zmq::send_flags::sndmore);
        socket_.send(zmq::buffer(first), zmq::send_flags::sndmore);
        socket_.send(zmq::buffer(second), zmq::send_flags::none);
    }

    // Seconds at which heartbeats of the identity arrived.
    std::vector<std::int64_t> heartbeatSeconds(const std::string& identity) const {
        std::vector<std::int64_t> out;
        for (const Received& r : received)
            if (r.heartbeat && r.identity == identity) out.push_back(r.at / 1000);
        return out;
    }
    std::vector<Received> requests() const {
        std::vector<Received> out;
        for (const Received& r : received)
            if (!r.heartbeat) out.push_back(r);
        return out;
    }

    zmq::socket_t& socket() { return socket_; }

    std::vector<Received> received;

  private:
    TestTiming& timing_;
    zmq::socket_t socket_;
    std::string endpoint_;
    std::int64_t start_ = 0;
};

std::vector<std::int64_t> everySixSeconds(int count, std::int64_t from = 6) {
    std::vector<std::int64_t> out;
    for (int i = 0; i < count; ++i) out.push_back(from + 6 * i);
    return out;
}

std::string replyPayload() {
    MemoryBlockBuffer buffer;
    serializeInferenceRequest(buffer, Json(Json::object{{"answer", 1}}),
                              TensorMap{{"depth_mm", cv::Mat(2, 2, CV_16U, cv::Scalar(2000))}}, 0);
    return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size());
}

const TensorMap kRequest = {{"image0", cv::Mat(4, 4, CV_8U, cv::Scalar(7))}};

struct Fixture {
    TestTiming timing;
    InProcessServer server{timing};
    RemoteInferenceClient client{server.address(), 0};

    explicit Fixture(int maxAttempts) {
        client.impl().timing = &timing;
        client.impl().maxAttempts = maxAttempts;
    }
    // The call's end, in milliseconds since it began, and its error text (empty for a reply).
    std::string call(const std::function<void(const Received&)>& answer, TensorMap& reply) {
        timing.beforePoll = [this, answer] { server.serve(answer); };
        try {
            client.call(Json(), kRequest, reply);
            return "";
        } catch (const std::runtime_error& error) {
            return error.what();
        }
    }
    std::int64_t elapsed() const { return timing.milliseconds - 1000 * 1000; }
};

// Liveness 5: heartbeats at the passed deadlines 6, 12, ... 30 s (the deadline is 3 s ahead and
// must be strictly passed, in whole seconds, after a 3 s poll), and the sixth passed deadline, at
// 36 s, fails; 3 s later a new socket sends the same request again.
TEST(InferenceHeartbeats, ASilentServerIsGivenUpAtTheSixthPassedDeadlineAndAskedAgain) {
    Fixture f(2);
    TensorMap reply;
    EXPECT_EQ(f.call(nullptr, reply), "Too many connection attempts");
    const std::vector<Received> requests = f.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].at, 0);
    EXPECT_EQ(requests[1].at, 39000);
    EXPECT_NE(requests[0].identity, requests[1].identity) << "a new socket";
    EXPECT_EQ(requests[0].payload, requests[1].payload);
    EXPECT_EQ(f.server.heartbeatSeconds(requests[0].identity), everySixSeconds(5));
    EXPECT_EQ(f.server.heartbeatSeconds(requests[1].identity), everySixSeconds(5, 39 + 6));
    EXPECT_EQ(f.timing.sleeps, (std::vector<std::int64_t>{1000 * 1000 + 36000, 1000 * 1000 + 75000}));
    EXPECT_EQ(f.elapsed(), 78000);
}

// Each answered heartbeat sets the liveness back to 5, and answers never move the deadline: the
// exchange outlives six deadlines with heartbeats still every 6 s, and ends with the reply.
TEST(InferenceHeartbeats, AnsweredHeartbeatsKeepTheExchangeAliveOnTheDeadlinesRhythm) {
    Fixture f(1);  // a heartbeat failure would end the call with an error
    const std::string reply = replyPayload();
    int heartbeats = 0;
    TensorMap tensors;
    const std::string error = f.call(
        [&](const Received& r) {
            if (!r.heartbeat) return;
            if (++heartbeats < 10)
                f.server.send(r.identity, "HUG", "");
            else
                f.server.send(r.identity, "", reply);
        },
        tensors);
    ASSERT_EQ(error, "");
    EXPECT_EQ(tensors.at("depth_mm").at<std::uint16_t>(1, 1), 2000);
    ASSERT_EQ(f.server.requests().size(), 1u);
    EXPECT_EQ(f.server.heartbeatSeconds(f.server.requests()[0].identity), everySixSeconds(10));
    EXPECT_TRUE(f.timing.sleeps.empty());
}

// "SEND" allows 150 passed deadlines; the 151st fails. A later "HUG" brings the count back to 5.
TEST(InferenceHeartbeats, ABusyNoticeAllowsThirtyTimesTheDeadlinesUntilTheNextAnswer) {
    struct Case {
        int hugAtHeartbeat;  // 0: never
        int heartbeats;
    };
    for (const Case c : {Case{0, 150}, Case{10, 15}}) {
        SCOPED_TRACE(c.hugAtHeartbeat);
        Fixture f(1);
        int heartbeats = 0;
        TensorMap tensors;
        const std::string error = f.call(
            [&](const Received& r) {
                if (!r.heartbeat)
                    f.server.send(r.identity, "SEND", "busy");
                else if (++heartbeats == c.hugAtHeartbeat)
                    f.server.send(r.identity, "HUG", "");
            },
            tensors);
        EXPECT_EQ(error, "Too many connection attempts");
        ASSERT_EQ(f.server.requests().size(), 1u);
        EXPECT_EQ(f.server.heartbeatSeconds(f.server.requests()[0].identity), everySixSeconds(c.heartbeats));
        ASSERT_EQ(f.timing.sleeps.size(), 1u);
        EXPECT_EQ(f.timing.sleeps[0] - 1000 * 1000, 6000 * (c.heartbeats + 1))
            << "at the next passed deadline";
    }
}

// Messages of another shape count for nothing: a server that only sends them is given up as a
// silent one.
TEST(InferenceHeartbeats, MessagesOfOtherShapesDoNotCountAsAnswers) {
    Fixture f(1);
    TensorMap tensors;
    const std::string error = f.call(
        [&](const Received& r) {
            f.server.send(r.identity, "HUGS", "");
            f.server.socket().send(zmq::buffer(r.identity), zmq::send_flags::sndmore);
            f.server.socket().send(zmq::buffer(std::string("HUG")), zmq::send_flags::none);
        },
        tensors);
    EXPECT_EQ(error, "Too many connection attempts");
    EXPECT_EQ(f.server.heartbeatSeconds(f.server.requests()[0].identity), everySixSeconds(5));
}

}  // namespace
}  // namespace kv
