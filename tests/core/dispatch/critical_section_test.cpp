/*
 * Checks how guards and manual entries of a critical section balance, probing the lock from a
 * second thread because the holder can re-enter and would learn nothing by trying.
 */
#include "core/dispatch/critical_section.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

bool anotherThreadCanEnter(kv::CriticalSection* section) {
    std::atomic<bool> entered{false};
    std::thread other([&] {
        entered = section->lock.try_lock();
        // A successful probe gives the lock back at once, so asking does not change the state
        // under test.
        if (entered) section->lock.unlock();
    });
    other.join();
    return entered;
}

TEST(CriticalSection, GuardLeavesTheEntryItsHolderMade) {
    kv::CriticalSection* section = kv::createCriticalSection();
    kv::enterCriticalSection(section);
    {
        kv::CriticalSectionLock guard(section);
        // The guards make no entry of their own. Two entries exist here: the inner guard leaves
        // one (2 to 1), the outer one the last (1 to 0).
        kv::enterCriticalSection(section);  // the holder may enter again
        {
            kv::CriticalSectionLock inner(section);
            EXPECT_FALSE(anotherThreadCanEnter(section));
        }
        EXPECT_FALSE(anotherThreadCanEnter(section)) << "the outer entry is still held";
    }
    EXPECT_TRUE(anotherThreadCanEnter(section)) << "each guard leaves exactly one entry";
    kv::deleteCriticalSection(section);
}

TEST(CriticalSection, GuardsCountersAcrossThreadsInCallerStorage) {
    alignas(kv::CriticalSection) unsigned char storage[sizeof(kv::CriticalSection)];
    kv::CriticalSection* section = kv::createCriticalSection(storage);
    EXPECT_EQ(static_cast<void*>(section), static_cast<void*>(storage));
    long counter = 0;
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            kv::enterCriticalSection(section);
            kv::CriticalSectionLock guard(section);
            // The plain long would lose updates without mutual exclusion; 2 threads of 20000
            // passes must give 40000.
            ++counter;
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 40000);
    EXPECT_TRUE(anotherThreadCanEnter(section));
    kv::deleteCriticalSection(section);
}

}  // namespace
