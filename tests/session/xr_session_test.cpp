// The session against the stand-in tracking service, a separate process.

#include "QV/XRSession.h"

#include "session/system_wide_objects.h"
#include "session_test_support.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

namespace {

using namespace std::chrono_literals;

// Counts reconnect callbacks and lets a test wait for the next one, bounded.
class ReconnectLatch {
  public:
    // The callback keeps a pointer to this latch, so the latch must outlive the session that holds
    // it. The tests declare the latch before the session, and the session is then destroyed first.
    std::function<void()> callback() {
        return [this] {
            std::lock_guard<std::mutex> lock(mutex_);
            ++count_;
            changed_.notify_all();
        };
    }
    // The count runs from construction and is never reset, so waitFor(1, ...) returns at once if a
    // callback has already come. False means the bound passed first, which one test uses to show
    // that nothing was reported.
    bool waitFor(int count, std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return count_ >= count; });
    }
    int count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// The stand-in's journal: channel, function id and argument bytes of each request.
struct Logged {
    int channel;
    uint32_t id;
    std::vector<unsigned char> arguments;
};

// Reads one line such as "journal 1 2:18:00ff", which gives one entry with channel 2, id 18 and
// the bytes 0x00 and 0xff. "journal 0" gives an empty list.
std::vector<Logged> parseJournal(const std::string& line) {
    std::istringstream words(line);
    std::string word;
    size_t count = 0;
    words >> word >> count;
    std::vector<Logged> entries;
    while (words >> word) {
        const size_t first = word.find(':'), second = word.find(':', first + 1);
        Logged entry{std::stoi(word.substr(0, first)),
                     static_cast<uint32_t>(std::stoul(word.substr(first + 1, second - first - 1))),
                     {}};
        const std::string hex = word.substr(second + 1);
        // Two hex digits make one byte. A request without arguments has nothing after its second
        // colon and leaves the list empty.
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            entry.arguments.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        entries.push_back(entry);
    }
    // The announced count is checked against the entries found, so a reply cut short fails the
    // test. The failure is not fatal, and the caller still gets what was parsed.
    EXPECT_EQ(entries.size(), count);
    return entries;
}

// Horizontal distance from the world's vertical axis; the height y is left out. The tests expect
// 0.5 for the demo service's poses.
float radiusOf(const QV::XRPose& pose) {
    const VL::Vector3<float> t = pose.worldFromCamera.translation();
    return std::sqrt(t.x * t.x + t.z * t.z);
}

// Waits, bounded, until a condition holds; true when it did.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // The condition is tried before the clock is read, so it runs at least once even with a zero
    // bound. There is no pause between tries, and a condition that blocks can overrun the bound.
    while (!condition())
        if (std::chrono::steady_clock::now() > deadline) return false;
    return true;
}

// The file a mapping of this process holds at an address; empty when none.
std::string mappingOf(const void* address) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    const uintptr_t at = reinterpret_cast<uintptr_t>(address);
    while (std::getline(maps, line)) {
        uintptr_t begin = 0, end = 0;
        // The end address of a mapping is exclusive: in "1000-2000", address 0x1fff belongs to it
        // and 0x2000 to the next one. A line that does not parse is skipped.
        if (std::sscanf(line.c_str(), "%lx-%lx", &begin, &end) != 2 || at < begin || at >= end) continue;
        // The columns before the path hold no slash, so the first one starts the file's absolute
        // path. Anonymous memory has no path and gives an empty string.
        const size_t slash = line.find('/');
        return slash == std::string::npos ? std::string() : line.substr(slash);
    }
    return std::string();
}

class XRSessionTest : public SessionTest {
  protected:
    std::unique_ptr<standin::Launcher> startStandIn(std::vector<std::string> arguments = {"--demo"}) {
        auto launcher = std::make_unique<standin::Launcher>(standInPath(), std::move(arguments));
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot
        // be used in a function that returns one. A failed start is recorded, and the test goes on
        // with the launcher.
        EXPECT_TRUE(launcher->start());
        return launcher;
    }
};

