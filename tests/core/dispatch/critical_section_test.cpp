#include "core/dispatch/critical_section.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(CriticalSection, ReentrantForTheHolderExclusiveForOthers) {
    kv::CriticalSection* section = kv::createCriticalSection();
    kv::enterCriticalSection(section);
    {
        kv::CriticalSectionLock again(section);  // the holder may enter once more
        std::atomic<bool> otherGotIn{false};
        std::thread other([&] {
            otherGotIn = section->lock.try_lock();
            if (otherGotIn) section->lock.unlock();
        });
        other.join();
        EXPECT_FALSE(otherGotIn);
    }
    kv::leaveCriticalSection(section);
    std::atomic<bool> otherGotIn{false};
    std::thread other([&] {
        otherGotIn = section->lock.try_lock();
        if (otherGotIn) section->lock.unlock();
    });
    other.join();
    EXPECT_TRUE(otherGotIn);
    kv::deleteCriticalSection(section);
}

TEST(CriticalSection, GuardsCountersAcrossThreadsInCallerStorage) {
    alignas(kv::CriticalSection) unsigned char storage[sizeof(kv::CriticalSection)];
    kv::CriticalSection* section = kv::createCriticalSection(storage);
    EXPECT_EQ(static_cast<void*>(section), static_cast<void*>(storage));
    long counter = 0;
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            kv::CriticalSectionLock guard(section);
            ++counter;
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 40000);
    kv::deleteCriticalSection(section);
}

}  // namespace
