#include "platform/fair_recursive_mutex.h"

#include "platform/monotonic_clock.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

using kv::platform::FairRecursiveMutex;

namespace {

// Waits until the lock has this many threads queued; the order of the queue is then fixed.
void untilWaiting(const FairRecursiveMutex& lock, size_t count) {
    while (lock.waiting() != count) std::this_thread::yield();
}

// Entries recorded under the lock itself, so the record is the order of the hand-overs.
struct Order {
    std::vector<int> entries;
    void enter(FairRecursiveMutex& lock, int who) {
        std::lock_guard<FairRecursiveMutex> guard(lock);
        entries.push_back(who);
    }
};

TEST(FairRecursiveMutex, HandsOverInArrivalOrderAndTheReleaserQueuesBehind) {
    FairRecursiveMutex lock;
    Order order;
    lock.lock();
    std::vector<std::thread> threads;
    for (int who = 0; who < 8; ++who) {
        threads.emplace_back([&, who] { order.enter(lock, who); });
        untilWaiting(lock, static_cast<size_t>(who) + 1);
    }
    // Straight back after its release, the holder comes after everyone already waiting.
    EXPECT_TRUE(lock.unlock());
    order.enter(lock, 8);
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(order.entries, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(lock.waiting(), 0u);
}

TEST(FairRecursiveMutex, TheHolderEntersAgainAndHandsOverAfterItsLastEntry) {
    FairRecursiveMutex lock;
    Order order;
    EXPECT_EQ(lock.lockUntil(-1), 1);
    EXPECT_EQ(lock.lockUntil(0), 2) << "entering again never waits";
    lock.lock();
    EXPECT_EQ(lock.heldByCaller(), 3);
    std::thread waiter([&] { order.enter(lock, 1); });
    untilWaiting(lock, 1);
    bool otherCouldUnlock = true;
    std::thread([&] { otherCouldUnlock = lock.unlock(); }).join();
    EXPECT_FALSE(otherCouldUnlock) << "only the holder releases";
    EXPECT_TRUE(lock.unlock());
    EXPECT_TRUE(lock.unlock());
    EXPECT_EQ(lock.waiting(), 1u) << "still held once";
    EXPECT_EQ(lock.heldByCaller(), 1);
    EXPECT_TRUE(lock.unlock());
    EXPECT_FALSE(lock.unlock()) << "released more often than taken";
    waiter.join();
    EXPECT_EQ(order.entries, std::vector<int>{1});
    EXPECT_EQ(lock.heldByCaller(), 0);
}

TEST(FairRecursiveMutex, AWaiterWhoseDeadlinePassesLeavesTheQueueInOrder) {
    FairRecursiveMutex lock;
    Order order;
    lock.lock();
    int64_t impatient = -1;
    // Long enough for the second waiter to queue behind it on a busy machine, where a thread may
    // take a good part of a second to start.
    std::thread first([&] {
        impatient = lock.lockUntil(kv::platform::monotonicClockTicks() + 2000000000);
        if (impatient > 0) lock.unlock();
    });
    untilWaiting(lock, 1);
    std::thread second([&] { order.enter(lock, 2); });
    untilWaiting(lock, 2);
    first.join();
    EXPECT_EQ(impatient, 0);
    EXPECT_EQ(lock.waiting(), 1u);
    std::thread third([&] { order.enter(lock, 3); });
    untilWaiting(lock, 2);
    EXPECT_EQ(lock.lockUntil(0), 2);
    EXPECT_TRUE(lock.unlock());
    EXPECT_TRUE(lock.unlock());
    second.join();
    third.join();
    EXPECT_EQ(order.entries, (std::vector<int>{2, 3}));
    int64_t later = -1;
    std::thread([&] {
        later = lock.lockUntil(0);
        lock.unlock();
    }).join();
    EXPECT_EQ(later, 1) << "free again, without waiting";
}

}  // namespace