TEST_F(XRSessionTest, WithoutAClientEveryCallIsRefused) {
    QV::XRSession session;
    EXPECT_FALSE(session.isConnectedToServer());
    EXPECT_STREQ(session.lastSessionError(), "none");
    QV::XRPose pose;
    VL::Mesh mesh, other;
    VL::ColorFrame frame;
    QV::XRTrackingStatus status;
    QV::PerformanceMetrics metrics;
    QV::QorvaneInternalState state(nullptr);
    float values[15];
    int count = 0;
    // The calls in a braced list run from left to right, so disconnectFromServer is refused last
    // and lastSessionError below reports on that call.
    const QV::XRStatus statuses[] = {
        session.startTracking(QV::XRSessionSettings()),
        session.stopTracking(),
        session.resetTracking(),
        session.pauseTracking(),
        session.resumeTracking(),
        session.resetPlaneDetection(),
        session.readLastWorldFromCameraPose(QV::XRFrameOfReferenceDefault, pose, 0),
        session.predictWorldFromCameraPose(QV::XRFrameOfReferenceDefault, 0, pose),
        session.ultraLowLatencyPredictWorldFromCameraPose(QV::XRFrameOfReferenceDefault, 0, pose, pose),
        session.readLastVisibleFrame(frame, 0),
        session.getSparseMap(mesh, other),
        session.getGlobalSparseLineMap(mesh),
        session.getRoomLayout(mesh, other),
        session.readTrackingStatus(status, ""),
        session.setDynamicOptions("{}"),
        session.setNumericalProperty(QV::AppUsageHint, values, 1),
        session.setVisibleExposureAndGain(1, 2, true),
        session.getNumericalProperty(QV::AppUsageHint, values, count),
        session.getCurrentMetrics(metrics),
        session.getCurrentQorvaneInternalState(state),
        session.disconnectFromServer(),
    };
    for (QV::XRStatus s : statuses) EXPECT_EQ(s, QV::XRStatusNotConnected);
    // Reading the error also clears it: the first read returns the text of the last refusal, the
    // second is back to "none".
    EXPECT_STREQ(session.lastSessionError(), "Client is not connected!");
    EXPECT_STREQ(session.lastSessionError(), "none");

    // The starting values differ from zero so that a write shows. On refusal the int and bool
    // forms set their output to 0 and false, while the float form leaves 3 in place.
    int asInt = 7;
    bool asBool = true;
    float asFloat = 3.f;
    EXPECT_EQ(session.getNumericalProperty(QV::AppUsageHint, asInt), 3);
    EXPECT_EQ(session.getNumericalProperty(QV::AppUsageHint, asBool), 3);
    EXPECT_EQ(session.getNumericalProperty(QV::AppUsageHint, asFloat), 3);
    EXPECT_EQ(asInt, 0);
    EXPECT_FALSE(asBool);
    EXPECT_EQ(asFloat, 3.f);
    // Drops the error left by the three property reads, so that "none" below shows
    // isTrackingRunning itself records nothing when it answers false.
    session.lastSessionError();

    EXPECT_FALSE(session.isTrackingRunning());
    EXPECT_STREQ(session.lastSessionError(), "none");
    EXPECT_EQ(session.getDenseMap(mesh), QV::XRStatusNotImplemented);
    EXPECT_STREQ(session.lastSessionError(), "getDenseMap is not implemented yet.");
    bool called = false;
    EXPECT_EQ(session.readWorldFromCameraPoses(QV::XRFrameOfReferenceDefault,
                                               [&called](const QV::XRPose&) { called = true; }),
              QV::XRStatusNotImplemented);
    EXPECT_FALSE(called);
    EXPECT_STREQ(session.lastSessionError(), "XRSession::readWorldFromCameraPoses is not yet implemented!");

    // With no service process there is nothing to connect to. The attempt must leave the session
    // unconnected rather than half set up.
    EXPECT_EQ(session.connectToServer(nullptr), QV::XRStatusServiceUnavailable);
    EXPECT_STREQ(session.lastSessionError(), "The XR service is not currently running!");
    EXPECT_FALSE(session.isConnectedToServer());
    EXPECT_FALSE(QV::XRSession::isTheServiceProcessCurrentlyRunning());
}

