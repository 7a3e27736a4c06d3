/*
 * Tests a single request and reply over shared memory, from the header bytes up to the helpers
 * that interpret status messages. The fixture holds both ends in one process: service_ creates the
 * buffers, channels_ is the client's side, and a responder thread answers through the current
 * handler. A test usually installs a handler with answerWith(), sends with call(), then compares
 * the reply, the stored request and the debugger messages. The two counters are atomic because the
 * test thread polls them while the responder runs.
 */
#include "session/ipc_round_trip.h"

#include "session/ipc_wire.h"
#include "session_test_support.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace {

using QV::SharedMemoryBuffer;

// The announced size is independent of the payload, so a test can announce 4085 bytes and carry
// none.
std::vector<unsigned char> replyBytes(uint32_t type, uint64_t size,
                                      const std::vector<unsigned char>& payload = {}) {
    std::vector<unsigned char> bytes(kv::kXRIPCHeaderSize + payload.size());
    kv::writeXRIPCHeader(bytes.data(), type, size);
    if (!payload.empty()) std::memcpy(bytes.data() + kv::kXRIPCHeaderSize, payload.data(), payload.size());
    return bytes;
}

std::vector<unsigned char> statusBytes(uint32_t status, const std::string& text) {
    std::vector<unsigned char> payload(kv::kXRIPCStatusHeaderSize + text.size());
    unsigned char* cursor = payload.data();
    kv::writeXRIPCStatusMessage(cursor, status, text);
    return replyBytes(kv::XRIPCReturnStatusMessage, payload.size(), payload);
}

struct Request {
    uint32_t id;
    std::vector<unsigned char> arguments;
};

// An in-process service: the sixteen buffers, and a responder thread on the Low channel that
// answers each request with what the test's handler returns (nothing: no reply).
class RoundTripTest : public SessionTest {
  protected:
    using Handler = std::function<std::vector<unsigned char>(const Request&)>;

    void SetUp() override {
        SessionTest::SetUp();
        for (int i = 0; i < 4; ++i) {
            const kv::XRIPCChannel& channel = kv::kXRIPCChannels[i];
            for (const char* in : {kv::kXRServiceControlInputPrefix, kv::kXRClientControlInputPrefix}) {
                // Compares addresses, not text, which works because the loop variable was copied
                // from these same constants.
                const char* out = in == kv::kXRServiceControlInputPrefix ? kv::kXRServiceControlOutputPrefix
                                                                         : kv::kXRClientControlOutputPrefix;
                // Each channel adds two pairs, so its service-control pair sits at twice the
                // channel index: channel 1 is service_[2], the one respond() reads and call()
                // writes to.
                service_.push_back(std::make_unique<kv::BufferPair>(
                    std::string(in) + channel.suffix, std::string(out) + channel.suffix, channel.bufferSize,
                    SharedMemoryBuffer::Create, true));
                ASSERT_TRUE(service_.back()->input.initialize());
                ASSERT_TRUE(service_.back()->output.initialize());
            }
        }
        // The client side comes up only once all the buffers have been created.
        ASSERT_TRUE(channels_.initialize());
        responder_ = std::thread([this] { respond(); });
    }
    void TearDown() override {
        // The responder uses the buffers, the handler and the counters, so it must end before any
        // of them is destroyed. It sees the flag after at most one 10 ms poll when idle.
        stop_ = true;
        responder_.join();
        SessionTest::TearDown();
    }

    void respond() {
        kv::BufferPair& low = *service_[2];  // pairs go service then client control, per channel
        while (!stop_) {
            const unsigned char* view = low.input.acquireInputBuffer(10);
            if (!view) continue;
            const kv::XRIPCHeader header = kv::readXRIPCHeader(view);
            Request request{header.id, {}};
            // The view holds 4096 bytes with a 12-byte header, leaving 4084 for arguments. A
            // larger announced size leaves the arguments empty instead of reading past the view.
            if (header.size <= 4096 - 12) request.arguments.assign(view + 12, view + 12 + header.size);
            low.input.releaseInputBuffer(view);
            // Counted before the handler is asked, so a request that gets no reply still counts.
            requests_.fetch_add(1);
            std::vector<unsigned char> reply;
            {
                // The handler runs under the lock. It must not call answerWith() or lastRequest(),
                // which would deadlock, and both block while a slow handler is busy.
                std::lock_guard<std::mutex> lock(handlerMutex_);
                lastRequest_ = request;
                if (handler_) reply = handler_(request);
            }
            if (reply.empty()) continue;
            // The client keeps this buffer locked while it holds an accepted reply, so a test must
            // drop one reply before it can receive the next.
            unsigned char* out = low.output.acquireOutputBuffer(reply.size(), 1000);
            ASSERT_NE(out, nullptr);
            std::memcpy(out, reply.data(), reply.size());
            low.output.releaseOutputBuffer(out);
            // Counted after the release, so a count of 1 means that the reply has been signalled.
            replies_.fetch_add(1);
        }
    }

