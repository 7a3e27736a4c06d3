/*
 * Exercises locks and activity markers that are shared by name, first between threads and handles
 * of one process, then against a launched second process that holds a lock, ends or is killed.
 * Exclusion is judged by time: a wait of 50 or 100 ms that must run out shows that a lock is held,
 * and a wait of up to 5 s that must succeed shows that it came free. The lock tests within one
 * process also read the recorded debugger lines, since a failed system call is reported there and
 * not to the caller.
 */
#include "QV/SystemWideActivity.h"
#include "QV/SystemWideMutex.h"

#include "session/ipc_wire.h"
#include "session/system_wide_objects.h"
#include "session_test_support.h"

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

namespace {

using SystemWideTest = SessionTest;
using namespace std::chrono_literals;

TEST_F(SystemWideTest, NamedMutexesExistForTheFourPriorities) {
    EXPECT_EQ(kv::systemWideMutexForPriority(kv::XRIPCPriorityNoChannel), nullptr);
    EXPECT_EQ(kv::systemWideMutexForPriority(6), nullptr);
    std::set<QV::SystemWideMutex*> mutexes;
    for (uint32_t priority = 2; priority <= 5; ++priority)
        mutexes.insert(kv::systemWideMutexForPriority(priority));
    EXPECT_EQ(mutexes.size(), 4u);
    // The size alone is not enough: one null and three distinct pointers would also make a set of
    // 4.
    EXPECT_EQ(mutexes.count(nullptr), 0u);
    EXPECT_EQ(kv::systemWideMutexForPriority(3), kv::systemWideMutexForPriority(3));
}

TEST_F(SystemWideTest, MutexIsRecursiveAndExcludesOtherThreads) {
    QV::SystemWideMutex mutex("Global\\Test_Lock");
    mutex.lock();
    // Declared outside the block because a future from std::async waits in its destructor until
    // the task has ended. The task needs the scoped lock gone, so the future has to outlive that
    // lock.
    std::future<void> other;
    {
        QV::SystemWideMutexScopedLock again(&mutex);
        other = std::async(std::launch::async, [] {
            // A separate object with the same name, so the exclusion tested here goes through the
            // name and not through one shared object.
            QV::SystemWideMutex handle("Global\\Test_Lock");
            QV::SystemWideMutexScopedLock lock(&handle);
        });
        EXPECT_EQ(other.wait_for(50ms), std::future_status::timeout);
        // The main thread holds the lock twice, by lock() and by the scoped lock. This takes the
        // count from 2 to 1, so the other thread must still wait.
        mutex.unlock();
        EXPECT_EQ(other.wait_for(50ms), std::future_status::timeout) << "still held once by the scoped lock";
    }
    EXPECT_EQ(other.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(debuggerLines().empty());
}

// Threads that each count inside the lock: a lost update or an overlap shows that it excluded
// nothing, a later lock from another thread that waits shows a count left behind.
void countUnderTheLock(std::vector<QV::SystemWideMutex*> handles, int rounds, bool firstLockAtOnce) {
    std::atomic<int> ready{0};
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    // Deliberately not atomic: if two threads were ever inside together, an increment could be
    // lost and the sum below would come out short.
    long counter = 0;
    std::vector<std::thread> threads;
    for (QV::SystemWideMutex* handle : handles) {
        // The handle is captured by value since the loop variable changes with each turn. The rest
        // is captured by reference, which holds because the threads are joined before these locals
        // go away.
        threads.emplace_back([&, handle] {
            // Held at a common start line, so the first locks are made at once.
            ready.fetch_add(1);
            while (firstLockAtOnce && ready.load() < static_cast<int>(handles.size()))
                std::this_thread::yield();
            for (int i = 0; i < rounds; ++i) {
                QV::SystemWideMutexScopedLock lock(handle);
                // fetch_add gives the value before the addition, so anything but 0 means that
                // another thread is inside at this moment.
                if (inside.fetch_add(1) != 0) overlapped = true;
                ++counter;
                inside.fetch_sub(1);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(counter, static_cast<long>(rounds) * static_cast<long>(handles.size()));
    auto later = std::async(std::launch::async, [&] { QV::SystemWideMutexScopedLock lock(handles.front()); });
    EXPECT_EQ(later.wait_for(5s), std::future_status::ready) << "a lock was left counted";
}

TEST_F(SystemWideTest, ManyScopedLocksExcludeEachOtherAndLeaveNothingHeld) {
    // Two handles per name as well as one shared handle: both must exclude.
    QV::SystemWideMutex first("Global\\Many_Lock");
    QV::SystemWideMutex second("Global\\Many_Lock");
    // Four threads of 500 rounds must count to exactly 2000, with each of the two handles used by
    // two threads.
    countUnderTheLock({&first, &second, &first, &second}, 500, false);
    EXPECT_TRUE(debuggerLines().empty());
}

TEST_F(SystemWideTest, ThreadsMakingTheFirstLockAtOnceShareOneHandle) {
    for (int threads : {2, 8}) {
        for (int round = 0; round < 200; ++round) {
            SCOPED_TRACE(::testing::Message() << threads << " threads, round " << round);
            // A new object in each round, since only its first lock has to create the underlying
            // handle and that is the moment under test.
            QV::SystemWideMutex mutex("Global\\First_Lock");
            countUnderTheLock(std::vector<QV::SystemWideMutex*>(threads, &mutex), 5, true);
            if (::testing::Test::HasFailure()) return;
        }
    }
    EXPECT_TRUE(debuggerLines().empty());
}

TEST_F(SystemWideTest, AnUnusableNameLeavesTheLockWithoutEffect) {
    QV::SystemWideMutex mutex(("Global\\" + std::string(300, 'x')).c_str());
    mutex.lock();
    mutex.unlock();
    // One line for both calls: lock reports that the 307-character name was refused, and unlock
    // adds nothing of its own.
    ASSERT_EQ(debuggerLines().size(), 1u);
    EXPECT_NE(debuggerLines()[0].find(
                  "System call failure in QV::SystemWideMutex::lock [CreateMutexA]: File name too long"),
              std::string::npos);
}

TEST_F(SystemWideTest, ActivityIsHeldOnceAndSeenFromTheSameProcess) {
    QV::SystemWideActivity activity("Global\\Test_Activity");
    EXPECT_FALSE(activity.isRunningInThisProcess());
    EXPECT_FALSE(activity.isRunningInAnotherProcess());
    EXPECT_FALSE(activity.isRunningInAnyProcess());
    // Stopping an activity that was not started must do no harm: the start that follows still
    // succeeds.
    activity.stop();

    EXPECT_TRUE(activity.start());
    EXPECT_TRUE(activity.start());
    EXPECT_TRUE(activity.isRunningInThisProcess());
    EXPECT_FALSE(activity.isRunningInAnotherProcess());
    EXPECT_TRUE(activity.isRunningInAnyProcess());

    // A second holder of the same name: for it, the activity runs elsewhere.
    QV::SystemWideActivity other("Global\\Test_Activity");
    EXPECT_TRUE(other.isRunningInAnotherProcess());
    EXPECT_TRUE(other.start());
    // Starts do not add up: activity was started twice, and this single stop ends its hold while
    // the one of other remains.
    activity.stop();
    EXPECT_FALSE(activity.isRunningInThisProcess());
    EXPECT_TRUE(activity.isRunningInAnotherProcess());
    other.stop();
    EXPECT_FALSE(activity.isRunningInAnyProcess());
}

TEST_F(SystemWideTest, ServicePresenceFollowsTheServiceProcess) {
    QV::SystemWideActivity& service = kv::serviceActivity();
    EXPECT_FALSE(service.isRunningInAnotherProcess());
    standin::Launcher standIn(standInPath());
    ASSERT_TRUE(standIn.start());
    EXPECT_TRUE(service.isRunningInAnotherProcess());
    EXPECT_TRUE(service.isRunningInAnyProcess());
    EXPECT_FALSE(service.isRunningInThisProcess());

    standIn.signal(SIGKILL);
    // A death by signal is reported as 128 plus the signal number, here 128 + 9 = 137, while the
    // orderly end by SIGTERM further down gives 0.
    EXPECT_EQ(standIn.waitForExit(), 128 + SIGKILL);
    EXPECT_FALSE(service.isRunningInAnotherProcess()) << "a crashed service disappears at once";

    standin::Launcher second(standInPath());
    ASSERT_TRUE(second.start()) << "the stale objects of the crashed service do not stand in the way";
    EXPECT_TRUE(service.isRunningInAnotherProcess());
    second.signal(SIGTERM);
    EXPECT_EQ(second.waitForExit(), 0);
    EXPECT_FALSE(service.isRunningInAnotherProcess());
}

TEST_F(SystemWideTest, APriorityMutexHeldByAnotherProcessIsWaitedForAndTakenOverWhenItDies) {
    standin::Launcher standIn(standInPath());
    ASSERT_TRUE(standIn.start());
    // A handle of our own on the Low mutex's name: the process-wide one keeps the name space of
    // the first test that locked it when the whole suite runs in one process.
    QV::SystemWideMutex lowHandle("Global\\Kelvarine_XRClient_Low_Lock");
    QV::SystemWideMutex* low = &lowHandle;

    ASSERT_EQ(standIn.command("hold Low"), "ok");
    // The lock is taken on another thread so that this one stays free to tell the second process
    // when to let go.
    auto waiter = std::async(std::launch::async, [low] {
        low->lock();
        low->unlock();
    });
    EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
    ASSERT_EQ(standIn.command("unhold Low"), "ok");
    EXPECT_EQ(waiter.wait_for(5s), std::future_status::ready);

    ASSERT_EQ(standIn.command("hold Low"), "ok");
    auto taker = std::async(std::launch::async, [low] {
        low->lock();
        low->unlock();
    });
    EXPECT_EQ(taker.wait_for(100ms), std::future_status::timeout);
    // The holder ends without an unhold, so the waiting thread can get the lock only by taking it
    // over from a dead owner.
    standIn.send("die");
    EXPECT_EQ(standIn.waitForExit(), 3);
    EXPECT_EQ(taker.wait_for(5s), std::future_status::ready) << "the mutex of the dead holder is taken over";
}

}  // namespace
