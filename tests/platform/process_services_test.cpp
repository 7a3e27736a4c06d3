/*
 * Exercises the process-level services of kv::platform through their public functions: debugger
 * output, message boxes, the executable's path and the monotonic clock. The debugger sink and the
 * message box hook stay installed after the call that sets them, so they are state shared by the
 * tests in one process. A test that installs one puts an empty function back before it ends, since
 * an installed lambda may refer to locals of that test.
 */
#include "platform/debugger_output.h"
#include "platform/executable_path.h"
#include "platform/message_box.h"
#include "platform/monotonic_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv::platform {
namespace {

TEST(DebuggerOutput, DroppedByDefaultAndDeliveredToAnInstalledSink) {
    writeToDebugger("nobody listens\n");
    std::vector<std::string> lines;
    std::mutex m;
    setDebuggerOutputSink([&](const char* text) {
        std::lock_guard<std::mutex> lock(m);
        lines.emplace_back(text);
    });
    writeToDebugger("one\n");
    // Null is accepted and delivers nothing: the list compared below holds only "one\n".
    writeToDebugger(nullptr);
    setDebuggerOutputSink({});
    writeToDebugger("after removal\n");
    EXPECT_EQ(lines, std::vector<std::string>{"one\n"});
}

TEST(DebuggerOutput, SinkReplacedWhileOthersWriteGetsWholeLinesAndTheLastSinkKeepsThem) {
    std::atomic<long> written{0};
    std::atomic<long> delivered{0};
    std::atomic<bool> damaged{false};
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&] {
            while (!stop) {
                writeToDebugger("line\n");
                ++written;
            }
        });
    }
    auto counting = [&](const char* text) {
        if (std::string(text) != "line\n") damaged = true;
        ++delivered;
    };
    // The sink is swapped 200 times under four running writers. The copies of counting refer to
    // the same atomics, so the totals span the sinks.
    for (int i = 0; i < 200; ++i) setDebuggerOutputSink(counting);
    // The last sink must go on receiving: wait for a line written after it was installed.
    std::mutex m;
    std::condition_variable arrived;
    long lastSinkLines = 0;
    setDebuggerOutputSink([&](const char* text) {
        counting(text);
        std::lock_guard<std::mutex> lock(m);
        ++lastSinkLines;
        arrived.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(m);
        // The predicate runs under m, the mutex the sink holds while it counts, so no wakeup is
        // lost; ten seconds bounds the wait if lines stop coming.
        EXPECT_TRUE(arrived.wait_for(lock, std::chrono::seconds(10), [&] { return lastSinkLines >= 100; }));
    }
    // The writers are joined before the totals are compared: written is raised after the write
    // returns, so during the run delivered may briefly be ahead of it.
    stop = true;
    for (auto& w : writers) w.join();
    setDebuggerOutputSink({});
    EXPECT_FALSE(damaged);
    EXPECT_GT(delivered.load(), 0);
    EXPECT_LE(delivered.load(), written.load()) << "a line was delivered twice";
}

TEST(DebuggerOutput, ThrowingSinkDoesNotReachTheCaller) {
    setDebuggerOutputSink([](const char*) { throw std::runtime_error("boom"); });
    EXPECT_NO_THROW(writeToDebugger("x"));
    setDebuggerOutputSink({});
}

TEST(MessageBox, DefaultIsOneLineOnStandardError) {
    ::testing::internal::CaptureStderr();
    showMessageBox("System call failure\nMake sure all processes have been killed.", "Error");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Error: System call failure Make sure all processes have been killed.\n");
}

TEST(MessageBox, HookReceivesTextAndCaption) {
    std::string seen;
    setMessageBoxHook(
        [&](const std::string& text, const std::string& caption) { seen = caption + "|" + text; });
    ::testing::internal::CaptureStderr();
    showMessageBox("body", "title");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    setMessageBoxHook({});
    EXPECT_EQ(seen, "title|body");
}

TEST(ExecutablePath, NamesThisTestProgram) {
    const std::string path = executablePath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), '/');
    EXPECT_EQ(path.substr(path.rfind('/') + 1), "platform_tests");
}

TEST(MonotonicClock, NanosecondTicksAgreeWithTheSteadyClock) {
    EXPECT_EQ(monotonicClockTicksPerSecond(), 1000000000);
    const auto s0 = std::chrono::steady_clock::now();
    const std::int64_t t0 = monotonicClockTicks();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::int64_t t1 = monotonicClockTicks();
    const auto s1 = std::chrono::steady_clock::now();
    const std::int64_t outer = std::chrono::duration_cast<std::chrono::nanoseconds>(s1 - s0).count();
    // t0 and t1 are read between s0 and s1, so the tick difference lies between the 20 ms slept,
    // 20000000 ns, and the outer span.
    EXPECT_GE(t1 - t0, 20000000);
    EXPECT_LE(t1 - t0, outer);
}

}  // namespace
}  // namespace kv::platform
