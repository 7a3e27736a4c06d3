// The client's watchdog against the stand-in tracking service in a second process.

#include "QV/XRIPCClient.h"
#include "QV/XRSession.h"

#include "../support/manual_wait_clock.h"
#include "in_process_service.h"
#include "session/system_wide_objects.h"
#include "session/xr_ipc_client_that.h"
#include "session_test_support.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

namespace {

using namespace std::chrono_literals;

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition())
        if (std::chrono::steady_clock::now() > deadline) return false;
    return true;
}

class WatchdogTest : public SessionTest {
  protected:
    void reconnected() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++reconnects_;
        changed_.notify_all();
    }
    bool waitForReconnects(int count, std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return reconnects_ >= count; });
    }
    int reconnects() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reconnects_;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int reconnects_ = 0;
};

TEST_F(WatchdogTest, PresenceDroppedAndRaisedRestoresTheChannelOnce) {
    standin::Launcher standIn(standInPath(), {"--demo"});
    ASSERT_TRUE(standIn.start());
    QV::XRIPCClient client([this] { reconnected(); });
    ASSERT_TRUE(client.initialize());
    QV::XRPose pose;
    EXPECT_EQ(client.call_ReadLastWorldPose(QV::XRFrameOfReferenceDefault, pose, 0), 0);

    EXPECT_EQ(standIn.command("client-present"), "client-present yes");
    ASSERT_EQ(standIn.command("presence drop"), "ok");
    // The watchdog stops calls, then the client presence, then closes the buffers.
    ASSERT_TRUE(eventually([&] { return client.that()->channels.shouldDisconnect.load() != 0; }, 5s));
    EXPECT_TRUE(eventually([] { return !kv::mutableClientActivity().isRunningInThisProcess(); }, 5s));
    // Other processes see no client while the service is away.
    EXPECT_EQ(standIn.command("client-present"), "client-present no");
    clearRecords();
    EXPECT_EQ(client.call_ReadLastWorldPose(QV::XRFrameOfReferenceDefault, pose, 0), 6);
    EXPECT_TRUE(printed("shouldDisconnect"));

    // The exact figures are pinned on a clock of the test's own below; in real time only the
    // lower bound is safe on a busy machine.
    const auto raised = std::chrono::steady_clock::now();
    ASSERT_EQ(standIn.command("presence raise"), "ok");
    ASSERT_TRUE(waitForReconnects(1, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - raised, 350ms)
        << "the buffers are opened 200 ms after the presence, calls 200 ms later";
    EXPECT_EQ(client.call_ReadLastWorldPose(QV::XRFrameOfReferenceDefault, pose, 0), 0);
    EXPECT_TRUE(kv::mutableClientActivity().isRunningInThisProcess());
    EXPECT_FALSE(waitForReconnects(2, 600ms)) << "one reconnect, reported once";
}

// Connecting and the watchdog test the presence alike: a service in this very process is
// connected and stays so, instead of being dropped by the first check.
TEST_F(WatchdogTest, AServiceInThisProcessStaysConnected) {
    testsupport::InProcessService service;
    ASSERT_TRUE(service.start());
    service.answerWith([](const testsupport::Request&) {
        QV::XRPose pose;
        pose.timestamp = 1.0;
        testsupport::Reply reply{kv::XRIPCReturnPose, std::vector<unsigned char>(512), {}};
        std::memcpy(reply.payload.data(), &pose, 512);
        return reply;
    });
    ASSERT_TRUE(kv::serviceActivity().start());
    QV::XRSession session;
    ASSERT_EQ(session.connectToServer([this] { reconnected(); }), 0);
    EXPECT_FALSE(waitForReconnects(1, 700ms)) << "never dropped, so never restored";
    QV::XRPose pose;
    EXPECT_EQ(session.readLastWorldFromCameraPose(QV::XRFrameOfReferenceDefault, pose, 0), 0);
    EXPECT_EQ(pose.timestamp, 1.0);
    EXPECT_FALSE(printed("shouldDisconnect"));
    session.disconnectFromServer();
    kv::serviceActivity().stop();
}

// A client whose watchdog waits on the test's clock, started as the public constructor starts it.
std::unique_ptr<QV::XRIPCClient> clientOnClock(kv::test::ManualWaitClock& clock,
                                               std::function<void()> onReconnect) {
    auto* record = new QV::XRIPCClient::That;
    record->clock = &clock;
    record->onReconnect = std::move(onReconnect);
    auto client = std::make_unique<QV::XRIPCClient>(record);
    record->startWatchdog();
    return client;
}

// On a clock that moves only when the test moves it: a presence that goes away is noticed at the
// next check, at most 250 ms later; one that comes back is noticed within 100 ms, the buffers open
// 200 ms after that and calls work 200 ms later, so the connection is back 400 to 500 ms after the
// presence, reported once each time.
TEST_F(WatchdogTest, OnATestClockTheServiceIsMissedWithin250msAndBack400To500msAfterItReturns) {
    standin::Launcher standIn(standInPath(), {"--demo"});
    ASSERT_TRUE(standIn.start());
    kv::test::ManualWaitClock clock;
    auto client = clientOnClock(clock, [this] { reconnected(); });
    ASSERT_TRUE(client->initialize());
    const auto disconnected = [&] { return client->that()->channels.shouldDisconnect.load() != 0; };
    QV::XRPose pose;

    // Present: one check every 250 ms.
    EXPECT_EQ(clock.nextWake(), 250);
    EXPECT_EQ(clock.step(), 250);
    EXPECT_EQ(clock.nextWake(), 500);
    // Gone right after a check: the worst case, noticed a whole period later and not a
    // millisecond earlier.
    ASSERT_EQ(standIn.command("presence drop"), "ok");
    clock.advanceTo(499);
    EXPECT_EQ(clock.nextWake(), 500);
    EXPECT_FALSE(disconnected());
    EXPECT_EQ(clock.step(), 500);
    EXPECT_EQ(clock.nextWake(), 600) << "absent: one check every 100 ms";
    EXPECT_TRUE(disconnected());
    EXPECT_FALSE(kv::mutableClientActivity().isRunningInThisProcess());
    EXPECT_EQ(standIn.command("client-present"), "client-present no");
    EXPECT_EQ(client->call_ReadLastWorldPose(QV::XRFrameOfReferenceDefault, pose, 0), 6);
    EXPECT_EQ(clock.step(), 600);
    EXPECT_EQ(clock.nextWake(), 700);

    // Back right after a check at 600: seen at 700, buffers opened at 900, calls allowed at 1100.
    ASSERT_EQ(standIn.command("presence raise"), "ok");
    EXPECT_EQ(clock.step(), 700);
    EXPECT_EQ(clock.nextWake(), 900);
    EXPECT_TRUE(disconnected());
    EXPECT_FALSE(kv::mutableClientActivity().isRunningInThisProcess());
    EXPECT_EQ(clock.step(), 900);
    EXPECT_EQ(clock.nextWake(), 1100);
    EXPECT_TRUE(kv::mutableClientActivity().isRunningInThisProcess()) << "the buffers open at 900";
    EXPECT_TRUE(disconnected());
    clock.advanceTo(1099);
    EXPECT_EQ(clock.nextWake(), 1100);
    EXPECT_EQ(reconnects(), 0);
    EXPECT_EQ(clock.step(), 1100);
    EXPECT_EQ(clock.nextWake(), 1350) << "connected: one check every 250 ms again";
    EXPECT_EQ(reconnects(), 1) << "500 ms after the presence came back";
    EXPECT_FALSE(disconnected());
    EXPECT_EQ(client->call_ReadLastWorldPose(QV::XRFrameOfReferenceDefault, pose, 0), 0);

    // Gone just before a check: noticed at it. Back just before an absent check: 401 ms.
    clock.advanceTo(1349);
    ASSERT_EQ(standIn.command("presence drop"), "ok");
    EXPECT_EQ(clock.step(), 1350);
    EXPECT_EQ(clock.nextWake(), 1450);
    EXPECT_TRUE(disconnected());
    clock.advanceTo(1449);
    ASSERT_EQ(standIn.command("presence raise"), "ok");
    EXPECT_EQ(clock.step(), 1450);
    EXPECT_EQ(clock.step(), 1650);
    EXPECT_EQ(clock.nextWake(), 1850);
    clock.advanceTo(1849);
    EXPECT_EQ(clock.nextWake(), 1850);
    EXPECT_EQ(reconnects(), 1);
    EXPECT_EQ(clock.step(), 1850);
    EXPECT_EQ(clock.nextWake(), 2100);
    EXPECT_EQ(reconnects(), 2);
    EXPECT_EQ(client->call_ReadLastWorldPose(QV::XRFrameOfReferenceDefault, pose, 0), 0);

    for (std::int64_t check : {2100, 2350, 2600}) EXPECT_EQ(clock.step(), check);
    EXPECT_EQ(reconnects(), 2) << "once per return";
}

// The watchdog wakes for the stop flag, not for its clock: a client is destroyed while the service
// is absent without the clock moving at all.
TEST_F(WatchdogTest, AClientIsDestroyedWhileTheServiceIsAbsentWithoutWaitingOutACheck) {
    kv::test::ManualWaitClock clock;
    auto client = clientOnClock(clock, nullptr);
    EXPECT_EQ(clock.nextWake(), 100) << "no service: absent from the first check";
    EXPECT_NE(client->that()->channels.shouldDisconnect.load(), 0);
    client.reset();
    EXPECT_EQ(clock.elapsedMilliseconds(), 0);
}

TEST_F(WatchdogTest, DestroyingOneClientStopsThePresenceOfBoth) {
    standin::Launcher standIn(standInPath());
    ASSERT_TRUE(standIn.start());
    QV::XRIPCClient first;
    auto second = std::make_unique<QV::XRIPCClient>();
    ASSERT_TRUE(first.initialize());
    ASSERT_TRUE(second->initialize());
    EXPECT_TRUE(QV::XRSession::isThereASessionRunningInAnyProcess());
    second.reset();
    EXPECT_FALSE(QV::XRSession::isThereASessionRunningInAnyProcess());
}

// Connect and disconnect on the Low lock while calls of the other priorities run: each call
// keeps the client it started with alive, so none uses a destroyed one.
TEST_F(WatchdogTest, CallsOfOtherPrioritiesSurviveConnectAndDisconnect) {
    standin::Launcher standIn(standInPath(), {"--demo"});
    ASSERT_TRUE(standIn.start());
    QV::XRSession session;
    ASSERT_EQ(session.connectToServer(nullptr), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0}, calls{0};
    const auto expected = [&](int status) {
        calls.fetch_add(1);
        if (status != 0 && status != 3 && status != 6) unexpected.fetch_add(1);
    };
    std::vector<std::thread> callers;
    callers.emplace_back([&] {
        while (!stop) {
            QV::XRPose pose, last;
            expected(session.ultraLowLatencyPredictWorldFromCameraPose(QV::XRFrameOfReferenceDefault, 1.0,
                                                                       pose, last));
        }
    });
    callers.emplace_back([&] {
        while (!stop) {
            VL::ColorFrame frame;
            expected(session.readLastVisibleFrame(frame, 0));
        }
    });
    callers.emplace_back([&] {
        while (!stop) {
            QV::XRTrackingStatus status;
            expected(session.readTrackingStatus(status, "x"));
            expected(session.setDynamicOptions("{}"));
        }
    });
    for (int round = 0; round < 20; ++round) {
        EXPECT_EQ(session.connectToServer(nullptr), 0);
        EXPECT_EQ(session.disconnectFromServer(), 0);
    }
    stop = true;
    for (std::thread& caller : callers) caller.join();
    EXPECT_GT(calls.load(), 0);
    EXPECT_EQ(unexpected.load(), 0);
}

}  // namespace
