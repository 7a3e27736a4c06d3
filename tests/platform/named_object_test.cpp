/*
 * Exercises named mutexes, semaphores, shared memory and presences across handles, threads,
 * processes and users. The tests mix library calls with direct stat, open, truncate and link calls
 * on the path that objectFileName gives for the same name, so they check both the behaviour and
 * the file behind it. The namespace variable has to be set before a name is resolved, and forked
 * children inherit it, which is how they meet the parent's objects. A child reports through its
 * exit status, because an expectation that fails in a forked copy would not reach the parent's
 * result: zero is success, and other numbers tell which step failed.
 */
#include "platform/named_mutex.h"
#include "platform/named_object.h"
#include "platform/named_presence.h"
#include "platform/named_semaphore.h"
#include "platform/named_shared_memory.h"
#include "platform/system_error.h"
#include "other_user.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>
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
        // The process id separates test runs side by side. Tests within one process share the
        // scope, so they rely on TearDown to leave no file behind for the next one.
        scope_ = "pt" + std::to_string(getpid());
        setenv(kObjectNamespaceVariable, scope_.c_str(), 1);
        // The private objects go below the shared-memory folder unless a test names a runtime
        // folder itself.
        if (const char* runtime = std::getenv(kRuntimeFolderVariable)) savedRuntimeFolder_ = runtime;
        unsetenv(kRuntimeFolderVariable);
    }
    void TearDown() override {
        // Global objects lie directly in /dev/shm and private ones in the user's folder, so both
        // are swept. The error_code form makes a missing folder an empty loop instead of an
        // exception, as after a test that made no private object. The dot after the scope matters:
        // "vtx.pt12." does not match a file of scope pt123.
        for (const std::string& folder : {std::string("/dev/shm"), userFolder()}) {
            std::error_code error;
            for (const auto& entry : std::filesystem::directory_iterator(folder, error))
                if (entry.path().filename().string().rfind("vtx." + scope_ + ".", 0) == 0)
                    std::filesystem::remove(entry.path());
        }
        unsetenv(kObjectNamespaceVariable);
        if (!savedRuntimeFolder_.empty())
            setenv(kRuntimeFolderVariable, savedRuntimeFolder_.c_str(), 1);
        else
            unsetenv(kRuntimeFolderVariable);
    }
    // A folder as the system makes for a user at login: the user's, mode 0700.
    static std::string makeRuntimeFolder(uid_t user = geteuid()) {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal. Giving the folder to another user needs root; if a step
        // fails the result is empty, which callers must check before they use the path.
        char path[] = "/tmp/vtx-runtime-XXXXXX";
        if (!mkdtemp(path) || chmod(path, 0700) != 0 || chown(path, user, user) != 0) return std::string();
        return path;
    }
    static std::string userFolder(uid_t user = geteuid()) { return "/dev/shm/vtx.u" + std::to_string(user); }
    // Makes sure the user's folder exists, for tests that place files in it themselves.
    static void useUserFolder() {
        // Holding a private presence makes the folder as a side effect. The presence itself ends
        // with this function, while the folder stays for the files that the tests then place by
        // hand. A failed assertion here returns from this helper only, not from the calling test.
        NamedPresence presence;
        ASSERT_TRUE(presence.hold("Local\\Folder_Lock"));
    }
    static std::string pathOf(const std::string& name, ObjectKind kind) {
        std::string file;
        // A fatal assertion cannot be used in a function that returns a value, so a failure is
        // recorded and the caller goes on with whatever the string holds.
        EXPECT_TRUE(objectFileName(name, kind, file));
        return file;
    }
    // Runs body in a child process and returns its exit status.
    template <typename Body>
    static int inChild(Body body) {
        // _exit keeps the child from running the destructors of objects copied from the parent and
        // from going on with the test run. The body's own local handles are still destroyed when
        // it returns, just before that. A child killed by a signal gives -1, so a crash cannot
        // pass for success.
        pid_t child = fork();
        if (child == 0) _exit(body());
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string scope_;
    // Empty means that there was nothing to put back, and TearDown then leaves the variable unset.
    std::string savedRuntimeFolder_;
};

