// Round trips with the stand-in tracking service running as a separate process.

#include "session/ipc_round_trip.h"
#include "session/ipc_wire.h"
#include "session/system_wide_objects.h"
#include "session_test_support.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Runs the client side of the channels in this process against a service in another one. Tests
// switch the service's behaviour and read its counters with text commands.
class StandInRoundTripTest : public SessionTest {
  protected:
    void SetUp() override {
        // The base goes first because it sets the name space that both sides' objects live in. The
        // service starts before the channels are initialised, since the client can't open them
        // without it.
        SessionTest::SetUp();
        ASSERT_TRUE(standIn_.start());
        ASSERT_TRUE(channels_.initialize());
    }
    void TearDown() override {
        // The timer thread writes to channels_, so it is joined before the channels are released.
        // The base comes last because it removes the objects that the service and the channels
        // use.
        joinDisconnect();
        channels_.release();
        standIn_.stop();
        SessionTest::TearDown();
    }

    // One call as the session makes it: the channel's machine-wide mutex held throughout.
    bool call(uint32_t id, kv::XRIPCReply& reply, const kv::ArgumentWriter& writer) {
        // The id alone decides the route: its priority selects both the mutex and the buffer pair,
        // so the two always match.
        const uint32_t priority = kv::priorityOfFunction(id);
        QV::SystemWideMutexScopedLock lock(kv::systemWideMutexForPriority(priority));
        kv::BufferPair& pair = channels_.serviceControl(kv::channelIndexOfPriority(priority));
        return kv::sendRequestAndReceiveReply(channels_.shouldDisconnect, pair.input, pair.output, id, writer,
                                              reply);
    }

    // The arguments of the pose calls that carry (u32 frame of reference, double time).
    static kv::ArgumentWriter frameAndTime(double time) {
        // A null cursor asks for the size alone; otherwise the 4 + 8 = 12 bytes are written and
        // the cursor moves past them. The double lies at offset 4, where it may be unaligned,
        // hence memcpy.
        return [time](unsigned char*& cursor) -> size_t {
            if (cursor) {
                const uint32_t frame = 0;
                std::memcpy(cursor, &frame, 4);
                std::memcpy(cursor + 4, &time, 8);
                cursor += 12;
            }
            return 12;
        };
    }
    // Puts the time at offset 0 and fills the rest with zeros: timeFirst(1.5, 4 + 512) makes 8 +
    // 516 = 524 bytes.
    static kv::ArgumentWriter timeFirst(double time, size_t extra) {
        return [time, extra](unsigned char*& cursor) -> size_t {
            if (cursor) {
                std::memset(cursor, 0, 8 + extra);
                std::memcpy(cursor, &time, 8);
                cursor += 8 + extra;
            }
            return 8 + extra;
        };
    }
    // Reads bytes 368 to 375 of the payload without a size check, so it is meant for pose replies,
    // which have 512 bytes.
    static double poseTimestamp(const kv::XRIPCReply& reply) {
        double timestamp = 0;
        std::memcpy(&timestamp, reply.payload + 368, 8);
        return timestamp;
    }
    // Gives up a call after the delay, unless joinDisconnect comes first.
    void disconnectAfter(std::chrono::milliseconds delay) {
        // A promise can be fulfilled once and gives out its future once, so each timer gets a new
        // one. An earlier timer must have been joined, as assigning to a joinable std::thread ends
        // the program.
        cancelGiveUp_ = std::promise<void>();
        giveUp_ = std::thread([this, delay, cancelled = cancelGiveUp_.get_future()] {
            // Fulfilling the promise ends the wait early and leaves the flag alone; only a full
            // delay sets it.
            if (cancelled.wait_for(delay) == std::future_status::timeout) channels_.shouldDisconnect = 1;
        });
    }
    void joinDisconnect() {
        // Does nothing when no timer is running, so TearDown can call it after any test. It
        // doesn't clear shouldDisconnect, so a test that goes on calling sets that back to 0.
        if (!giveUp_.joinable()) return;
        cancelGiveUp_.set_value();
        giveUp_.join();
    }