// One pass through the session's calls in the order an application would make them. Later steps
// lean on earlier ones: the journal is cleared before each group whose requests are inspected, and
// properties are read back after being set.
TEST_F(XRSessionTest, EverySessionMethodAgainstTheDemoService) {
    auto standIn = startStandIn();
    EXPECT_TRUE(QV::XRSession::isTheServiceProcessCurrentlyRunning());
    QV::XRSession session;
    ASSERT_EQ(session.connectToServer(nullptr), QV::XRStatusSuccess);
    EXPECT_TRUE(session.isConnectedToServer());
    EXPECT_TRUE(QV::XRSession::isThereASessionRunningInAnyProcess());
    // The session found in "any process" is the one just connected here, so the question about
    // another process must still be answered with no.
    EXPECT_FALSE(QV::XRSession::isThereASessionRunningInAnotherProcess());
    ASSERT_EQ(standIn->command("journal-clear"), "ok");

    QV::XRSessionSettings settings;
    settings.trackingMode = 1;
    EXPECT_FALSE(session.isTrackingRunning());
    EXPECT_EQ(session.startTracking(settings), QV::XRStatusSuccess);
    EXPECT_TRUE(session.isTrackingRunning());
    // The journal was cleared before the first isTrackingRunning, so the start request, id 0, is
    // expected at index 1 rather than 0. Further entries may follow it.
    std::vector<Logged> journal = parseJournal(standIn->command("journal"));
    ASSERT_GE(journal.size(), 2u);
    EXPECT_EQ(journal[1].id, 0u);
    ASSERT_EQ(journal[1].arguments.size(), 80u);
    // The settings travel as their raw 80 bytes. With trackingMode set to 1 the record differs
    // from a default one, so sending defaults instead would be noticed.
    EXPECT_EQ(std::memcmp(journal[1].arguments.data(), &settings, 80), 0);

    QV::XRPose pose;
    // Taken before the request, so that the pose's timestamp must fall between this moment and the
    // clock read after the reply.
    const double before = QV::XRSession::currentTime();
    EXPECT_EQ(session.readLastWorldFromCameraPose(QV::XRFrameOfReferenceDefault, pose, 0), 0);
    ASSERT_TRUE(pose.isValid());
    // The service stamps poses on the same clock.
    EXPECT_GE(pose.timestamp, before);
    EXPECT_LE(pose.timestamp, QV::XRSession::currentTime());
    EXPECT_NEAR(radiusOf(pose), 0.5f, 1e-5f);
    QV::XRPose predicted;
    EXPECT_EQ(session.predictWorldFromCameraPose(QV::XRFrameOfReferenceDefault, before + 1.0, predicted), 0);
    // Exact equality holds because the reply carries the requested time itself, not one computed
    // again.
    EXPECT_EQ(predicted.timestamp, before + 1.0);
    QV::XRPose ultra;
    EXPECT_EQ(
        session.ultraLowLatencyPredictWorldFromCameraPose(QV::XRFrameOfReferenceDefault, 2.0, ultra, pose),
        0);
    EXPECT_EQ(ultra.timestamp, 2.0);
    EXPECT_NEAR(radiusOf(ultra), 0.5f, 1e-5f);

    VL::ColorFrame frame;
    EXPECT_EQ(session.readLastVisibleFrame(frame, 0), 0);
    ASSERT_TRUE(frame.isValid());
    EXPECT_EQ(frame.width(), 640);
    EXPECT_EQ(frame.height(), 480);
    EXPECT_EQ(frame.intrinsics().fx, 500.f);

    VL::Mesh points, lines, room, floor, dense;
    EXPECT_EQ(session.getSparseMap(points, lines), 0);
    // The counts are those of a box: 8 corners and 12 edges. The room's 12 faces below are 6 sides
    // of two triangles each, and the floor is one side with 4 corners.
    EXPECT_EQ(points.numberOfMeshVertices(), 8);
    EXPECT_EQ(lines.numberOfMeshLines(), 12);
    VL::Mesh global;
    EXPECT_EQ(session.getGlobalSparseLineMap(global), 0);
    EXPECT_EQ(global.numberOfMeshLines(), 12);
    EXPECT_EQ(session.getRoomLayout(room, floor), 0);
    EXPECT_EQ(room.numberOfMeshFaces(), 12);
    ASSERT_EQ(floor.numberOfMeshVertices(), 4);
    EXPECT_EQ(floor.meshVertices()[0].y, -1.6f);
    EXPECT_TRUE(floor.hasPerVertexNormals());
    EXPECT_EQ(session.getDenseMap(dense), QV::XRStatusNotImplemented);
    EXPECT_EQ(dense.numberOfMeshVertices(), 0);

    QV::XRTrackingStatus status;
    EXPECT_EQ(session.readTrackingStatus(status, "all"), 0);
    EXPECT_EQ(status.mapId, 1);
    EXPECT_EQ(session.setDynamicOptions("{\"a\": 1}"), 0);

    ASSERT_EQ(standIn->command("journal-clear"), "ok");
    EXPECT_EQ(session.setVisibleExposureAndGain(2.f, 4.f, true), 0);
    journal = parseJournal(standIn->command("journal"));
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].id, 18u);
    // The arguments are two 32-bit words and then the floats. The second word, 3, is the number of
    // floats, and the bool true travels as 1, so the request has 8 + 4 * 3 = 20 bytes.
    const uint32_t head[2] = {0, 3};
    const float sent[3] = {2.f, 4.f, 1.f};
    ASSERT_EQ(journal[0].arguments.size(), 8u + 4 * 3);
    EXPECT_EQ(std::memcmp(journal[0].arguments.data(), head, 8), 0);
    EXPECT_EQ(std::memcmp(journal[0].arguments.data() + 8, sent, 12), 0);
    float values[15] = {};
    int count = 0;
    // What the dedicated setter sent is read back through the general property call, which shows
    // that both reach the same value in the service.
    EXPECT_EQ(session.getNumericalProperty(QV::VisibleExposureAndGain, values, count), 0);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(values[1], 4.f);

    // One stored float is read in three ways: 2.9 becomes 2 as an int, since the fraction is cut
    // off, true as a bool because it is not zero, and the same 2.9 as a float.
    EXPECT_EQ(session.setNumericalProperty(QV::AppUsageHint, 2.9f), 0);
    int asInt = 0;
    bool asBool = false;
    float asFloat = 0;
    EXPECT_EQ(session.getNumericalProperty(QV::AppUsageHint, asInt), 0);
    EXPECT_EQ(asInt, 2);
    EXPECT_EQ(session.getNumericalProperty(QV::AppUsageHint, asBool), 0);
    EXPECT_TRUE(asBool);
    EXPECT_EQ(session.getNumericalProperty(QV::AppUsageHint, asFloat), 0);
    EXPECT_EQ(asFloat, 2.9f);
    // The hint setter writes the same property, so the bool read after it turns false.
    EXPECT_EQ(session.setAppUsageHint(QV::XRAppUsageHint(0)), 0);
    EXPECT_EQ(session.getNumericalProperty(QV::AppUsageHint, asBool), 0);
    EXPECT_FALSE(asBool);
    // A value no int can hold is refused rather than converted.
    // The extremes an int holds still convert.
    for (float fits : {-2147483648.0f, 2147483520.0f}) {
        EXPECT_EQ(session.setNumericalProperty(QV::AppUsageHint, fits), 0);
        EXPECT_EQ(session.getNumericalProperty(QV::AppUsageHint, asInt), 0);
        EXPECT_EQ(asInt, static_cast<int>(fits));
    }
    // The last two are the nearest floats outside the range: 2^31 itself and, with a spacing of
    // 256 below -2^31, -2147483904. NaN fits no int at all. Setting such a value succeeds; it is
    // the read as an int that is refused.
    for (float unfit : {std::nanf(""), 3e9f, -3e9f, 2147483648.0f, -2147483904.0f}) {
        EXPECT_EQ(session.setNumericalProperty(QV::AppUsageHint, unfit), 0);
        // Set to 5 each time so that the 0 expected after the refusal must have been written by
        // the call.
        asInt = 5;
        EXPECT_EQ(session.getNumericalProperty(QV::AppUsageHint, asInt), QV::XRStatusInternalError);
        EXPECT_EQ(asInt, 0);
        EXPECT_NE(std::string(session.lastSessionError()).find("does not fit an int"), std::string::npos);
    }
    // Sixteen is one more than the 15 floats the array holds, so the count has to be refused
    // before the values are read.
    EXPECT_EQ(session.setNumericalProperty(QV::AppUsageHint, values, 16), -1);

    // A text longer than a request page fails with a reason, and sends nothing.
    ASSERT_EQ(standIn->command("journal-clear"), "ok");
    // 4077 characters are one over the limit of 4076 that the error text names.
    EXPECT_EQ(session.setDynamicOptions(std::string(4077, 'x').c_str()), QV::XRStatusInternalError);
    EXPECT_NE(std::string(session.lastSessionError()).find("at most 4076"), std::string::npos);
    // Unlike setDynamicOptions, this call returns 0 for a text that is too long, and the reason is
    // found in lastSessionError alone.
    EXPECT_EQ(session.readTrackingStatus(status, std::string(5000, 'x').c_str()), 0);
    EXPECT_NE(std::string(session.lastSessionError()).find("at most 4076"), std::string::npos);
    EXPECT_EQ(standIn->command("journal"), "journal 0");

    QV::PerformanceMetrics first, second;
    EXPECT_EQ(session.getCurrentMetrics(first), 0);
    EXPECT_EQ(session.getCurrentMetrics(second), 0);
    // The first metric grows by one from call to call, so the second result must be a fresh reply
    // and not a copy of the first.
    EXPECT_EQ(second.values[0], first.values[0] + 1);
    QV::QorvaneInternalState state(nullptr);
    EXPECT_EQ(session.getCurrentQorvaneInternalState(state), 0);
    EXPECT_EQ(state.that()->bytes[200], 200);

    EXPECT_EQ(session.pauseTracking(), 0);
    EXPECT_EQ(session.resumeTracking(), 0);
    EXPECT_EQ(session.resetTracking(), 0);
    EXPECT_EQ(session.resetPlaneDetection(), 0);
    EXPECT_EQ(session.stopTracking(), 0);
    EXPECT_FALSE(session.isTrackingRunning());

    EXPECT_EQ(session.disconnectFromServer(), 0);
    // The first disconnect ends the connection, so a repeated one is refused like a call on a
    // session that never connected.
    EXPECT_EQ(session.disconnectFromServer(), QV::XRStatusNotConnected);
    EXPECT_FALSE(kv::mutableClientActivity().isRunningInThisProcess());
}