TEST_F(NamedObjectTest, NamesAreScopedByUserPrefixAndKind) {
    std::string local, global, mutex, plain;
    ASSERT_TRUE(objectFileName("Local\\Chan_Data", ObjectKind::SharedMemory, local));
    ASSERT_TRUE(objectFileName("Global\\Chan_Data", ObjectKind::SharedMemory, global));
    ASSERT_TRUE(objectFileName("Local\\Chan_Data", ObjectKind::Mutex, mutex));
    ASSERT_TRUE(objectFileName("Chan_Data", ObjectKind::SharedMemory, plain));
    const std::string user = "u" + std::to_string(geteuid());
    // With scope pt42 and user 1000, the local name becomes
    // /dev/shm/vtx.u1000/vtx.pt42.u1000.shm.Chan_Data and the global one
    // /dev/shm/vtx.pt42.g.shm.Chan_Data. The kind is part of the file name, so a mutex and a block
    // of the same name do not collide, and a name without a prefix counts as local.
    EXPECT_EQ(local, userFolder() + "/vtx." + scope_ + "." + user + ".shm.Chan_Data");
    EXPECT_EQ(global, "/dev/shm/vtx." + scope_ + ".g.shm.Chan_Data");
    EXPECT_NE(local, mutex);
    EXPECT_EQ(local, plain);

    std::string escaped;
    // The name is a/b.c\d once C++ has read the literal. The slash, the dot and the backslash
    // become %2F, %2E and %5C, so the last slash in the path is still the one that follows the
    // user's folder, at the index equal to that folder's length.
    ASSERT_TRUE(objectFileName("Local\\a/b.c\\d", ObjectKind::Presence, escaped));
    EXPECT_EQ(escaped.rfind('/'), userFolder().size()) << "no separator after the user's folder";
    EXPECT_NE(escaped.find("a%2Fb%2Ec%5Cd"), std::string::npos);

    std::string tooLong;
    // 300 characters go past the 255 bytes that Linux allows for one file name, and the call
    // reports this itself before a file is touched. A prefix with nothing behind it, tried next,
    // is refused too.
    EXPECT_FALSE(objectFileName("Local\\" + std::string(300, 'x'), ObjectKind::Mutex, tooLong));
    EXPECT_EQ(lastError(), ENAMETOOLONG);
    EXPECT_FALSE(objectFileName("Local\\", ObjectKind::Mutex, tooLong));
}

TEST_F(NamedObjectTest, PrivateObjectsGoToTheRuntimeFolderWhileItIsTheUsersAlone) {
    const std::string runtime = makeRuntimeFolder();
    ASSERT_FALSE(runtime.empty());
    // The value ends in a slash and localObjectFolder has to return it without one; the path
    // comparisons below build on the form without it.
    setenv(kRuntimeFolderVariable, (runtime + "/").c_str(), 1);
    EXPECT_EQ(localObjectFolder(), runtime);
    const std::string path = pathOf("Local\\Runtime_Data", ObjectKind::SharedMemory);
    EXPECT_EQ(path.rfind(runtime + "/vtx." + scope_ + ".", 0), 0u) << path;
    EXPECT_EQ(pathOf("Global\\Runtime_Data", ObjectKind::SharedMemory).rfind("/dev/shm/", 0), 0u);

    // Starts as the opposite of what is expected, so the check after create also shows that the
    // call wrote the flag. Other tests here do the same.
    bool existed = true;
    NamedSharedMemory memory;
    ASSERT_TRUE(memory.create("Local\\Runtime_Data", 4096, existed));
    EXPECT_FALSE(existed);
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // Cutting the runtime folder off the path leaves "/vtx." and the rest of the file name. The
    // same file must not turn up below the fallback folder, or two processes could pick different
    // places.
    EXPECT_NE(stat((userFolder() + path.substr(runtime.size())).c_str(), &status), 0)
        << "nothing below the shared-memory folder";
    // A peer of the same user, with the same environment, finds it by name.
    EXPECT_EQ(inChild([] {
                  NamedSharedMemory peer;
                  NamedMutex mutex;
                  bool existed = false;
                  return peer.open("Local\\Runtime_Data", false) &&
                                 mutex.create("Local\\Runtime_Mutex", existed) &&
                                 mutex.wait(0) == WaitResult::Acquired
                             ? 0
                             : 1;
              }),
              0);
    // The child's handle was closed when its body returned, so this one is the last.
    memory.close();
    EXPECT_NE(stat(path.c_str(), &status), 0) << "the last handle removes the name";

    // A folder others may enter, a relative path or no folder at all is not used.
    for (const std::string& unusable : {std::string("run/user"), runtime + "/absent", std::string("/tmp")}) {
        setenv(kRuntimeFolderVariable, unusable.c_str(), 1);
        EXPECT_EQ(localObjectFolder(), userFolder()) << unusable;
    }
    // The very folder accepted above at mode 0700 is turned down at 0755. The mode is therefore
    // looked at on each lookup, not remembered from the first one.
    ASSERT_EQ(chmod(runtime.c_str(), 0755), 0);
    setenv(kRuntimeFolderVariable, runtime.c_str(), 1);
    EXPECT_EQ(localObjectFolder(), userFolder());
    std::filesystem::remove_all(runtime);
}

TEST_F(NamedObjectTest, ObjectLivesWhileAHandleHoldsIt) {
    const std::string name = "Local\\Life_Data";
    NamedSharedMemory opener;
    // Opening does not create: without a live object it fails with ENOENT, even when write access
    // is asked for.
    EXPECT_FALSE(opener.open(name, true));
    EXPECT_EQ(lastError(), ENOENT);

    bool existed = true;
    NamedSharedMemory creator;
    ASSERT_TRUE(creator.create(name, 1024, existed));
    EXPECT_FALSE(existed);
    struct stat status {};
    ASSERT_EQ(stat(pathOf(name, ObjectKind::SharedMemory).c_str(), &status), 0);
    // Sizes are rounded up to whole pages: a request for 1024 bytes gives a file of 4096.
    EXPECT_EQ(status.st_size, 4096);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    NamedSharedMemory second;
    ASSERT_TRUE(second.create(name, 1024, existed));
    EXPECT_TRUE(existed);
    // create succeeds and still leaves EEXIST behind, next to the existed flag. A caller must
    // judge success by the return value, not by lastError.
    EXPECT_EQ(lastError(), EEXIST);
    ASSERT_TRUE(opener.open(name, false));

    creator.close();
    second.close();
    // The creator has no special role. Here the handle opened for reading is the last one left,
    // and it alone keeps the object alive under its name.
    EXPECT_TRUE(NamedObject::isHeld(name, ObjectKind::SharedMemory));
    opener.close();
    EXPECT_FALSE(NamedObject::isHeld(name, ObjectKind::SharedMemory));
    EXPECT_NE(stat(pathOf(name, ObjectKind::SharedMemory).c_str(), &status), 0)
        << "the last handle removes the name";
}

