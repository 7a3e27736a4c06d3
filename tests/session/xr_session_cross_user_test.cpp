// What another local user can do to a session: at worst make its calls fail, with a text that
// says why, never make two of the owner's processes share a priority channel at once.

#include "QV/XRSession.h"

#include "../platform/other_user.h"
#include "platform/named_object.h"
#include "platform/system_error.h"
#include "session_test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>

namespace {

using namespace std::chrono_literals;
using otheruser::asUser;
using otheruser::kIntruder;
using otheruser::kVictim;

constexpr const char* kLowMutex = "Global\\Kelvarine_XRClient_Low_Lock";
constexpr const char* kVeryLowMutex = "Global\\Kelvarine_XRClient_VeryLow_Lock";

class SessionCrossUserTest : public SessionTest {
  protected:
    void SetUp() override {
        SessionTest::SetUp();
        if (const char* runtime = std::getenv(kv::platform::kRuntimeFolderVariable)) savedRuntime_ = runtime;
        unsetenv(kv::platform::kRuntimeFolderVariable);
        if (!otheruser::canSwitchUsers())
            GTEST_SKIP() << "cross-user checks need root with the right to switch users; skipped";
    }
    void TearDown() override {
        for (uid_t user : {kIntruder, kVictim})
            std::filesystem::remove_all("/dev/shm/vtx.u" + std::to_string(user));
        if (!runtime_.empty()) std::filesystem::remove_all(runtime_);
        SessionTest::TearDown();
        if (!savedRuntime_.empty()) setenv(kv::platform::kRuntimeFolderVariable, savedRuntime_.c_str(), 1);
    }

    static std::string fileOf(const char* name) {
        std::string file;
        EXPECT_TRUE(kv::platform::objectFileName(name, kv::platform::ObjectKind::Mutex, file));
        return file;
    }