TEST_F(XRSessionTest, FramesOfTheDemoService) {
    auto standIn = startStandIn();
    QV::XRSession session;
    ASSERT_EQ(session.connectToServer(nullptr), 0);

    VL::DepthFrame depth;
    ASSERT_EQ(session.readLastDepthFrame(depth, 0), 0);
    ASSERT_TRUE(depth.isValid());
    EXPECT_EQ(depth.width(), 320);
    // Every pixel sees a wall, ceiling or floor of the 6 m room from within 0.5 m of its centre.
    const float* millimetres = depth.depthInMillimeters();
    ASSERT_NE(millimetres, nullptr);
    // One float per pixel, 320 by 240. The limits are in millimetres: a wall lies 3000 from the
    // centre of the room and the camera up to 500 off it, hence the 2500 that the farthest pixel
    // must exceed.
    const auto [nearest, farthest] = std::minmax_element(millimetres, millimetres + 320 * 240);
    EXPECT_GT(*nearest, 1000.f);
    EXPECT_LT(*farthest, 8000.f);
    EXPECT_GT(*farthest, 2500.f);

    VL::MultiCameraColorFrame copied;
    ASSERT_EQ(session.readLastStereoPair(copied, 0, VL::OwnImage), 0)
        << ::testing::PrintToString(debuggerMessages());
    ASSERT_EQ(copied.getNumberOfCameras(), 2);
    EXPECT_TRUE(copied.isValid(0) && copied.isValid(1));
    EXPECT_EQ(copied.width(1), 640);
    // A copied frame's pixels must lie outside the folder of shared objects. The slash at the end
    // keeps a folder whose name merely starts the same way from matching.
    EXPECT_EQ(mappingOf(copied.getColorFrame(0).yData()).find(kv::platform::localObjectFolder() + "/"),
              std::string::npos);

    // Carries the results out of the callback through its user pointer. The two nested statuses
    // start as the opposite of what is expected, so a callback that returned early could not pass
    // the checks.
    struct Seen {
        int calls = 0;
        QV::XRStatus status = QV::XRStatusSuccess;
        std::string mapping;
        bool complete = false;  // both cameras there, at full size
        QV::XRStatus nestedMid = QV::XRStatusSuccess;
        std::string nestedError;
        QV::XRStatus nestedLow = QV::XRStatusInternalError;
        QV::XRSession* session = nullptr;
    } seen;
    seen.session = &session;
    session.readLastStereoPairWithoutCopy(
        0, VL::OwnImage,
        [](QV::XRStatus status, const VL::MultiCameraColorFrame* frame, void* user) {
            Seen& s = *static_cast<Seen*>(user);
            ++s.calls;
            s.status = status;
            // A failed read hands over a null frame, so nothing below may run for it. The
            // untouched fields then make the checks after the call fail.
            if (!frame) return;
            const VL::ColorFrame first = frame->getColorFrame(0);
            // The address is looked up while the callback runs, since the frame is lent for that
            // time only and the channel is released afterwards.
            s.mapping = mappingOf(first.yData());
            s.complete = first.isValid() && first.width() == 640 && frame->isValid(1);
            // The Mid channel is held: a call on it could never be answered, so it is refused.
            VL::ColorFrame frameInside;
            s.nestedMid = s.session->readLastVisibleFrame(frameInside, 0);
            // Read at once, because the error text is cleared by reading and belongs to the latest
            // failure.
            s.nestedError = s.session->lastSessionError();
            QV::XRPose pose;
            // The pose request does not travel on the held Mid channel, so it is answered even
            // from inside the callback.
            s.nestedLow = s.session->readLastWorldFromCameraPose(QV::XRFrameOfReferenceDefault, pose, 0);
        },
        &seen);
    // The callback has run by the time the call returns, so seen can live on the stack and be read
    // here without a lock.
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.status, 0);
    // Read in place: the pixels lie in the channel's shared memory, not in a copy.
    EXPECT_NE(seen.mapping.find(kv::platform::localObjectFolder() + "/"), std::string::npos) << seen.mapping;
    EXPECT_NE(seen.mapping.find("XRServiceControlOutput_Mid"), std::string::npos) << seen.mapping;
    EXPECT_TRUE(seen.complete);
    EXPECT_EQ(seen.nestedMid, QV::XRStatusInternalError);
    EXPECT_NE(seen.nestedError.find("Mid"), std::string::npos) << seen.nestedError;
    EXPECT_EQ(seen.nestedLow, 0);
    // The channel works again once the callback has returned.
    VL::ColorFrame after;
    EXPECT_EQ(session.readLastVisibleFrame(after, 0), 0);

    session.disconnectFromServer();
    int calls = 0;
    QV::XRStatus status = QV::XRStatusSuccess;
    // Without a connection the callback still runs exactly once, with a null frame and the status,
    // so a caller can rely on it for failures as well.
    session.readLastStereoPairWithoutCopy(
        0, VL::OwnImage,
        [&](QV::XRStatus s, const VL::MultiCameraColorFrame* frame, void*) {
            ++calls;
            status = s;
            EXPECT_EQ(frame, nullptr);
        },
        nullptr);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(status, QV::XRStatusNotConnected);
}