    standin::Launcher standIn_{standInPath()};
    kv::XRIPCChannels channels_;
    std::thread giveUp_;
    std::promise<void> cancelGiveUp_;
};

TEST_F(StandInRoundTripTest, EveryPriorityChannelCarriesItsCalls) {
    {
        kv::XRIPCReply reply;  // VeryLow: the pose prediction with the caller's last pose
        ASSERT_TRUE(call(kv::XRIPCUltraLowLatencyPredictWorldPose, reply, timeFirst(1.5, 4 + 512)));
        EXPECT_EQ(reply.tid, kv::XRIPCReturnPose);
        ASSERT_EQ(reply.size, 512u);
        EXPECT_EQ(poseTimestamp(reply), 1.5);
    }
    {
        kv::XRIPCReply reply;  // Low
        ASSERT_TRUE(call(kv::XRIPCReadLastWorldPose, reply, frameAndTime(2.5)));
        EXPECT_EQ(reply.tid, kv::XRIPCReturnPose);
        EXPECT_EQ(poseTimestamp(reply), 2.5);
    }
    {
        kv::XRIPCReply reply;  // Mid: no frames yet, a status message
        ASSERT_TRUE(call(kv::XRIPCReadLastVisibleFrame, reply, timeFirst(3.0, 0)));
        EXPECT_EQ(reply.tid, kv::XRIPCReturnStatusMessage);
        EXPECT_EQ(kv::handleStatusMessageReply(reply, "Unable to handleReturn_DataNotWritten"), 1);
        EXPECT_TRUE(printed("Message from the server: not implemented by the stand-in service"));
    }
    {
        kv::XRIPCReply reply;  // High: the tracking status record
        const std::string text = "status";
        ASSERT_TRUE(call(kv::XRIPCReadTrackingStatus, reply, [&text](unsigned char*& cursor) -> size_t {
            // The length field counts itself: 8 + 6 = 14 for "status".
            const uint64_t total = 8 + text.size();
            if (cursor) {
                std::memcpy(cursor, &total, 8);
                std::memcpy(cursor + 8, text.data(), text.size());
                cursor += total;
            }
            return total;
        }));
        EXPECT_EQ(reply.size, 368u);
    }
    for (uint32_t id : {kv::XRIPCStop, kv::XRIPCReset, kv::XRIPCResetPlaneDetection}) {
        // callWithoutArguments is used directly here, without the fixture's call(), so the loop
        // takes the channel's mutex itself.
        QV::SystemWideMutexScopedLock lock(kv::systemWideMutexForPriority(kv::XRIPCPriorityLow));
        EXPECT_TRUE(kv::callWithoutArguments(channels_, id)) << id;
    }
    // Four calls with arguments and three without make seven.
    EXPECT_EQ(standIn_.command("served"), "served 7");
}

TEST_F(StandInRoundTripTest, AnIdOnAnotherChannelGetsAStatusReply) {
    // call() would pick the channel that belongs to the id, so the request is sent by hand over
    // the Mid channel instead.
    QV::SystemWideMutexScopedLock lock(kv::systemWideMutexForPriority(kv::XRIPCPriorityMid));
    kv::BufferPair& mid = channels_.serviceControl(kv::channelIndexOfPriority(kv::XRIPCPriorityMid));
    for (uint32_t id : {uint32_t{kv::XRIPCReadLastWorldPose}, uint32_t{24}}) {
        kv::XRIPCReply reply;
        ASSERT_TRUE(kv::sendRequestAndReceiveReply(channels_.shouldDisconnect, mid.input, mid.output, id,
                                                   frameAndTime(1.0), reply));
        EXPECT_EQ(reply.tid, kv::XRIPCReturnStatusMessage) << id;
        EXPECT_EQ(kv::handleStatusMessageReply(reply, "unreadable"), 6) << id;
    }
}

