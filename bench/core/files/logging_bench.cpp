// A log call below the console verbosity should cost one comparison: nothing is formatted and
// its arguments are not evaluated. Compared in the same run with the formatting the same call
// does when it is emitted (formatString of the same format and arguments), and with a bare
// branch on a local flag.

#include "core/files/format_string.h"
#include "core/files/logging.h"

#include <benchmark/benchmark.h>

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

}  // namespace