TEST_F(XRSessionTest, TheSessionSurvivesAKilledServiceAndReconnects) {
    auto standIn = startStandIn();
    ReconnectLatch reconnected;
    QV::XRSession session;
    ASSERT_EQ(session.connectToServer(reconnected.callback()), 0);

    // A call in flight when the service is killed returns a failure within its bound.
    ASSERT_EQ(standIn->command("fault 7 silent"), "ok");
    // Runs on a second thread because the call blocks, while this thread has to kill the service
    // in the meantime.
    auto inFlight = std::async(std::launch::async, [&session] {
        QV::XRPose pose;
        return session.readLastWorldFromCameraPose(QV::XRFrameOfReferenceDefault, pose, 0);
    });
    // Waits until the service has counted the request. Killing it earlier could hit before the
    // call was under way and test something else.
    ASSERT_TRUE(eventually([&] { return standIn->command("served") != "served 0"; }, 10s));
    standIn->signal(SIGKILL);
    ASSERT_GE(standIn->waitForExit(), 0);
    ASSERT_EQ(inFlight.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(inFlight.get(), QV::XRStatusInternalError);
    // Connected means that the session still has its client, not that a service is alive. The
    // client's activity flag is what turns false once the loss is noticed.
    EXPECT_TRUE(session.isConnectedToServer());
    EXPECT_TRUE(eventually([] { return !kv::mutableClientActivity().isRunningInThisProcess(); }, 5s));
    QV::XRPose pose;
    EXPECT_EQ(session.readLastWorldFromCameraPose(QV::XRFrameOfReferenceDefault, pose, 0), 6);
    // Losing the service is not reported through the callback, and neither was the first
    // connection. The single count at the end is therefore the reconnect.
    EXPECT_EQ(reconnected.count(), 0);

    // How soon after the presence the session is back is pinned on a test clock in the watchdog's
    // tests; here, in real time on a possibly busy machine, only that it comes back.
    auto second = startStandIn();
    ASSERT_TRUE(reconnected.waitFor(1, 20s));
    EXPECT_EQ(session.readLastWorldFromCameraPose(QV::XRFrameOfReferenceDefault, pose, 0), 0);
    EXPECT_TRUE(pose.isValid());
    EXPECT_EQ(reconnected.count(), 1);
}

TEST_F(XRSessionTest, AServiceThatDiedHoldingAChannelIsReplacedCleanly) {
    auto standIn = startStandIn();
    ReconnectLatch reconnected;
    QV::XRSession session;
    ASSERT_EQ(session.connectToServer(reconnected.callback()), 0);
    ASSERT_EQ(standIn->command("fault 7 die-holding"), "ok");
    QV::XRPose pose;
    // The reply was written before the service died owning the channel's mutex, which the
    // client takes over.
    EXPECT_EQ(session.readLastWorldFromCameraPose(QV::XRFrameOfReferenceDefault, pose, 5.0), 0);
    ASSERT_GE(standIn->waitForExit(), 0);
    // A service back within one presence check is never seen gone; this one is seen gone first.
    ASSERT_TRUE(eventually([] { return !kv::mutableClientActivity().isRunningInThisProcess(); }, 5s));
    auto second = startStandIn();
    ASSERT_TRUE(reconnected.waitFor(1, 5s));
    // Repeated so that something left behind by the dead service would also show in a later call.
    // The frame read after the loop tries another channel.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(session.readLastWorldFromCameraPose(QV::XRFrameOfReferenceDefault, pose, 0), 0) << i;
    VL::ColorFrame frame;
    EXPECT_EQ(session.readLastVisibleFrame(frame, 0), 0);
}

TEST_F(XRSessionTest, ReconnectIsReportedOnlyOnceTheBuffersOpen) {
    auto standIn = startStandIn();
    ReconnectLatch reconnected;
    QV::XRSession session;
    ASSERT_EQ(session.connectToServer(reconnected.callback()), 0);
    standIn->stop();
    ASSERT_TRUE(eventually([] { return !kv::mutableClientActivity().isRunningInThisProcess(); }, 5s));
    // Clears away the named objects of the stopped service. Buffers left there could be opened by
    // the client, and the reconnect would be reported before the new service has made its own.
    standin::removeObjectsOfScope(scope_);

    // The service announces itself but creates its buffers only on the "buffers" command, which
    // holds open the gap between presence and readiness that the test looks into.
    auto presenceOnly = startStandIn({"--demo", "--presence-first"});
    EXPECT_FALSE(reconnected.waitFor(1, 1500ms)) << "no buffers yet: not reconnected";
    QV::XRPose pose;
    EXPECT_EQ(session.readLastWorldFromCameraPose(QV::XRFrameOfReferenceDefault, pose, 0), 6);
    ASSERT_EQ(presenceOnly->command("buffers"), "ok");
    ASSERT_TRUE(reconnected.waitFor(1, 5s));
    EXPECT_EQ(session.readLastWorldFromCameraPose(QV::XRFrameOfReferenceDefault, pose, 0), 0);
}

TEST_F(XRSessionTest, AClientOfAServiceMissingABufferFailsToInitialize) {
    // The service is present but lacks one buffer. The status is the same as for no service at
    // all, and the error text tells the two cases apart.
    auto standIn = startStandIn({"--skip-buffer", "XRClientControlOutput_High"});
    QV::XRSession session;
    EXPECT_EQ(session.connectToServer(nullptr), QV::XRStatusServiceUnavailable);
    EXPECT_STREQ(session.lastSessionError(), "The XR client failed to initialize!");
    EXPECT_FALSE(session.isConnectedToServer());
    int failures = 0;
    // Each comparison adds 1 for a match and 0 otherwise, so one missing buffer must leave exactly
    // one such message.
    for (const std::string& message : debuggerMessages()) failures += message == "!buf->initialize() failed";
    EXPECT_EQ(failures, 1);
}

TEST_F(XRSessionTest, ACallWhoseMachineWideMutexCannotBeTakenFailsWithoutARequest) {
    // An empty list replaces the default arguments, so this service runs without --demo.
    auto standIn = startStandIn({});
    QV::XRSession session;
    ASSERT_EQ(session.connectToServer(nullptr), QV::XRStatusSuccess);
    // A folder at the mutex's name is no mutex: nothing can be locked through it.
    std::string file;
    ASSERT_TRUE(kv::platform::objectFileName("Global\\Kelvarine_XRClient_High_Lock",
                                             kv::platform::ObjectKind::Mutex, file));
    // mkdir fails where something already has the name, so this also shows that connecting has not
    // yet created the mutex's file. The folder must be in place before the first call that locks
    // the mutex.
    ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
    QV::XRTrackingStatus status;
    EXPECT_EQ(session.readTrackingStatus(status, ""), QV::XRStatusInternalError);
    const std::string text = session.lastSessionError();
    EXPECT_NE(text.find("Global\\Kelvarine_XRClient_High_Lock"), std::string::npos) << text;
    EXPECT_NE(text.find(file), std::string::npos) << text;
    EXPECT_NE(text.find("so the call was not made"), std::string::npos) << text;
    // The count of served requests is still 0: the call gave up at the lock and wrote nothing to
    // the channel, where another client might have been at work.
    EXPECT_EQ(standIn->command("served"), "served 0");
    int reports = 0;
    for (const std::string& message : debuggerMessages())
        reports += message.rfind("System call failure in QV::SystemWideMutex::lock [CreateMutexA]", 0) == 0;
    EXPECT_EQ(reports, 1);

    // With the folder gone the same session succeeds, so the failed lock is not remembered, and
    // this request is the first one served.
    ASSERT_EQ(rmdir(file.c_str()), 0);
    EXPECT_EQ(session.readTrackingStatus(status, ""), QV::XRStatusSuccess);
    EXPECT_EQ(standIn->command("served"), "served 1");
}

TEST_F(XRSessionTest, StatusRepliesPassThroughTheSession) {
    auto standIn = startStandIn();
    QV::XRSession session;
    ASSERT_EQ(session.connectToServer(nullptr), 0);
    QV::XRPose pose;
    ASSERT_EQ(standIn->command("fault 7 status5"), "ok");
    // Empties the recorded messages, so that the check after the call speaks about the status
    // reply alone: status 5 reaches the caller unchanged and without a debugger message.
    clearRecords();
    EXPECT_EQ(session.readLastWorldFromCameraPose(QV::XRFrameOfReferenceDefault, pose, 0), 5);
    EXPECT_TRUE(debuggerMessages().empty());
    ASSERT_EQ(standIn->command("fault 7 longtext"), "ok");
    EXPECT_EQ(session.readLastWorldFromCameraPose(QV::XRFrameOfReferenceDefault, pose, 0), 6);
    EXPECT_TRUE(printed("Unable to call_ReadLastWorldPose"));
    // Function 0 is the start request. A reply of the wrong type becomes the session's own status
    // and text for a start that failed.
    ASSERT_EQ(standIn->command("fault 0 type 1"), "ok");
    EXPECT_EQ(session.startTracking(QV::XRSessionSettings()), QV::XRStatusServiceUnavailable);
    EXPECT_STREQ(session.lastSessionError(), "The XR service could not start the session!");
    // The stereo pair is read from a reply of any type but the status message; a depth frame only
    // from its own type.
    ASSERT_EQ(standIn->command("stereo-type 4"), "ok");
    VL::MultiCameraColorFrame pair;
    EXPECT_EQ(session.readLastStereoPair(pair, 0, VL::OwnImage), 0);
    EXPECT_EQ(pair.getNumberOfCameras(), 2);
    ASSERT_EQ(standIn->command("fault 15 type 10"), "ok");
    VL::DepthFrame depth;
    EXPECT_EQ(session.readLastDepthFrame(depth, 0), QV::XRStatusInternalError);
    EXPECT_FALSE(depth.isValid());
    // Two replies to one request: the stale one is not taken as the next call's answer.
    ASSERT_EQ(standIn->command("fault-clear"), "ok");
    // Faults set earlier are cleared first, so that the next request, the pose read below, is
    // answered normally except that the reply comes twice.
    ASSERT_EQ(standIn->command("fault-nth 1 twice"), "ok");
    EXPECT_EQ(session.readLastWorldFromCameraPose(QV::XRFrameOfReferenceDefault, pose, 0), 0);
    // Once the second reply is in the buffer (nothing tells a late reply from an answer that
    // arrives after the next request), the next call must not take it for its own.
    const auto count = [&](const std::string& what) {
        const std::string line = standIn->command(what);
        return std::stol(line.substr(line.find(' ') + 1));
    };
    // One reply more than requests served means that the duplicate has been written. Without this
    // wait the next call could go out before the stale reply exists.
    ASSERT_TRUE(eventually([&] { return count("replied") == count("served") + 1; }, 5s));
    // 42 is a time the earlier pose read did not ask for, so finding it in the result shows that
    // the answer belongs to this request.
    EXPECT_EQ(session.predictWorldFromCameraPose(QV::XRFrameOfReferenceDefault, 42.0, pose), 0);
    EXPECT_EQ(pose.timestamp, 42.0);
}

// Run in a child process by the next test: a session kept in a static, as an application may keep
// one, is destroyed at exit after the library's own named objects would have been.
TEST(DISABLED_XRSessionChild, StaticSessionConnectsAndExits) {
    static QV::XRSession session;
    ASSERT_EQ(session.connectToServer(nullptr), QV::XRStatusSuccess);
    QV::XRPose pose;
    EXPECT_EQ(session.readLastWorldFromCameraPose(QV::XRFrameOfReferenceDefault, pose, 0.0), 0);
}

TEST_F(XRSessionTest, AStaticSessionLetsTheProcessExitCleanly) {
    auto standIn = startStandIn();
    std::vector<char*> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.push_back(*e);
    // posix_spawn takes the environment as an array ended by a null pointer. The child gets a full
    // copy of this process's variables.
    environment.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=DISABLED_XRSessionChild.*";
    // The filter alone would select the child test without running it, because its DISABLED_
    // prefix keeps it out of ordinary runs.
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, environment.data()), 0);
    int status = 0;
    pid_t done = 0;
    const bool exited = eventually(
        [&] {
            // eventually does not pause between tries, so the condition sleeps to avoid spinning
            // for as long as the child runs.
            std::this_thread::sleep_for(10ms);
            // With WNOHANG, waitpid returns 0 while the child is still running, and its process id
            // once it has ended and been collected.
            return (done = waitpid(child, &status, WNOHANG)) != 0;
        },
        60s);
    if (!exited) {
        ::kill(child, SIGKILL);
        // Collects the killed child so that it does not remain as a zombie. FAIL then leaves the
        // test before the exit status is examined.
        waitpid(child, &status, 0);
        FAIL() << "the child did not exit";
    }
    // A crash while statics are destroyed would end the child by a signal, for which WEXITSTATUS
    // has no meaning. The way it ended is therefore checked before the exit code.
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