    // Runs body in a child process as the owner; body may pause once, and the test runs between
    // (as root) while it waits. The child's exit status: 0 when every check in it held.
    static int asOwnerWithAPause(
        const std::function<int(const std::function<void()>& pause)>& body,
        const std::function<void()>& between = [] {}) {
        int toParent[2], toChild[2];
        if (pipe(toParent) != 0 || pipe(toChild) != 0) return -1;
        const pid_t child = fork();
        if (child == 0) {
            ::close(toParent[0]);
            ::close(toChild[1]);
            if (!otheruser::become(kVictim)) _exit(otheruser::kCannotSwitchUsers);
            const auto pause = [&] {
                char byte = 0;
                if (write(toParent[1], &byte, 1) != 1 || read(toChild[0], &byte, 1) != 1) _exit(99);
            };
            _exit(body(pause));
        }
        ::close(toParent[1]);
        ::close(toChild[0]);
        char byte = 0;
        if (read(toParent[0], &byte, 1) == 1) {
            between();
            if (write(toChild[1], &byte, 1) != 1) kill(child, SIGKILL);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ::close(toParent[0]);
        ::close(toChild[1]);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string runtime_;
    std::string savedRuntime_;
};

double served(standin::Launcher& standIn) {
    const std::string reply = standIn.command("served");
    return reply.rfind("served ", 0) == 0 ? std::atof(reply.c_str() + 7) : -1;
}

bool poseCallAnswers(QV::XRSession& session, double time) {
    QV::XRPose pose;
    return session.readLastWorldFromCameraPose(QV::XRFrameOfReferenceDefault, pose, time) == 0 &&
           pose.timestamp == time;
}

TEST_F(SessionCrossUserTest,
       AMutexNameTakenByAnotherUserFailsTheCallAndTheOwnersProcessesStillExcludeEachOther) {
    const std::string low = fileOf(kLowMutex);
    for (mode_t mode : {0600, 0666}) {
        SCOPED_TRACE(::testing::Message() << "the intruder's file has mode " << std::oct << mode);
        ASSERT_EQ(asUser(kIntruder,
                         [&] {
                             const int file = ::open(low.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
                             return file >= 0 && fchmod(file, mode) == 0 ? 0 : 1;
                         }),
                  0);
        const int outcome = asOwnerWithAPause(
            [&](const std::function<void()>& pause) {
                standin::Launcher standIn(standInPath());
                if (!standIn.start()) return 10;
                QV::XRSession session;
                if (session.connectToServer(nullptr) != QV::XRStatusSuccess) return 11;
                QV::XRPose pose;
                if (session.readLastWorldFromCameraPose(QV::XRFrameOfReferenceDefault, pose, 1) !=
                    QV::XRStatusInternalError)
                    return 12;
                const std::string text = session.lastSessionError();
                if (text.find(kLowMutex) == std::string::npos || text.find(low) == std::string::npos ||
                    text.find("belongs to another user") == std::string::npos)
                    return 13;
                if (served(standIn) != 0) return 14;  // no request reached the service
                // The stand-in, another process of the owner, cannot hold it either.
                if (standIn.command("hold Low") != "ok") return 15;

                pause();  // the intruder removes its file
                if (!poseCallAnswers(session, 2) || served(standIn) != 1) return 16;
                struct stat status {};
                if (stat(low.c_str(), &status) != 0 || status.st_uid != kVictim) return 17;
                // Now the owner's two processes exclude each other through the owner's own file.
                if (standIn.command("unhold Low") != "ok" || standIn.command("hold Low") != "ok") return 18;
                auto call = std::async(std::launch::async, [&] { return poseCallAnswers(session, 3); });
                if (call.wait_for(200ms) != std::future_status::timeout) return 19;
                if (standIn.command("unhold Low") != "ok") return 20;
                if (call.wait_for(10s) != std::future_status::ready || !call.get()) return 21;
                return 0;
            },
            [&] { asUser(kIntruder, [&] { return unlink(low.c_str()); }); });
        EXPECT_EQ(outcome, 0);
        // The owner's processes ended without closing their handles: a stale file stays behind.
        std::filesystem::remove(low);
    }
}

TEST_F(SessionCrossUserTest, AnotherUsersLockOnTheOwnersMutexFileFailsTheCallAfterItsBound) {
    const std::string veryLow = fileOf(kVeryLowMutex);
    std::unique_ptr<otheruser::Holder> intruder;
    const int outcome = asOwnerWithAPause(
        [&](const std::function<void()>& pause) {
            standin::Launcher standIn(standInPath());
            if (!standIn.start()) return 10;
            QV::XRSession session;
            if (session.connectToServer(nullptr) != QV::XRStatusSuccess) return 11;
            // The stand-in's handle keeps the owner's file while the intruder locks it.
            if (standIn.command("hold VeryLow") != "ok" || standIn.command("unhold VeryLow") != "ok")
                return 12;
            pause();
            QV::XRPose pose;
            if (session.ultraLowLatencyPredictWorldFromCameraPose(QV::XRFrameOfReferenceDefault, 1, pose,
                                                                  pose) != QV::XRStatusInternalError)
                return 13;
            const std::string text = session.lastSessionError();
            if (text.find(kVeryLowMutex) == std::string::npos ||
                text.find(kv::platform::errorMessage(kv::platform::kErrorObjectKeptLocked)) ==
                    std::string::npos)
                return 14;
            if (served(standIn) != 0) return 15;
            return 0;
        },
        [&] {
            // However the intruder came by a descriptor (here, one root opened for it): the file
            // itself is closed to other users.
            const int file = ::open(veryLow.c_str(), O_RDONLY);
            intruder =
                std::make_unique<otheruser::Holder>(kIntruder, [file] { return flock(file, LOCK_EX); });
            if (file >= 0) ::close(file);
            EXPECT_EQ(intruder->outcome(), 0) << "the intruder's lock";
        });
    EXPECT_EQ(outcome, 0);
}

TEST_F(SessionCrossUserTest, WithARuntimeFolderASquattedUserFolderChangesNothing) {
    const std::string squatted = "/dev/shm/vtx.u" + std::to_string(kVictim);
    ASSERT_EQ(asUser(kIntruder, [&] { return mkdir(squatted.c_str(), 0777) == 0 ? 0 : 1; }), 0);
    // Without one, the owner's service cannot make its channel, and the owner learns where the way
    // out is.
    EXPECT_EQ(asOwnerWithAPause([&](const std::function<void()>&) {
                  standin::Launcher standIn(standInPath());
                  if (standIn.start() || standIn.readyLine() != "error cannot create the buffers") return 1;
                  const std::string why = kv::platform::errorMessage(kv::platform::kErrorUserFolderTaken);
                  return why.find(squatted) != std::string::npos &&
                                 why.find("XDG_RUNTIME_DIR") != std::string::npos
                             ? 0
                             : 2;
              }),
              0);

    char path[] = "/tmp/vtx-runtime-XXXXXX";
    ASSERT_NE(mkdtemp(path), nullptr);
    runtime_ = path;
    ASSERT_EQ(chown(path, kVictim, kVictim), 0);
    ASSERT_EQ(chmod(path, 0700), 0);
    EXPECT_EQ(asOwnerWithAPause([&](const std::function<void()>&) {
                  setenv(kv::platform::kRuntimeFolderVariable, runtime_.c_str(), 1);
                  standin::Launcher standIn(standInPath());
                  if (!standIn.start()) return 1;
                  QV::XRSession session;
                  if (session.connectToServer(nullptr) != QV::XRStatusSuccess) return 2;
                  if (!poseCallAnswers(session, 7) || served(standIn) != 1) return 3;
                  return std::filesystem::is_empty(squatted) ? 0 : 4;
              }),
              0);
}

}  // namespace