TEST_F(NamedObjectTest, StaleFileCountsAsAbsentAndIsReinitialised) {
    // The file below is made with a plain open, which needs the user's folder to be there already.
    useUserFolder();
    const std::string name = "Local\\Stale_Data";
    const std::string path = pathOf(name, ObjectKind::SharedMemory);
    // A file with contents that no handle holds, the state a process leaves when it ends without
    // closing. An object exists through its holders and not through its file, so open must report
    // ENOENT although the path is there.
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
    // The leftover file is taken over as if new: existed is false, the block has the new size of
    // 8192 bytes, and the old "junk" at its start reads as zeros. Without that clearing, a creator
    // told that the object is new would find old data in it.
    ASSERT_TRUE(creator.create(name, 8192, existed));
    EXPECT_FALSE(existed);
    auto* view = static_cast<const char*>(creator.mapView(8192, false));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(std::memcmp(view, "\0\0\0\0", 4), 0);
    EXPECT_TRUE(unmapView(view));
}

TEST_F(NamedObjectTest, LocalObjectOfAnotherOwnerOrModeIsRefused) {
    useUserFolder();
    struct stat folder {};
    // lstat does not follow links, so a link to some suitable folder would fail the S_ISDIR check
    // instead of passing for the folder itself.
    ASSERT_EQ(lstat(userFolder().c_str(), &folder), 0);
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(folder.st_uid, geteuid());
    const std::string name = "Local\\Foreign_Data";
    const std::string path = pathOf(name, ObjectKind::SharedMemory);
    int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(descriptor, 0);
    // fchmod sets exactly 0644, whatever the umask is. The owner is right here and the mode alone
    // is wrong; the root branch below turns this round, with mode 0600 and a foreign owner, so
    // that each check is tested by itself.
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
    // All the bits have to be there whatever the umask. Under a umask of 022 a plain open with
    // 0666 would leave 0644, and other users could not open the file for writing.
    EXPECT_EQ(status.st_mode & 0777, 0666u);
    EXPECT_EQ(status.st_size, 0) << "a presence is its locks alone, with nothing shared to write";
}

TEST_F(NamedObjectTest, ViewsAreCheckedAgainstTheBlock) {
    bool existed = false;
    NamedSharedMemory creator;
    // 5000 bytes are rounded up to two pages, 8192 bytes. So 8193 is the first size that is
    // refused, and index 8191 is the last valid byte.
    ASSERT_TRUE(creator.create("Local\\View_Data", 5000, existed));
    EXPECT_EQ(creator.mapView(8193, true), nullptr);
    // A size of zero asks for the whole block.
    void* whole = creator.mapView(0, false);
    EXPECT_NE(whole, nullptr);
    EXPECT_TRUE(unmapView(whole));
    auto* writable = static_cast<unsigned char*>(creator.mapView(8192, true));
    ASSERT_NE(writable, nullptr);
    writable[8191] = 7;

    NamedSharedMemory reader;
    ASSERT_TRUE(reader.open("Local\\View_Data", false));
    // The handle was opened without write access, so a writable view is refused with EACCES
    // however small it is. The read-only view that follows sees the byte written through the other
    // handle.
    EXPECT_EQ(reader.mapView(16, true), nullptr);
    EXPECT_EQ(lastError(), EACCES);
    auto* readable = static_cast<const unsigned char*>(reader.mapView(8192, false));
    ASSERT_NE(readable, nullptr);
    EXPECT_EQ(readable[8191], 7);
    EXPECT_TRUE(unmapView(readable));
    EXPECT_TRUE(unmapView(writable));
    // A view can be given back once. The second call with the same address fails, and so does a
    // null pointer, which lets callers notice a double release.
    EXPECT_FALSE(unmapView(writable));
    EXPECT_FALSE(unmapView(nullptr));

    // A peer shrinks the block after a handle was opened and before its first view: a view
    // past the new end would fault.
    NamedSharedMemory late;
    ASSERT_TRUE(late.open("Local\\View_Data", false));
    ASSERT_EQ(truncate(pathOf("Local\\View_Data", ObjectKind::SharedMemory).c_str(), 4096), 0);
    // The handle was opened when the block had 8192 bytes, but the request is checked against the
    // file's present 4096. Size zero then maps what is left, so index 4095 is the last byte; it is
    // zero because only byte 8191 was ever written.
    EXPECT_EQ(late.mapView(8192, false), nullptr);
    EXPECT_EQ(lastError(), ENOMEM);
    auto* first = static_cast<const unsigned char*>(late.mapView(0, false));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first[4095], 0);
    EXPECT_TRUE(unmapView(first));

    // And again under the mapping that the first view made.
    ASSERT_EQ(truncate(pathOf("Local\\View_Data", ObjectKind::SharedMemory).c_str(), 100), 0);
    // Now the file has 100 bytes. Both a full page and size zero are refused, whereas after the
    // first cut size zero still gave the smaller block. A request for exactly the remaining 100
    // bytes works, with index 99 as the last one.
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
    // The owner enters a second time without blocking. If the mutex were not recursive, this wait
    // without limit would hang the test.
    EXPECT_EQ(mutex.wait(kInfiniteWait), WaitResult::Acquired);

    WaitResult other = WaitResult::Failed;
    // Ownership goes by thread, so the contender has to be a thread of its own. An assertion that
    // fails in the lambda leaves only the lambda; the result then keeps its earlier value, which
    // the check after join does not accept. The join also makes it sound to read the variable
    // here.
    std::thread([&] {
        NamedMutex handle;
        ASSERT_TRUE(handle.open("Local\\Rec_Mutex"));
        auto start = std::chrono::steady_clock::now();
        other = handle.wait(50);
        // The limit of 45 for a wait of 50 milliseconds leaves a little room for timer rounding,
        // yet still shows that the call really waited.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
    }).join();
    EXPECT_EQ(other, WaitResult::TimedOut);

    // Two entries need two releases; the third finds nothing to give back. The next thread then
    // shows that the mutex is free for others.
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
        // The handle is destroyed when the lambda returns, without a release, and then the process
        // ends.
        return handle.wait(1000) == WaitResult::Acquired ? 0 : 2;  // ends still owning it
    });
    ASSERT_EQ(child, 0);
    // Abandoned still means that the caller now owns the mutex, so it has to be released like any
    // other. It tells the new owner that the last one ended midway and that the guarded data may
    // be half changed.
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
        // Closing a handle does not release the mutex. Ownership stays with the thread until it
        // ends, and the next waiter then learns of it through Abandoned.
        handle.close();
    }).join();
    EXPECT_EQ(mutex.wait(1000), WaitResult::Abandoned);
    EXPECT_TRUE(mutex.release());
}