    void answerWith(Handler handler) {
        std::lock_guard<std::mutex> lock(handlerMutex_);
        handler_ = std::move(handler);
    }
    Request lastRequest() {
        std::lock_guard<std::mutex> lock(handlerMutex_);
        return lastRequest_;
    }

    // Uses the Low channel whatever the id, since that is the one with a responder.
    bool call(uint32_t id, kv::XRIPCReply& reply, const kv::ArgumentWriter& writer = nullptr) {
        kv::BufferPair& low = channels_.serviceControl(1);
        return kv::sendRequestAndReceiveReply(channels_.shouldDisconnect, low.input, low.output, id, writer,
                                              reply);
    }

    // A writer is called with a null cursor to ask for the size, then with a real one to write.
    // Different values for count and written imitate a writer that breaks its promise.
    static kv::ArgumentWriter bytesWriter(size_t count, size_t written) {
        return [count, written](unsigned char*& cursor) -> size_t {
            if (!cursor) return count;
            std::memset(cursor, 0xAB, written);
            cursor += written;
            return written;
        };
    }

    std::vector<std::unique_ptr<kv::BufferPair>> service_;
    kv::XRIPCChannels channels_;
    std::atomic<int> requests_{0};
    std::atomic<int> replies_{0};

  private:
    std::thread responder_;
    std::atomic<bool> stop_{false};
    std::mutex handlerMutex_;
    Handler handler_;
    Request lastRequest_{};
};