TEST_F(StandInRoundTripTest, AServiceAnsweringStatus5MakesEveryCallQuietly5) {
    ASSERT_EQ(standIn_.command("mode status5"), "ok");
    for (uint32_t id : {kv::XRIPCUltraLowLatencyPredictWorldPose, kv::XRIPCReadLastWorldPose,
                        kv::XRIPCReadLastDepthFrame, kv::XRIPCSetDynamicOptions}) {
        kv::XRIPCReply reply;
        // The same 12 zero bytes go with each id, whatever it expects, because in this mode the
        // service answers with the status regardless.
        ASSERT_TRUE(call(id, reply, timeFirst(0, 4)));
        EXPECT_EQ(reply.tid, kv::XRIPCReturnStatusMessage);
        EXPECT_EQ(kv::handleStatusMessageReply(reply, "Unable to handleReturn_DataNotWritten"), 5);
    }
    // Status 5 is returned without a message, unlike the status 1 reply in the first test, whose
    // text is printed.
    EXPECT_TRUE(debuggerLines().empty());
}

TEST_F(StandInRoundTripTest, BadRepliesOfTheServiceAreRefused) {
    ASSERT_EQ(standIn_.command("mode badtype"), "ok");
    {
        kv::XRIPCReply reply;
        EXPECT_FALSE(call(kv::XRIPCReadLastWorldPose, reply, frameAndTime(1)));
        EXPECT_TRUE(printed("!isValid(ret.tid) on 16"));
    }
    ASSERT_EQ(standIn_.command("mode oversize"), "ok");
    {
        kv::XRIPCReply reply;
        EXPECT_FALSE(call(kv::XRIPCReadLastWorldPose, reply, frameAndTime(1)));
        // 1013 + 4 + 8 = 1025, one more than the 1024 allowed.
        EXPECT_TRUE(printed("1013 1024 4 8"));
    }
    {
        // This id's maximum is the whole reply view, so the oversized reply cannot fit in it; it
        // is announced all the same rather than left unanswered.
        disconnectAfter(5s);
        kv::XRIPCReply reply;
        EXPECT_FALSE(call(kv::XRIPCGetCurrentQorvaneInternalState, reply, nullptr));
        // Cancels the timer if the reply came in time. The messages then show which way the call
        // ended: the size refusal must be there, and "!ret_buf", which marks a call given up
        // without a reply, must not.
        joinDisconnect();
        EXPECT_TRUE(printed("4085 4096 4 8"));
        EXPECT_FALSE(printed("!ret_buf"));
        // The timer may have set the flag, and the next call would then give up at once.
        channels_.shouldDisconnect = 0;
    }
    ASSERT_EQ(standIn_.command("mode normal"), "ok");
    kv::XRIPCReply reply;
    ASSERT_TRUE(call(kv::XRIPCReadLastWorldPose, reply, frameAndTime(4)));
    EXPECT_EQ(poseTimestamp(reply), 4) << "each bad reply was consumed with its request";
}

TEST_F(StandInRoundTripTest, AServiceThatNeverAnswersIsLeftOnDisconnect) {
    ASSERT_EQ(standIn_.command("mode silent"), "ok");
    // Nothing else would end this call, as the service reads the request and stays silent. The
    // delay leaves it time to read, which the counters below confirm.
    disconnectAfter(200ms);
    kv::XRIPCReply reply;
    EXPECT_FALSE(call(kv::XRIPCReadLastWorldPose, reply, frameAndTime(1)));
    joinDisconnect();
    EXPECT_TRUE(printed("!ret_buf"));
    EXPECT_EQ(standIn_.command("served"), "served 1") << "the request was read before the call gave up";
    EXPECT_EQ(standIn_.command("replied"), "replied 0");
}

