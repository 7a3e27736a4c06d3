/*
 * Sets priorities on short-lived threads and reads back the nice value each one ends up with.
 * Linux keeps nice values per thread, so the main thread's value must stay as it was.
 */
#include "platform/thread_name.h"
#include "platform/thread_priority.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <thread>

namespace {

using kv::platform::ThreadPriority;

int niceOfCurrentThread() {
    errno = 0;
    return getpriority(PRIO_PROCESS, static_cast<id_t>(kv::platform::currentThreadId()));
}

TEST(ThreadPriority, LoweringTakesEffectPerThread) {
    struct Case {
        ThreadPriority priority;
        int nice;
    } cases[] = {{ThreadPriority::Normal, 0}, {ThreadPriority::BelowNormal, 5}, {ThreadPriority::Lowest, 19}};
    const int mainNice = niceOfCurrentThread();
    for (const Case& c : cases) {
        int seen = -100;
        std::thread thread([&] {
            kv::platform::setCurrentThreadPriority(c.priority);
            seen = niceOfCurrentThread();
        });
        thread.join();
        // Started at nice 10, for example, the cases for 0 and 5 are skipped and only Lowest (19)
        // is compared.
        if (c.nice < mainNice) continue;  // lowering the nice value needs a privilege
        EXPECT_EQ(seen, c.nice);
    }
    EXPECT_EQ(niceOfCurrentThread(), mainNice);
}

TEST(ThreadPriority, RaisingWithoutPrivilegeLeavesThePriority) {
    std::thread thread([] {
        kv::platform::setCurrentThreadPriority(ThreadPriority::BelowNormal);
        kv::platform::setCurrentThreadPriority(ThreadPriority::Highest);
        const int nice = niceOfCurrentThread();
        // 5 means the raise was refused, -10 that the process had the privilege for it.
        EXPECT_TRUE(nice == 5 || nice == -10) << nice;
    });
    thread.join();
}

}  // namespace