TEST(XRIPCWire, LayoutsAndTablesArePinned) {
    unsigned char header[12];
    kv::writeXRIPCHeader(header, 7, 0x0102030405060708ull);
    // A 4-byte id followed by an 8-byte size, both with the lowest byte first and no padding
    // between them.
    const unsigned char expected[12] = {7, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(std::memcmp(header, expected, 12), 0);
    EXPECT_EQ(kv::readXRIPCHeader(expected).id, 7u);
    EXPECT_EQ(kv::readXRIPCHeader(expected).size, 0x0102030405060708ull);

    unsigned char status[14];
    unsigned char* cursor = nullptr;
    // A null cursor only measures: 4 bytes of status, 8 of text length and 2 of text make 14. No
    // terminator is stored.
    EXPECT_EQ(kv::writeXRIPCStatusMessage(cursor, 2, "hi"), 14u);
    cursor = status;
    kv::writeXRIPCStatusMessage(cursor, 2, "hi");
    const unsigned char expectedStatus[14] = {2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 'h', 'i'};
    EXPECT_EQ(std::memcmp(status, expectedStatus, 14), 0);
    EXPECT_EQ(cursor, status + 14);

    // id: priority, maximum reply size
    const struct {
        uint32_t id, priority;
        // Ids 24 and 0xFFFFFFFF show what an unknown function gets: priority 1, which has no
        // channel, and a maximum of 0.
        size_t max;
    } table[] = {{0, 3, 1024},   {7, 3, 1024},     {9, 2, 1024},     {10, 5, 10485760}, {12, 5, 10485760},
                 {13, 5, 32768}, {14, 4, 2931712}, {16, 4, 2931712}, {17, 5, 1024},     {21, 5, 1024},
                 {22, 3, 4096},  {23, 3, 1024},    {24, 1, 0},       {0xFFFFFFFF, 1, 0}};
    for (const auto& row : table) {
        EXPECT_EQ(kv::priorityOfFunction(row.id), row.priority) << row.id;
        EXPECT_EQ(kv::maxMessageSize(row.id), row.max) << row.id;
    }
    EXPECT_EQ(kv::channelIndexOfPriority(1), -1);
    EXPECT_EQ(kv::channelIndexOfPriority(5), 3);
}

TEST_F(RoundTripTest, DeliversTheRequestAndHoldsTheReplyUntilDestroyed) {
    answerWith([](const Request& r) {
        std::vector<unsigned char> pose(512, 0);
        // Echoes the arguments at the start of the pose, so byte 11 of the reply proves that the
        // last of the 12 argument bytes made the trip both ways.
        std::memcpy(pose.data(), r.arguments.data(), std::min<size_t>(r.arguments.size(), 512));
        return replyBytes(kv::XRIPCReturnPose, 512, pose);
    });
    auto reply = std::make_unique<kv::XRIPCReply>();
    ASSERT_TRUE(call(kv::XRIPCReadLastWorldPose, *reply, bytesWriter(12, 12)));
    EXPECT_EQ(reply->tid, kv::XRIPCReturnPose);
    EXPECT_EQ(reply->size, 512u);
    ASSERT_NE(reply->payload, nullptr);
    EXPECT_EQ(reply->payload[11], 0xAB);
    EXPECT_EQ(lastRequest().id, kv::XRIPCReadLastWorldPose);
    EXPECT_EQ(lastRequest().arguments, std::vector<unsigned char>(12, 0xAB));

    // Tries from a thread of its own, as a service would, so that the lock held by the test thread
    // counts against it. The 20 ms limit turns a held lock into a null view.
    auto serviceCanWrite = [this] {
        bool taken = false;
        std::thread([&] {
            unsigned char* view = service_[2]->output.acquireOutputBuffer(16, 20);
            taken = view != nullptr;
            if (view) {
                service_[2]->output.releaseInputBuffer(view);  // unmap and unlock, no signal
            }
        }).join();
        return taken;
    };
    EXPECT_FALSE(serviceCanWrite()) << "the output buffer stays locked while the reply is read in place";
    // Destroying the reply is what unlocks the buffer, so its payload pointer must not be used
    // after this.
    reply.reset();
    EXPECT_TRUE(serviceCanWrite());
    EXPECT_TRUE(debuggerLines().empty());
}

TEST_F(RoundTripTest, RequestSizeIsLimitedToOneView) {
    answerWith([](const Request&) { return replyBytes(kv::XRIPCReturnAcknowledgement, 0); });
    {
        kv::XRIPCReply reply;
        // 12 + 4084 fills the 4096-byte view exactly; one byte more is refused below. The
        // enclosing scope drops this reply before the next call.
        EXPECT_TRUE(call(kv::XRIPCReadLastWorldPose, reply, bytesWriter(4084, 4084)));
        EXPECT_EQ(lastRequest().arguments.size(), 4084u);
    }
    const int before = requests_.load();
    kv::XRIPCReply reply;
    EXPECT_FALSE(call(kv::XRIPCReadLastWorldPose, reply, bytesWriter(4085, 4085)));
    // Gives the responder, which polls every 10 ms, time to pick up a request that should not be
    // there.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(requests_.load(), before) << "nothing is written";
    EXPECT_TRUE(debuggerLines().empty());
}

TEST_F(RoundTripTest, AMiscountingWriterFailsAfterTheRequestWent) {
    answerWith([](const Request&) { return std::vector<unsigned char>(); });
    kv::XRIPCReply reply;
    // Promises 4 bytes and writes 3. The mismatch shows only after writing, so call() fails
    // although the request has gone out.
    EXPECT_FALSE(call(kv::XRIPCReadLastWorldPose, reply, bytesWriter(4, 3)));
    EXPECT_EQ(debuggerMessages(), std::vector<std::string>{"argsSize != writtenArgsSize <==> 4 != 3"});
    // call() fails without waiting for the service, so the count may lag behind it. The deadline
    // keeps a lost request from hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (requests_.load() < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(requests_.load(), 1) << "the service got the request all the same";
}

TEST_F(RoundTripTest, DisconnectStopsBeforeAnythingIsWritten) {
    channels_.shouldDisconnect = 1;
    kv::XRIPCReply reply;
    EXPECT_FALSE(call(kv::XRIPCStop, reply));
    EXPECT_EQ(debuggerMessages(), std::vector<std::string>{"shouldDisconnect"});
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(requests_.load(), 0);
}

TEST_F(RoundTripTest, ARequestBufferHeldTooLongFailsAfterOneTry) {
    std::promise<void> holding, done;
    std::thread holder([&] {
        unsigned char* view = service_[2]->input.acquireOutputBuffer(16, 1000);
        // Signalled once the lock is taken, so the timing below starts with the buffer already
        // held.
        holding.set_value();
        done.get_future().wait();
        service_[2]->input.releaseInputBuffer(view);  // unmap and unlock, no signal
    });
    holding.get_future().wait();
    const auto start = std::chrono::steady_clock::now();
    kv::XRIPCReply reply;
    EXPECT_FALSE(call(kv::XRIPCStop, reply));
    // The call waits for the buffer before giving up, and the single message recorded below shows
    // that it does not try again.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(95));
    // The holder waits for this before releasing the buffer, so joining first would never return.
    done.set_value();
    holder.join();
    EXPECT_EQ(debuggerMessages(), std::vector<std::string>{"!call_buf"});
}

TEST_F(RoundTripTest, AServiceThatNeverRepliesKeepsPollingUntilDisconnect) {
    answerWith([](const Request&) { return std::vector<unsigned char>(); });
    std::thread watchdog([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        channels_.shouldDisconnect = 1;
    });
    const auto start = std::chrono::steady_clock::now();
    kv::XRIPCReply reply;
    EXPECT_FALSE(call(kv::XRIPCStop, reply));
    // No timeout of its own may end the call before the watchdog acts at 250 ms. The 10 ms of
    // slack covers the watchdog starting before the clock is read.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(240));
    watchdog.join();
    EXPECT_EQ(debuggerMessages(), std::vector<std::string>{"!ret_buf"});
}

TEST_F(RoundTripTest, RepliesAreCheckedForTypeAndSize) {
    struct Case {
        const char* what;
        std::vector<unsigned char> reply;
        bool accepted;
        std::vector<std::string> printed;
    };
    // The maximum for a pose reply is 1024 including the header, so 1024 - 4 - 8 = 1012 bytes pass
    // and 1013 do not. A status message is exempt from that maximum and bounded by the view
    // instead: 2000 passes, 4085 exceeds 4084. The last two cases only announce their size, and
    // fail without printing.
    const Case cases[] = {
        {"type 16", replyBytes(16, 0), false, {"!isValid(ret.tid) on 16"}},
        {"type with the top bit set", replyBytes(0xFFFFFFFF, 0), false, {"!isValid(ret.tid) on -1"}},
        {"pose of 1012", replyBytes(kv::XRIPCReturnPose, 1012, std::vector<unsigned char>(1012)), true, {}},
        {"pose of 1013",
         replyBytes(kv::XRIPCReturnPose, 1013, std::vector<unsigned char>(1013)),
         false,
         {"ret.size > maxMessageSize(7) - sizeof(XRIPCReturnTypeId) - sizeof(size_t)", "1013 1024 4 8"}},
        {"status of 2000, beyond the id's maximum",
         replyBytes(0, 2000, std::vector<unsigned char>(2000)),
         true,
         {}},
        {"status beyond the view", replyBytes(0, 4085), false, {}},
        {"huge size", replyBytes(0, ~0ull), false, {}},
    };
    for (const Case& c : cases) {
        // Messages pile up across calls, so each case starts from an empty record.
        clearRecords();
        answerWith([&c](const Request&) { return c.reply; });
        // Lives for one iteration, so the output buffer is unlocked before the responder needs it
        // for the next case.
        kv::XRIPCReply reply;
        EXPECT_EQ(call(kv::XRIPCReadLastWorldPose, reply, bytesWriter(12, 12)), c.accepted) << c.what;
        EXPECT_EQ(debuggerMessages(), c.printed) << c.what;
        if (!c.accepted) {
            EXPECT_EQ(reply.payload, nullptr) << c.what;
        }
    }
}

TEST_F(RoundTripTest, StatusMessagesAreReadWithinTheirReply) {
    struct Case {
        const char* what;
        std::vector<unsigned char> reply;
        bool readable;
        int status;
        std::string text;
    };
    // Builds a status message whose stated text length need not match the bytes that follow its
    // 12-byte head.
    auto lying = [](uint64_t length, size_t carried) {
        std::vector<unsigned char> payload(12 + carried, 'z');
        const uint32_t status = 2;
        std::memcpy(payload.data(), &status, 4);
        std::memcpy(payload.data() + 4, &length, 8);
        return replyBytes(0, payload.size(), payload);
    };
    // The wrapping length is 2^64 - 4. Adding the 12-byte head gives 8 in 64 bits, which would
    // seem to fit the 17 bytes carried, so the length has to be checked without that sum. An empty
    // text is readable but leaves the caller's string alone.
    const Case cases[] = {
        {"text", statusBytes(2, "hello"), true, 2, "hello"},
        {"no text keeps the caller's", statusBytes(5, ""), true, 5, "untouched"},
        {"text longer than the reply", lying(6, 5), false, -1, "untouched"},
        {"length that wraps around", lying(~0ull - 3, 5), false, -1, "untouched"},
        {"shorter than its own head", replyBytes(0, 8, std::vector<unsigned char>(8)), false, -1,
         "untouched"},
    };
    for (const Case& c : cases) {
        answerWith([&c](const Request&) { return c.reply; });
        kv::XRIPCReply reply;
        // The round trip succeeds even for malformed messages, because it checks only type and
        // size. The contents are judged by readStatusMessageReply().
        ASSERT_TRUE(call(kv::XRIPCReadLastWorldPose, reply, bytesWriter(12, 12))) << c.what;
        int status = -1;
        std::string text = "untouched";
        EXPECT_EQ(kv::readStatusMessageReply(reply, status, text), c.readable) << c.what;
        // After a failed read only the text is required to be unchanged; nothing is demanded of
        // the status.
        if (c.readable) {
            EXPECT_EQ(status, c.status) << c.what;
        }
        EXPECT_EQ(text, c.text) << c.what;
    }
}

TEST_F(RoundTripTest, StatusRepliesPassTheServiceStatusOn) {
    // Status 5 is passed on silently, while 2 also prints the service's text. Four bytes cannot
    // hold the 12-byte head, so the third case yields 6 and prints the caller's message.
    const struct {
        std::vector<unsigned char> reply;
        int result;
        std::vector<std::string> printed;
    } cases[] = {
        {statusBytes(5, "quiet"), 5, {}},
        {statusBytes(2, "not running"), 2, {"Message from the server: not running"}},
        {replyBytes(0, 4, std::vector<unsigned char>(4)), 6, {"Unable to handleReturn_DataNotWritten"}},
    };
    for (const auto& c : cases) {
        clearRecords();
        answerWith([&c](const Request&) { return c.reply; });
        kv::XRIPCReply reply;
        ASSERT_TRUE(call(kv::XRIPCReadLastWorldPose, reply, bytesWriter(12, 12)));
        EXPECT_EQ(kv::handleStatusMessageReply(reply, "Unable to handleReturn_DataNotWritten"), c.result);
        EXPECT_EQ(debuggerMessages(), c.printed);
    }
}

TEST_F(RoundTripTest, CallWithoutArgumentsWantsAnAcknowledgement) {
    answerWith([](const Request& r) {
        // The reset is answered with status 0 and no text, and even that does not count as an
        // acknowledgement.
        return r.id == kv::XRIPCStop ? replyBytes(kv::XRIPCReturnAcknowledgement, 0) : statusBytes(0, "");
    });
    EXPECT_TRUE(kv::callWithoutArguments(channels_, kv::XRIPCStop));
    EXPECT_TRUE(lastRequest().arguments.empty());
    EXPECT_FALSE(kv::callWithoutArguments(channels_, kv::XRIPCReset))
        << "a status message is no acknowledgement";
    const int before = requests_.load();
    // Id 24 has priority 1, whose channel index is -1, so the call has to fail before it touches a
    // buffer.
    EXPECT_FALSE(kv::callWithoutArguments(channels_, 24));
    EXPECT_EQ(requests_.load(), before) << "an id without channel makes no round trip";
}

TEST_F(RoundTripTest, ALateReplyIsNotTakenForTheNextRequest) {
    // Atomic, because the responder reads it while the test thread changes it. Changing the delay
    // this way also avoids installing a new handler.
    std::atomic<int> delayMs{400};
    answerWith([&](const Request& r) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
        // Fills the pose with the request's tag, which shows which request a reply belongs to.
        return replyBytes(kv::XRIPCReturnPose, 512, std::vector<unsigned char>(512, r.arguments.at(0)));
    });
    auto writerOf = [](unsigned char tag) {
        return kv::ArgumentWriter([tag](unsigned char*& cursor) -> size_t {
            if (cursor) *cursor++ = tag;
            return 1;
        });
    };
    // Gives up after 100 ms while the handler sleeps for 400, so the first reply arrives with
    // nobody waiting for it.
    std::thread giveUp([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        channels_.shouldDisconnect = 1;
    });
    {
        kv::XRIPCReply reply;
        EXPECT_FALSE(call(kv::XRIPCReadLastWorldPose, reply, writerOf(1)));
    }
    giveUp.join();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The second request must not go out before the stale reply is signalled, or the test would
    // pass without meeting the situation it is about.
    while (replies_.load() < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(replies_.load(), 1) << "the first reply is signalled by now";
    // Cleared only after giveUp has been joined, as that thread could otherwise set it again and
    // stop the second call.
    channels_.shouldDisconnect = 0;
    delayMs = 0;
    kv::XRIPCReply reply;
    ASSERT_TRUE(call(kv::XRIPCReadLastWorldPose, reply, writerOf(2)));
    // The stale pose is filled with 1, so reading 2 shows that the old signal was discarded before
    // the new answer was awaited.
    EXPECT_EQ(reply.payload[0], 2) << "the answer to the first request was taken for the second";
}

}  // namespace
