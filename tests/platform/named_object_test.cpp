#include "platform/named_mutex.h"
#include "platform/named_object.h"
#include "platform/named_presence.h"
#include "platform/named_semaphore.h"
#include "platform/named_shared_memory.h"
#include "platform/system_error.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

using namespace kv::platform;

namespace {

// Each test runs in a name space of its own and removes whatever it leaves in /dev/shm.
class NamedObjectTest : public ::testing::Test {
  protected:
    void SetUp() override {
        scope_ = "pt" + std::to_string(getpid());
        setenv(kObjectNamespaceVariable, scope_.c_str(), 1);
    }
    void TearDown() override {
        for (const auto& entry : std::filesystem::directory_iterator("/dev/shm"))
            if (entry.path().filename().string().rfind("vtx." + scope_ + ".", 0) == 0)
                std::filesystem::remove(entry.path());
        unsetenv(kObjectNamespaceVariable);
    }
    static std::string pathOf(const std::string& name, ObjectKind kind) {
        std::string file;
        EXPECT_TRUE(objectFileName(name, kind, file));
        return "/dev/shm" + file;
    }
    // Runs body in a child process and returns its exit status.
    template <typename Body>
    static int inChild(Body body) {
        pid_t child = fork();
        if (child == 0) _exit(body());
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string scope_;
};

TEST_F(NamedObjectTest, NamesAreScopedByUserPrefixAndKind) {
    std::string local, global, mutex, plain;
    ASSERT_TRUE(objectFileName("Local\\Chan_Data", ObjectKind::SharedMemory, local));
    ASSERT_TRUE(objectFileName("Global\\Chan_Data", ObjectKind::SharedMemory, global));
    ASSERT_TRUE(objectFileName("Local\\Chan_Data", ObjectKind::Mutex, mutex));
    ASSERT_TRUE(objectFileName("Chan_Data", ObjectKind::SharedMemory, plain));
    EXPECT_EQ(local, "/vtx." + scope_ + ".u" + std::to_string(geteuid()) + ".shm.Chan_Data");
    EXPECT_EQ(global, "/vtx." + scope_ + ".g.shm.Chan_Data");
    EXPECT_NE(local, mutex);
    EXPECT_EQ(local, plain);

    std::string escaped;
    ASSERT_TRUE(objectFileName("Local\\a/b.c\\d", ObjectKind::Presence, escaped));
    EXPECT_EQ(escaped.find('/', 1), std::string::npos);
    EXPECT_NE(escaped.find("a%2Fb%2Ec%5Cd"), std::string::npos);

    std::string tooLong;
    EXPECT_FALSE(objectFileName("Local\\" + std::string(300, 'x'), ObjectKind::Mutex, tooLong));
    EXPECT_EQ(lastError(), ENAMETOOLONG);
    EXPECT_FALSE(objectFileName("Local\\", ObjectKind::Mutex, tooLong));
}

TEST_F(NamedObjectTest, ObjectLivesWhileAHandleHoldsIt) {
    const std::string name = "Local\\Life_Data";
    NamedSharedMemory opener;
    EXPECT_FALSE(opener.open(name, true));
    EXPECT_EQ(lastError(), ENOENT);

    bool existed = true;
    NamedSharedMemory creator;
    ASSERT_TRUE(creator.create(name, 1024, existed));
    EXPECT_FALSE(existed);
    struct stat status {};
    ASSERT_EQ(stat(pathOf(name, ObjectKind::SharedMemory).c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 4096);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    NamedSharedMemory second;
    ASSERT_TRUE(second.create(name, 1024, existed));
    EXPECT_TRUE(existed);
    EXPECT_EQ(lastError(), EEXIST);
    ASSERT_TRUE(opener.open(name, false));

    creator.close();
    second.close();
    EXPECT_TRUE(NamedObject::isHeld(name, ObjectKind::SharedMemory));
    opener.close();
    EXPECT_FALSE(NamedObject::isHeld(name, ObjectKind::SharedMemory));
    EXPECT_NE(stat(pathOf(name, ObjectKind::SharedMemory).c_str(), &status), 0)
        << "the last handle removes the name";
}

TEST_F(NamedObjectTest, StaleFileCountsAsAbsentAndIsReinitialised) {
    const std::string name = "Local\\Stale_Data";
    const std::string path = pathOf(name, ObjectKind::SharedMemory);
    int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(ftruncate(descriptor, 4096), 0);
    ASSERT_EQ(pwrite(descriptor, "junk", 4, 0), 4);
    ::close(descriptor);

    NamedSharedMemory opener;
    EXPECT_FALSE(opener.open(name, false));
    EXPECT_EQ(lastError(), ENOENT);
    bool existed = true;
    NamedSharedMemory creator;
    ASSERT_TRUE(creator.create(name, 8192, existed));
    EXPECT_FALSE(existed);
    auto* view = static_cast<const char*>(creator.mapView(8192, false));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(std::memcmp(view, "\0\0\0\0", 4), 0);
    EXPECT_TRUE(unmapView(view));
}

TEST_F(NamedObjectTest, LocalObjectOfAnotherOwnerOrModeIsRefused) {
    const std::string name = "Local\\Foreign_Data";
    const std::string path = pathOf(name, ObjectKind::SharedMemory);
    int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(fchmod(descriptor, 0644), 0);
    ::close(descriptor);
    bool existed = false;
    NamedSharedMemory creator;
    EXPECT_FALSE(creator.create(name, 4096, existed));
    EXPECT_EQ(lastError(), EACCES);
    EXPECT_FALSE(NamedObject::isHeld(name, ObjectKind::SharedMemory));

    if (geteuid() == 0) {  // only root can hand a file to another user
        ASSERT_EQ(chmod(path.c_str(), 0600), 0);
        ASSERT_EQ(chown(path.c_str(), 12345, 12345), 0);
        EXPECT_FALSE(creator.create(name, 4096, existed));
        EXPECT_EQ(lastError(), EACCES);
    }
}

TEST_F(NamedObjectTest, GlobalObjectIsOpenToEveryone) {
    NamedPresence presence;
    ASSERT_TRUE(presence.hold("Global\\Everyone_Lock"));
    struct stat status {};
    ASSERT_EQ(stat(pathOf("Global\\Everyone_Lock", ObjectKind::Presence).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0666u);
}

TEST_F(NamedObjectTest, ViewsAreCheckedAgainstTheBlock) {
    bool existed = false;
    NamedSharedMemory creator;
    ASSERT_TRUE(creator.create("Local\\View_Data", 5000, existed));
    EXPECT_EQ(creator.mapView(8193, true), nullptr);
    void* whole = creator.mapView(0, false);
    EXPECT_NE(whole, nullptr);
    EXPECT_TRUE(unmapView(whole));
    auto* writable = static_cast<unsigned char*>(creator.mapView(8192, true));
    ASSERT_NE(writable, nullptr);
    writable[8191] = 7;

    NamedSharedMemory reader;
    ASSERT_TRUE(reader.open("Local\\View_Data", false));
    EXPECT_EQ(reader.mapView(16, true), nullptr);
    EXPECT_EQ(lastError(), EACCES);
    auto* readable = static_cast<const unsigned char*>(reader.mapView(8192, false));
    ASSERT_NE(readable, nullptr);
    EXPECT_EQ(readable[8191], 7);
    EXPECT_TRUE(unmapView(readable));
    EXPECT_TRUE(unmapView(writable));
    EXPECT_FALSE(unmapView(writable));
    EXPECT_FALSE(unmapView(nullptr));

    // A peer shrinks the block after a handle was opened and before its first view: a view
    // past the new end would fault.
    NamedSharedMemory late;
    ASSERT_TRUE(late.open("Local\\View_Data", false));
    ASSERT_EQ(truncate(pathOf("Local\\View_Data", ObjectKind::SharedMemory).c_str(), 4096), 0);
    EXPECT_EQ(late.mapView(8192, false), nullptr);
    EXPECT_EQ(lastError(), ENOMEM);
    auto* first = static_cast<const unsigned char*>(late.mapView(0, false));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first[4095], 0);
    EXPECT_TRUE(unmapView(first));

    // And again under the mapping that the first view made.
    ASSERT_EQ(truncate(pathOf("Local\\View_Data", ObjectKind::SharedMemory).c_str(), 100), 0);
    EXPECT_EQ(late.mapView(4096, false), nullptr);
    EXPECT_EQ(lastError(), ENOMEM);
    EXPECT_EQ(late.mapView(0, false), nullptr);
    auto* rest = static_cast<const unsigned char*>(late.mapView(100, false));
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(rest[99], 0);
    EXPECT_TRUE(unmapView(rest));
}

TEST_F(NamedObjectTest, MutexIsRecursiveAndTimesOutForOthers) {
    bool existed = false;
    NamedMutex mutex;
    ASSERT_TRUE(mutex.create("Local\\Rec_Mutex", existed));
    EXPECT_EQ(mutex.wait(0), WaitResult::Acquired);
    EXPECT_EQ(mutex.wait(kInfiniteWait), WaitResult::Acquired);

    WaitResult other = WaitResult::Failed;
    std::thread([&] {
        NamedMutex handle;
        ASSERT_TRUE(handle.open("Local\\Rec_Mutex"));
        auto start = std::chrono::steady_clock::now();
        other = handle.wait(50);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
    }).join();
    EXPECT_EQ(other, WaitResult::TimedOut);

    EXPECT_TRUE(mutex.release());
    EXPECT_TRUE(mutex.release());
    EXPECT_FALSE(mutex.release()) << "released more often than taken";
    std::thread([&] {
        NamedMutex handle;
        ASSERT_TRUE(handle.open("Local\\Rec_Mutex"));
        other = handle.wait(50);
        handle.release();
    }).join();
    EXPECT_EQ(other, WaitResult::Acquired);
}

TEST_F(NamedObjectTest, MutexOfADeadProcessIsAbandonedAndTakenOver) {
    bool existed = false;
    NamedMutex mutex;
    ASSERT_TRUE(mutex.create("Local\\Dead_Mutex", existed));
    const int child = inChild([] {
        NamedMutex handle;
        if (!handle.open("Local\\Dead_Mutex")) return 1;
        return handle.wait(1000) == WaitResult::Acquired ? 0 : 2;  // ends still owning it
    });
    ASSERT_EQ(child, 0);
    EXPECT_EQ(mutex.wait(1000), WaitResult::Abandoned);
    EXPECT_TRUE(mutex.release());
    EXPECT_EQ(mutex.wait(0), WaitResult::Acquired) << "consistent again after the take-over";
    EXPECT_TRUE(mutex.release());
}

TEST_F(NamedObjectTest, MutexClosedWhileOwnedIsAbandonedWhenTheThreadEnds) {
    bool existed = false;
    NamedMutex mutex;
    ASSERT_TRUE(mutex.create("Local\\Closed_Mutex", existed));
    std::thread([] {
        NamedMutex handle;
        ASSERT_TRUE(handle.open("Local\\Closed_Mutex"));
        ASSERT_EQ(handle.wait(0), WaitResult::Acquired);
        handle.close();
    }).join();
    EXPECT_EQ(mutex.wait(1000), WaitResult::Abandoned);
    EXPECT_TRUE(mutex.release());
}

TEST_F(NamedObjectTest, SemaphoreCountsUpToItsMaximum) {
    bool existed = false;
    NamedSemaphore semaphore;
    ASSERT_TRUE(semaphore.create("Local\\Count_Sem", 0, 2, existed));
    NamedSemaphore opened;
    ASSERT_TRUE(opened.open("Local\\Count_Sem"));
    EXPECT_EQ(opened.wait(10), WaitResult::TimedOut);
    EXPECT_TRUE(semaphore.post());
    EXPECT_TRUE(semaphore.post());
    EXPECT_FALSE(semaphore.post());
    EXPECT_EQ(lastError(), kErrorTooManyPosts);
    EXPECT_EQ(errorMessage(kErrorTooManyPosts), "Too many posts were made to a semaphore.");
    EXPECT_EQ(opened.wait(0), WaitResult::Acquired);
    EXPECT_EQ(opened.wait(0), WaitResult::Acquired);
    EXPECT_EQ(opened.wait(0), WaitResult::TimedOut);

    NamedSemaphore bad;
    EXPECT_FALSE(bad.create("Local\\Bad_Sem", 3, 2, existed));
}

TEST_F(NamedObjectTest, SemaphorePostWakesAWaiterInAnotherProcess) {
    bool existed = false;
    NamedSemaphore semaphore;
    ASSERT_TRUE(semaphore.create("Local\\Wake_Sem", 0, 2, existed));
    NamedSemaphore reply;
    ASSERT_TRUE(reply.create("Local\\Reply_Sem", 0, 2, existed));
    pid_t child = fork();
    if (child == 0) {
        NamedSemaphore in, out;
        if (!in.open("Local\\Wake_Sem") || !out.open("Local\\Reply_Sem")) _exit(1);
        if (in.wait(5000) != WaitResult::Acquired) _exit(2);
        out.post();
        _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(semaphore.post());
    EXPECT_EQ(reply.wait(5000), WaitResult::Acquired);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(NamedObjectTest, PresenceEndsWithItsProcess) {
    const std::string name = "Global\\Presence_Lock";
    EXPECT_FALSE(NamedPresence::isHeldAnywhere(name));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        NamedPresence presence;
        char byte = presence.hold(name) ? 1 : 0;
        if (write(ready[1], &byte, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 1);
    EXPECT_TRUE(NamedPresence::isHeldAnywhere(name));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(NamedPresence::isHeldAnywhere(name));
    ::close(ready[0]);
    ::close(ready[1]);

    NamedPresence mine;
    EXPECT_TRUE(mine.hold(name)) << "a stale marker is taken afresh";
    EXPECT_TRUE(NamedPresence::isHeldAnywhere(name));
    mine.drop();
    EXPECT_FALSE(NamedPresence::isHeldAnywhere(name));
}

}  // namespace
