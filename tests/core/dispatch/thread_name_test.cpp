/*
 * Checks that naming a thread keeps the full name in a registry and at most its first fifteen
 * bytes in the kernel, that renaming replaces both, and that ended threads are forgotten.
 */
#include "core/dispatch/thread_name.h"
#include "platform/thread_name.h"

#include "../kernel_thread_name.h"

#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>

#include <thread>

namespace {

struct NamedThread {
    int64_t id = 0;
    std::string kernelName;
    std::string fullName;
};

NamedThread nameInNewThread(const std::string& name) {
    NamedThread result;
    // Both names are read on the thread itself, because the registry entry is gone once it ends.
    // The join makes the result complete before it is returned.
    std::thread thread([&] {
        kv::setCurrentThreadName(name);
        result.id = kv::platform::currentThreadId();
        result.kernelName = kernelThreadName(result.id);
        result.fullName = kv::platform::threadName(result.id);
    });
    thread.join();
    return result;
}

TEST(ThreadName, KernelKeepsFifteenBytesRegistryKeepsAll) {
    if (!cv::checkHardwareSupport(CV_CPU_AVX)) GTEST_SKIP() << "threads are named only on AVX processors";
    struct Case {
        std::string name, kernel;
    } cases[] = {
        {"VisualLogger", "VisualLogger"},
        {"BilateralSolver 1", "BilateralSolver"},
        {"Background full depth estimation", "Background full"},
        {"exactly15bytes!", "exactly15bytes!"},
        {"", ""},
    };
    // "BilateralSolver 1" loses its last two characters, while "exactly15bytes!" just fits.
    for (const Case& c : cases) {
        const NamedThread t = nameInNewThread(c.name);
        EXPECT_EQ(t.kernelName, c.kernel) << c.name;
        EXPECT_EQ(t.fullName, c.name);
    }
}

TEST(ThreadName, RegistryForgetsThreadsThatEnded) {
    // The helper has joined the thread by now, so its id must no longer lead to a name.
    const NamedThread t = nameInNewThread("short lived worker");
    EXPECT_EQ(kv::platform::threadName(t.id), "");
}

TEST(ThreadName, RenamingReplacesTheName) {
    if (!cv::checkHardwareSupport(CV_CPU_AVX)) GTEST_SKIP();
    std::thread thread([] {
        kv::setCurrentThreadName("first name");
        // The shorter second name would expose leftovers of the first.
        kv::setCurrentThreadName("second");
        const int64_t id = kv::platform::currentThreadId();
        EXPECT_EQ(kernelThreadName(id), "second");
        EXPECT_EQ(kv::platform::threadName(id), "second");
    });
    thread.join();
}

}  // namespace