TEST_F(NamedObjectTest, MachineWideMutexIsAnEmptyFileOwnedByOneThreadAtATime) {
    const std::string name = "Global\\Wide_Mutex";
    bool existed = true;
    NamedMutex mutex;
    ASSERT_TRUE(mutex.create(name, existed));
    EXPECT_FALSE(existed);
    struct stat status {};
    ASSERT_EQ(stat(pathOf(name, ObjectKind::Mutex).c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 0) << "nothing shared to write or read";
    EXPECT_EQ(status.st_mode & 0777, geteuid() == 0 ? 0666u : 0600u)
        << "shared with other users only by root";

    EXPECT_FALSE(mutex.release()) << "not owned";
    EXPECT_EQ(mutex.wait(0), WaitResult::Acquired);
    NamedMutex second;
    ASSERT_TRUE(second.open(name));
    // The thread owns the mutex, not the handle: another handle of the same thread enters again.
    EXPECT_EQ(second.wait(0), WaitResult::Acquired);
    WaitResult other = WaitResult::Failed;
    // Starts true, so the false expected below can only come from the call in the thread. That
    // call goes through the very handle the owner used and still fails, since the right to release
    // belongs to the owning thread and not to the handle.
    bool otherCouldRelease = true;
    std::thread([&] {
        NamedMutex handle;
        ASSERT_TRUE(handle.open(name));
        const auto start = std::chrono::steady_clock::now();
        other = handle.wait(50);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
        otherCouldRelease = mutex.release();
    }).join();
    EXPECT_EQ(other, WaitResult::TimedOut);
    EXPECT_FALSE(otherCouldRelease);
    // The child is a fork of the owning process and carries copies of its handles, yet it must
    // count as a stranger: its wait times out.
    EXPECT_EQ(inChild([&] {
                  NamedMutex handle;
                  return handle.open(name) && handle.wait(20) == WaitResult::TimedOut ? 0 : 1;
              }),
              0);
    // The two entries were made through different handles and are counted together, so one release
    // through each of them frees the mutex, and a third one fails.
    EXPECT_TRUE(second.release());
    EXPECT_TRUE(mutex.release());
    EXPECT_FALSE(mutex.release());
    EXPECT_EQ(inChild([&] {
                  NamedMutex handle;
                  return handle.open(name) && handle.wait(1000) == WaitResult::Acquired ? 0 : 1;
              }),
              0)
        << "free again once each entry was released";
}

TEST_F(NamedObjectTest, MachineWideMutexOfADeadProcessIsTakenOverPlainly) {
    bool existed = false;
    NamedMutex mutex;
    ASSERT_TRUE(mutex.create("Global\\Dead_Mutex", existed));
    ASSERT_EQ(inChild([] {
                  NamedMutex handle;
                  return handle.open("Global\\Dead_Mutex") && handle.wait(1000) == WaitResult::Acquired ? 0
                                                                                                        : 1;
              }),
              0);
    // Unlike a private mutex, which reports Abandoned here, a machine-wide one gives plain
    // Acquired. A caller cannot learn from the result that the last owner died, and has to check
    // the guarded data by other means if that matters.
    EXPECT_EQ(mutex.wait(1000), WaitResult::Acquired);
    EXPECT_TRUE(mutex.release());
}

using otheruser::asUser;
using otheruser::kIntruder;
using otheruser::kVictim;

// Runs as root, so that test bodies can act as either of two other users through asUser and
// Holder. The base class sweeps only /dev/shm and the caller's own folder, so the private folders
// of those two users are removed here.
class CrossUserTest : public NamedObjectTest {
  protected:
    void SetUp() override {
        // The base part comes first because the skip below returns from this method, while
        // TearDown runs even for a skipped test and needs the scope set.
        NamedObjectTest::SetUp();
        if (!otheruser::canSwitchUsers())
            GTEST_SKIP() << "cross-user checks need root with the right to switch users; skipped";
    }
    void TearDown() override {
        // remove_all does not follow a link, so if a test left one to /tmp at this name, only the
        // link goes.
        for (uid_t user : {kIntruder, kVictim}) std::filesystem::remove_all(userFolder(user));
        NamedObjectTest::TearDown();
    }
};

using otheruser::Holder;

TEST_F(CrossUserTest, AnotherUserCanNeitherReadNorSquatLocalObjects) {
    bool existed = false;
    NamedSharedMemory memory;
    ASSERT_TRUE(memory.create("Local\\Private_Data", 4096, existed));
    NamedMutex mutex;
    ASSERT_TRUE(mutex.create("Local\\Private_Mutex", existed));
    ASSERT_EQ(mutex.wait(0), WaitResult::Acquired);
    // Worked out here, before the switch of user: inside the body the same names would resolve to
    // the other user's own folder.
    const std::string owned = pathOf("Local\\Private_Data", ObjectKind::SharedMemory);
    const std::string later = pathOf("Local\\Later_Mutex", ObjectKind::Mutex);

    EXPECT_EQ(asUser(kIntruder,
                     [&] {
                         if (::open(owned.c_str(), O_RDONLY) >= 0 || errno != EACCES) return 1;
                         // The owner's folder has mode 0700, so another user cannot place a file
                         // there ahead of the owner. The create of Later_Mutex at the end confirms
                         // this by finding the name unused.
                         if (::open(later.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666) >= 0) return 2;
                         // The same names are the intruder's own objects, apart from the owner's.
                         bool existed = true;
                         NamedMutex own;
                         // The mutex of the same name is owned by root at this moment. That this
                         // create finds nothing and the wait succeeds at once shows that the two
                         // users have separate objects.
                         if (!own.create("Local\\Private_Mutex", existed) || existed) return 3;
                         if (own.wait(0) != WaitResult::Acquired) return 4;
                         NamedSharedMemory view;
                         if (view.open("Local\\Private_Data", false)) return 5;
                         return 0;
                     }),
              0);
    NamedMutex fresh;
    ASSERT_TRUE(fresh.create("Local\\Later_Mutex", existed));
    EXPECT_FALSE(existed);
    EXPECT_TRUE(mutex.release());
}

TEST_F(CrossUserTest, APreCreatedUserFolderIsRefusedWithTheWayOutAndTheRuntimeFolderIsUntouched) {
    const std::string victimFolder = userFolder(kVictim);
    const std::string runtime = makeRuntimeFolder(kVictim);
    ASSERT_FALSE(runtime.empty());
    // Each entry takes the private folder's name as the other user, first with a real directory
    // and then with a link to /tmp. Both return zero on success, to fit the exit status that
    // asUser hands back.
    const std::vector<std::function<int()>> squats = {
        [&] { return mkdir(victimFolder.c_str(), 0777) == 0 ? 0 : 1; },
        [&] { return symlink("/tmp", victimFolder.c_str()) == 0 ? 0 : 1; },
    };
    for (size_t squat = 0; squat < squats.size(); ++squat) {
        SCOPED_TRACE(squat == 0 ? "a folder of the intruder" : "a link of the intruder");
        ASSERT_EQ(asUser(kIntruder, squats[squat]), 0);
        EXPECT_EQ(asUser(kVictim,
                         [&] {
                             NamedPresence presence;
                             // Failing is not enough: the error has to be the one for a taken
                             // folder, and its text has to name both the folder and the variable
                             // that offers a way out, so that a user who reads it can act.
                             if (presence.hold("Local\\Victim_Lock") || lastError() != kErrorUserFolderTaken)
                                 return 1;
                             const std::string text = errorMessage(lastError());
                             return text.find(victimFolder) != std::string::npos &&
                                            text.find("XDG_RUNTIME_DIR") != std::string::npos
                                        ? 0
                                        : 2;
                         }),
                  0);
        // With a runtime folder of its own, the owner does not even look at the squatted name, and
        // its processes still meet.
        EXPECT_EQ(asUser(kVictim,
                         [&] {
                             setenv(kRuntimeFolderVariable, runtime.c_str(), 1);
                             bool existed = true;
                             NamedSharedMemory memory;
                             NamedMutex mutex;
                             if (!memory.create("Local\\Victim_Data", 4096, existed) || existed) return 1;
                             if (!mutex.create("Local\\Victim_Mutex", existed) ||
                                 mutex.wait(0) != WaitResult::Acquired)
                                 return 2;
                             // Opening the block proves that the peer finds the same folder. The
                             // mutex must time out and not be acquired, since acquiring it would
                             // mean that the peer had reached a different mutex from the one held
                             // here.
                             return inChild([] {
                                        NamedSharedMemory peer;
                                        NamedMutex same;
                                        return peer.open("Local\\Victim_Data", false) &&
                                                       same.open("Local\\Victim_Mutex") &&
                                                       same.wait(0) == WaitResult::TimedOut
                                                   ? 0
                                                   : 1;
                                    }) == 0
                                        ? 0
                                        : 3;
                         }),
                  0);
        // Removes the directory or the link itself, so that the next round can put its own there.
        std::filesystem::remove(victimFolder);
    }
    std::filesystem::remove_all(runtime);
}

// Root made this one, as a tracking service running as a system service would: other users share it.
TEST_F(CrossUserTest, AnotherUserCanHoldButNotBreakOrReadAMachineWideMutex) {
    const std::string name = "Global\\Shared_Mutex";
    const std::string path = pathOf(name, ObjectKind::Mutex);
    bool existed = false;
    NamedMutex mutex;
    ASSERT_TRUE(mutex.create(name, existed));
    ASSERT_EQ(mutex.wait(0), WaitResult::Acquired);
    EXPECT_EQ(asUser(kIntruder,
                     [&] {
                         NamedMutex handle;
                         if (!handle.open(name) || handle.wait(20) != WaitResult::TimedOut) return 1;
                         const int file = ::open(path.c_str(), O_RDWR);
                         struct stat status {};
                         if (file < 0 || fstat(file, &status) != 0 || status.st_size != 0) return 2;
                         // Scribbling on the file changes nothing anybody reads.
                         const std::vector<char> junk(8192, '\xff');
                         // Both calls succeed because root made the file with mode 0666. The wait
                         // below still times out, so who owns the mutex does not depend on the
                         // file's contents or size.
                         if (write(file, junk.data(), junk.size()) != 8192 || ftruncate(file, 1) != 0)
                             return 3;
                         // Writing is allowed but removing is not: /dev/shm has the sticky bit,
                         // which leaves the removal of a file to its owner. Otherwise a new file
                         // at the name would split the users into two groups that do not exclude
                         // each other.
                         if (unlink(path.c_str()) == 0) return 4;
                         return handle.wait(20) == WaitResult::TimedOut ? 0 : 5;
                     }),
              0);
    EXPECT_TRUE(mutex.release());
    EXPECT_EQ(asUser(kIntruder,
                     [&] {
                         NamedMutex handle;
                         return handle.open(name) && handle.wait(1000) == WaitResult::Acquired ? 0 : 1;
                     }),
              0);
    EXPECT_EQ(mutex.wait(1000), WaitResult::Acquired) << "the intruder's hold ended with it";
    EXPECT_TRUE(mutex.release());

    // An intruder that keeps the creation lock cannot make the owner's close hang.
    int ready[2], done[2];
    // The first pipe tells the parent that the lock is taken, and the second tells the child that
    // it may end. The lock is thus held for certain during the close below.
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t holder = fork();
    if (holder == 0) {
        // The groups go first and the user id last, because once the process has given up root it
        // may no longer change its groups.
        if (setgroups(0, nullptr) != 0 || setresgid(kIntruder, kIntruder, kIntruder) != 0 ||
            setresuid(kIntruder, kIntruder, kIntruder) != 0)
            _exit(1);
        const int file = ::open(path.c_str(), O_RDONLY);
        char byte = file >= 0 && flock(file, LOCK_EX) == 0 ? 1 : 0;
        if (write(ready[1], &byte, 1) != 1 || read(done[0], &byte, 1) != 1) _exit(1);
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 1);
    // The holder lets go only after the write below, so a close that waited for the lock without
    // limit would never return.
    mutex.close();
    EXPECT_FALSE(mutex.isOpen());
    ASSERT_EQ(write(done[1], &byte, 1), 1);
    waitpid(holder, nullptr, 0);
    for (int descriptor : {ready[0], ready[1], done[0], done[1]}) ::close(descriptor);
}

TEST_F(CrossUserTest, AMachineWideNameOfAnotherUserIsRefusedInsteadOfExcludingNothing) {
    const std::string name = "Global\\Squatted_Mutex";
    const std::string path = pathOf(name, ObjectKind::Mutex);
    // With mode 0600 the other user cannot open the file at all, with 0666 it can. Both have to
    // end in the same error, so the refusal goes by who owns the file and not by whether opening
    // it works.
    for (mode_t mode : {0600, 0666}) {
        SCOPED_TRACE(::testing::Message() << "the intruder's file has mode " << std::oct << mode);
        ASSERT_EQ(asUser(kIntruder,
                         [&] {
                             const int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
                             return file >= 0 && fchmod(file, mode) == 0 ? 0 : 1;
                         }),
                  0);
        EXPECT_EQ(asUser(kVictim,
                         [&] {
                             bool existed = false;
                             NamedMutex mutex;
                             if (mutex.create(name, existed) || mutex.isOpen()) return 1;
                             if (lastError() != kErrorObjectNotTrusted) return 2;
                             // open must refuse in the same way as create, or a process that only
                             // opens the name would share a mutex with a file that its owner can
                             // remove.
                             return !mutex.open(name) && lastError() == kErrorObjectNotTrusted ? 0 : 3;
                         }),
                  0);
        // The intruder's file can go away under the owner at any time, which is why it was refused.
        ASSERT_EQ(asUser(kIntruder, [&] { return unlink(path.c_str()); }), 0);
    }

    // The owner's own file: another user can neither open, remove nor replace it, and the
    // owner's processes exclude each other through it.
    Holder holding(kVictim, [&] {
        static NamedMutex mutex;  // held until the holder ends
        bool existed = true;
        return mutex.create(name, existed) && !existed && mutex.wait(0) == WaitResult::Acquired ? 0 : 1;
    });
    ASSERT_EQ(holding.outcome(), 0);
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, kVictim);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(asUser(kIntruder,
                     [&] {
                         if (::open(path.c_str(), O_RDONLY) >= 0 || errno != EACCES) return 1;
                         if (unlink(path.c_str()) == 0) return 2;
                         const std::string replacement = path + ".new";
                         const int file = ::open(replacement.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
                         // Making a file in the shared folder is allowed, but renaming it over one
                         // that belongs to somebody else is stopped by the sticky bit. If the file
                         // could not be made, the rename was never tried, so that counts as a
                         // failure as well.
                         const bool replaced = file >= 0 && rename(replacement.c_str(), path.c_str()) == 0;
                         unlink(replacement.c_str());
                         if (file >= 0) ::close(file);
                         if (file < 0 || replaced) return 3;
                         bool existed = false;
                         NamedMutex mutex;
                         return !mutex.create(name, existed) && lastError() == kErrorObjectNotTrusted ? 0 : 4;
                     }),
              0);
    EXPECT_EQ(asUser(kVictim,
                     [&] {
                         bool existed = false;
                         NamedMutex second;
                         // existed shows that the second process has reached the holder's mutex,
                         // and the timeout that it is kept out by it.
                         return second.create(name, existed) && existed &&
                                        second.wait(20) == WaitResult::TimedOut
                                    ? 0
                                    : 1;
                     }),
              0)
        << "the owner's second process is kept out";
    holding.end();

    // Presences are only looked for: one of another user still counts.
    Holder present(kIntruder, [] {
        static NamedPresence presence;
        return presence.hold("Global\\Foreign_Lock") ? 0 : 1;
    });
    ASSERT_EQ(present.outcome(), 0);
    EXPECT_EQ(asUser(kVictim, [] { return NamedPresence::isHeldAnywhere("Global\\Foreign_Lock") ? 0 : 1; }),
              0);
}

TEST_F(CrossUserTest, AnotherUsersLockOnTheOwnersMutexFileMakesItFailNotGoUnlocked) {
    const std::string name = "Global\\Locked_Mutex";
    const std::string path = pathOf(name, ObjectKind::Mutex);
    Holder owner(kVictim, [&] {
        static NamedMutex mutex;
        bool existed = true;
        return mutex.create(name, existed) ? 0 : 1;
    });
    ASSERT_EQ(owner.outcome(), 0);
    EXPECT_EQ(
        asUser(kIntruder, [&] { return ::open(path.c_str(), O_RDONLY) < 0 && errno == EACCES ? 0 : 1; }), 0)
        << "the owner's file is closed to other users";
    // However the intruder came by a descriptor (here, one root opened for it), its lock only
    // makes the owner's call fail.
    const int file = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(file, 0);
    // An flock lock belongs to the open file that copies of a descriptor share. Closing the copy
    // in this process therefore leaves the lock in place for as long as the holder has its own
    // copy open.
    Holder intruder(kIntruder, [&] { return flock(file, LOCK_EX) == 0 ? 0 : 1; });
    ::close(file);
    ASSERT_EQ(intruder.outcome(), 0);
    EXPECT_EQ(asUser(kVictim,
                     [&] {
                         bool existed = false;
                         NamedMutex mutex;
                         // The handle stays closed and the error has a code of its own, so the
                         // caller cannot carry on as if it had a working mutex.
                         return !mutex.create(name, existed) && !mutex.isOpen() &&
                                        lastError() == kErrorObjectKeptLocked
                                    ? 0
                                    : 1;
                     }),
              0);
    intruder.end();
    EXPECT_EQ(asUser(kVictim,
                     [&] {
                         bool existed = false;
                         NamedMutex mutex;
                         // The first owner still has its handle, hence existed is true. It never
                         // waited on the mutex, so this process can acquire it at once.
                         return mutex.create(name, existed) && existed &&
                                        mutex.wait(1000) == WaitResult::Acquired
                                    ? 0
                                    : 1;
                     }),
              0);
}

// A hard link cannot be told from the file it names, and another user may make one at a free
// name to any file it can read and write, such as one of the owner's presences. Found at a
// mutex's name, such a file is the owner's but open to the other user, who could hold it there.
TEST_F(CrossUserTest, AnOwnersFileThatAnotherUserCouldHoldIsRefusedAtAMutexName) {
    const std::string name = "Global\\Linked_Mutex";
    const std::string path = pathOf(name, ObjectKind::Mutex);
    const std::string presencePath = pathOf("Global\\Linked_Lock", ObjectKind::Presence);
    // Held through a pointer so that the presence can be ended in the middle of the test, by
    // reset, while the other holder lives on.
    auto present = std::make_unique<Holder>(kVictim, [] {
        static NamedPresence presence;
        return presence.hold("Global\\Linked_Lock") ? 0 : 1;
    });
    ASSERT_EQ(present->outcome(), 0);
    Holder intruder(kIntruder, [&] {
        if (link(presencePath.c_str(), path.c_str()) != 0) return 1;
        // Static, so that the descriptor outlives the lambda. A lock set with F_OFD_SETLK belongs
        // to the open file and would go with its last descriptor.
        static const int file = ::open(path.c_str(), O_RDWR);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        // Start 1 and length 1 cover just the second byte. The file is empty, but a lock may lie
        // past the end of a file.
        lock.l_start = 1;
        lock.l_len = 1;
        return file >= 0 && fcntl(file, F_OFD_SETLK, &lock) == 0 ? 0 : 2;
    });
    ASSERT_EQ(intruder.outcome(), 0) << "the intruder links the owner's presence to the mutex's name";
    // Run for three states of the file at the mutex's name. Zero needs both create and open to
    // refuse it with the same error. 1 means that it was accepted and the wait timed out, 2 that
    // it was accepted and the wait ended in some other way, 3 that the error was a different one.
    const auto refused = [&] {
        bool existed = false;
        NamedMutex mutex;
        if (mutex.create(name, existed)) return mutex.wait(100) == WaitResult::TimedOut ? 1 : 2;
        return lastError() == kErrorObjectOpenToOthers && !mutex.open(name) &&
                       lastError() == kErrorObjectOpenToOthers
                   ? 0
                   : 3;
    };
    EXPECT_EQ(asUser(kVictim, refused), 0) << "two names";
    // Once the presence is gone (its holder's end leaves the name, removed here as a last close
    // would) its file has one name again, but stays open to everyone.
    present.reset();
    // This takes the link count from 2 to 1 and leaves the mode as it is, so the next refusal can
    // no longer rest on the number of names.
    ASSERT_EQ(unlink(presencePath.c_str()), 0);
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    ASSERT_EQ(status.st_nlink, 1u);
    EXPECT_EQ(asUser(kVictim, refused), 0) << "open to others";
    intruder.end();
    ASSERT_EQ(unlink(path.c_str()), 0);

    // Where the system lets a user link files it cannot open (no protected hard links), a second
    // name for the owner's own closed file would join two mutexes into one.
    Holder owner(kVictim, [] {
        static NamedMutex mutex;
        bool existed = true;
        return mutex.create("Global\\Linked_Other", existed) ? 0 : 1;
    });
    ASSERT_EQ(owner.outcome(), 0);
    // Root makes the link in place of the other user. The file belongs to the right user and is
    // closed to others, so only its link count of 2 gives it away.
    ASSERT_EQ(link(pathOf("Global\\Linked_Other", ObjectKind::Mutex).c_str(), path.c_str()), 0);
    EXPECT_EQ(asUser(kVictim, refused), 0) << "a second name of a closed file";
    owner.end();
    std::filesystem::remove(path);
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
    // The count is already at its maximum of 2. The refused post leaves it there: exactly two
    // waits succeed below, and the third one times out.
    EXPECT_FALSE(semaphore.post());
    EXPECT_EQ(lastError(), kErrorTooManyPosts);
    EXPECT_EQ(errorMessage(kErrorTooManyPosts), "Too many posts were made to a semaphore.");
    EXPECT_EQ(opened.wait(0), WaitResult::Acquired);
    EXPECT_EQ(opened.wait(0), WaitResult::Acquired);
    EXPECT_EQ(opened.wait(0), WaitResult::TimedOut);

    NamedSemaphore bad;
    // A starting count of 3 above the maximum of 2 is refused.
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
        // The child opens both semaphores by name instead of using the handles it got through
        // fork, as an unrelated process would have to.
        NamedSemaphore in, out;
        if (!in.open("Local\\Wake_Sem") || !out.open("Local\\Reply_Sem")) _exit(1);
        if (in.wait(5000) != WaitResult::Acquired) _exit(2);
        out.post();
        _exit(0);
    }
    // Gives the child time to reach its wait, so that the post has somebody to wake. The result
    // does not hang on it: a post made earlier stays counted, and a slow child finds it when it
    // gets there.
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
        // The parent reads this byte before it looks for the presence, so it cannot look too
        // early.
        if (write(ready[1], &byte, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 1);
    EXPECT_TRUE(NamedPresence::isHeldAnywhere(name));
    // SIGKILL cannot be caught, so no destructor runs in the child and the presence has to end
    // with the process itself. Waiting for the child first makes sure that it is really gone
    // before the next check.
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
