// A log call below the console verbosity should cost one comparison: nothing is formatted and
// its arguments are not evaluated. Compared in the same run with the formatting the same call
// does when it is emitted (formatString of the same format and arguments), and with a bare
// branch on a local flag: apart and side by side.

#include "core/files/format_string.h"
#include "core/files/logging.h"
#include "platform/debugger_output.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "../../support/side_by_side.h"

namespace {

// Verbosity 1: "INFO" is below it.
void BM_SuppressedInfoLogCall(benchmark::State& state) {
    VL::setConsoleLoggingVerbosity(1);
    int i = 0;
    const double x = 1.25;
    for (auto _ : state) {
        KV_LOG_INFO("frame %d took %.3f ms (%s)", i, x, "depth");
        benchmark::DoNotOptimize(++i);
    }
    VL::setConsoleLoggingVerbosity(2);
}
BENCHMARK(BM_SuppressedInfoLogCall);

// What the emitted call spends on formatting alone, before any output.
void BM_FormatSameMessage(benchmark::State& state) {
    int i = 0;
    const double x = 1.25;
    for (auto _ : state) {
        std::string text = kv::formatString("frame %d took %.3f ms (%s)", i, x, "depth");
        benchmark::DoNotOptimize(text);
        benchmark::DoNotOptimize(++i);
    }
}
BENCHMARK(BM_FormatSameMessage);

// The floor: the loop with one predictable branch on a value the compiler cannot see through.
void BM_BareBranch(benchmark::State& state) {
    int i = 0;
    int flag = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(flag);
        if (flag >= 2) benchmark::DoNotOptimize(i);
        benchmark::DoNotOptimize(++i);
    }
}
BENCHMARK(BM_BareBranch);

// The three side by side, 1,000 calls a pass each: `ratio` is the suppressed call over the bare
// branch (at most about 1), `ratio_other` over the formatting it skips. Checked once before
// timing: at verbosity 1 an "INFO" line reaches no output, at 2 it does.
void BM_SuppressedInfoLogCall_vs_BareBranch(benchmark::State& state) {
    constexpr int kCalls = 1000;
    int lines = 0;
    kv::platform::setDebuggerOutputSink([&](const char*) { ++lines; });
    VL::setConsoleLoggingVerbosity(1);
    KV_LOG_INFO("frame %d took %.3f ms (%s)", 0, 1.25, "depth");
    const int suppressed = lines;
    VL::setConsoleLoggingVerbosity(2);
    {
        // The emitted line's copy on standard error is not wanted among the results.
        std::fflush(stderr);
        const int saved = ::dup(STDERR_FILENO), null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        KV_LOG_INFO("frame %d took %.3f ms (%s)", 0, 1.25, "depth");
        std::fflush(stderr);
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        ::close(null);
    }
    kv::platform::setDebuggerOutputSink(nullptr);
    if (suppressed != 0 || lines != 1)
        return state.SkipWithError("the level gate lets the wrong lines through");
    VL::setConsoleLoggingVerbosity(1);
    int i = 0, flag = 1;
    const double x = 1.25;
    kv::bench::runSideBySide(
        state,
        [&] {
            for (int k = 0; k < kCalls; ++k) {
                KV_LOG_INFO("frame %d took %.3f ms (%s)", i, x, "depth");
                benchmark::DoNotOptimize(++i);
            }
        },
        [&] {
            for (int k = 0; k < kCalls; ++k) {
                benchmark::DoNotOptimize(flag);
                if (flag >= 2) benchmark::DoNotOptimize(i);
                benchmark::DoNotOptimize(++i);
            }
        },
        [&] {
            for (int k = 0; k < kCalls; ++k) {
                std::string text = kv::formatString("frame %d took %.3f ms (%s)", i, x, "depth");
                benchmark::DoNotOptimize(text);
                benchmark::DoNotOptimize(++i);
            }
        });
    VL::setConsoleLoggingVerbosity(2);
}
BENCHMARK(BM_SuppressedInfoLogCall_vs_BareBranch);

}  // namespace