TEST_F(StandInRoundTripTest, ALateReplyDoesNotAnswerTheNextRequest) {
    ASSERT_EQ(standIn_.command("mode late 400"), "ok");
    // The call is given up after 100 ms, well before the reply is due at 400, so the reply arrives
    // with nobody waiting for it.
    disconnectAfter(100ms);
    {
        kv::XRIPCReply reply;
        EXPECT_FALSE(call(kv::XRIPCReadLastWorldPose, reply, frameAndTime(1)));
    }
    joinDisconnect();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls the service's counter with an upper limit. The stale reply must be in place before the
    // next request, or the test would prove nothing.
    while (standIn_.command("replied") != "replied 1" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(standIn_.command("replied"), "replied 1") << "the late reply is signalled by now";
    ASSERT_EQ(standIn_.command("mode normal"), "ok");
    channels_.shouldDisconnect = 0;
    kv::XRIPCReply reply;
    ASSERT_TRUE(call(kv::XRIPCReadLastWorldPose, reply, frameAndTime(2)));
    // The abandoned request carried time 1, so a 1 here would mean that its late reply had been
    // taken for this one's.
    EXPECT_EQ(poseTimestamp(reply), 2);
}

TEST_F(StandInRoundTripTest, MutexesOfAServiceThatDiedAreTakenOver) {
    ASSERT_EQ(standIn_.command("mode die-holding-mutexes"), "ok");
    {
        kv::XRIPCReply reply;  // the reply was signalled, its mutex abandoned
        ASSERT_TRUE(call(kv::XRIPCReadLastWorldPose, reply, frameAndTime(5)));
        EXPECT_EQ(poseTimestamp(reply), 5);
    }
    // Waiting for the exit, with the code 3 of this mode, makes sure that the process is gone
    // before its activity is checked.
    EXPECT_EQ(standIn_.waitForExit(), 3);
    EXPECT_FALSE(kv::serviceActivity().isRunningInAnotherProcess());
    disconnectAfter(200ms);
    kv::XRIPCReply reply;  // the request view's abandoned mutex is taken over; nobody answers
    EXPECT_FALSE(call(kv::XRIPCReadLastWorldPose, reply, frameAndTime(6)));
    joinDisconnect();
    // The call got as far as waiting for a reply. Had the abandoned mutex blocked the request
    // view, "!call_buf" would have been printed instead.
    EXPECT_TRUE(printed("!ret_buf"));
    EXPECT_FALSE(printed("!call_buf"));
}

TEST_F(StandInRoundTripTest, TheServiceStopsCleanlyOnSigterm) {
    // The client lets go of its handles first, so the names that remain in /dev/shm can't be
    // blamed on this process.
    channels_.release();
    standIn_.signal(SIGTERM);
    EXPECT_EQ(standIn_.waitForExit(), 0);
    EXPECT_FALSE(kv::serviceActivity().isRunningInAnotherProcess());
    // rfind with position 0 matches only at the start, so this fails for a file name that begins
    // with this test's scope.
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm"))
        EXPECT_NE(entry.path().filename().string().rfind("vtx." + scope_ + ".", 0), 0u) << entry.path();
    EXPECT_FALSE(channels_.initialize());
}

using StandInLauncherTest = SessionTest;

TEST_F(StandInLauncherTest, ACommandToADeadServiceFailsWithoutEndingTheCaller) {
    standin::Launcher standIn(standInPath());
    ASSERT_TRUE(standIn.start());
    standIn.signal(SIGKILL);
    siginfo_t info{};
    // WNOWAIT waits for the death but leaves the child a zombie. The service is thus surely dead
    // when the command is sent, and its pid stays valid for the launcher to reap.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(standIn.pid()), &info, WEXITED | WNOWAIT), 0);  // not reaped
    // The failure shows up as an empty answer, and this process has to live on to see it.
    EXPECT_EQ(standIn.command("served"), "");
    standIn.stop();
    EXPECT_EQ(standIn.pid(), -1);
}

}  // namespace
