// prepareFrame on two 960 x 960 fisheye cameras against the same sensor-model operations called
// directly on an identical frame, each first in every other iteration of one run; the ratio should stay at
// most 1.1. Arguments: the strategy (0 to 8) and whether an output frame is given (0 or 1).
#include "QV/PrepareFrame.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include "../fisheye_bench_frames.h"

namespace {

constexpr double kMultiplier = 0.8;
// Both sides are given these same constants; different values would make the comparison of their
// results meaningless.
constexpr bool kLumaOnly = false, kChroma = true;

void convert(VL::MultiCameraColorFrame& frame) {
    frame.convertKBToPH(true, true, kMultiplier, false, kChroma);
}

// The operations of each strategy, called one by one.
void direct(VL::MultiCameraColorFrame& input, int strategy, VL::MultiCameraColorFrame* output) {
    // Holds the intermediate picture of strategies 2 to 6 when the result cannot be written
    // straight to its destination.
    VL::MultiCameraColorFrame working;
    switch (strategy) {
        case 0:
            convert(input);
            input.downsample4x4InPlace(kLumaOnly);
            break;
        case 1:
            input.downsample4x4InPlace(kLumaOnly);
            convert(input);
            break;
        case 2:
            // The conversion runs at half size between two halvings, 960 to 480 to 240, and the
            // second halving writes back over the input.
            input.downsampleColorFrames2x(working, kLumaOnly);
            convert(working);
            working.downsampleColorFrames2x(input, kLumaOnly);
            break;
        case 3:
        case 4:
        case 5:
        case 6: {
            // With an output the halved picture goes there and the input keeps its content;
            // without one it goes to working and is copied back. Strategies 3 and 4 also convert
            // it, 5 and 6 only halve.
            VL::MultiCameraColorFrame& target = output ? *output : working;
            input.downsampleColorFrames2x(target, kLumaOnly);
            if (strategy < 5) convert(target);
            if (!output) {
                working.that()->frame->deepCopyTo(*input.that()->frame);
                input.that()->frame->rigTransform = working.that()->frame->rigTransform;
            }
            break;
        }
        // Strategies 7 and 8 convert at full size. The conversion works in place, so with an
        // output the input is copied first and only the copy is converted.
        default:
            if (output) {
                output->that()->frame = std::make_shared<kv::MultiCameraColorFrame>();
                input.that()->frame->deepCopyTo(*output->that()->frame);
                convert(*output);
            } else {
                convert(input);
            }
    }
}

void BM_PrepareFrameVsDirectOperations(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    // Static, because the library enters this function repeatedly, for different arguments and
    // while it settles the iteration count; the pair is then rendered only once.
    static const kv::bench::FisheyePair pair(960, 960);
    static const VL::MultiCameraColorFrame base = pair.frame();
    const int strategy = static_cast<int>(state.range(0));
    const bool withOutput = state.range(1) != 0;

    {
        VL::MultiCameraColorFrame a = kv::bench::deepCopy(base), b = kv::bench::deepCopy(base), oa, ob;
        QV::prepareFrame(&a, static_cast<QV::FramePreparationStrategy>(strategy), kMultiplier,
                         withOutput ? &oa : nullptr, kLumaOnly, kChroma);
        direct(b, strategy, withOutput ? &ob : nullptr);
        // Inputs are compared as well as outputs, since several strategies leave their result in
        // the input. Without an output, oa and ob are both still as constructed.
        if (!kv::bench::sameLuma(a, b) || !kv::bench::sameLuma(oa, ob)) {
            state.SkipWithError("prepareFrame and the direct operations disagree");
            return;
        }
    }

    // The order alternates, so that neither call always finds the other's copy warm in the cache.
    double oursSeconds = 0, directSeconds = 0;
    bool oursFirst = true;
    for (auto _ : state) {
        // Fresh copies in every iteration, because the calls overwrite their input and a second
        // run would start from an already reduced or converted picture. They are made before
        // either clock starts, so copying is not counted.
        VL::MultiCameraColorFrame a = kv::bench::deepCopy(base), b = kv::bench::deepCopy(base), oa, ob;
        double ours = 0, reference = 0;
        auto runOurs = [&] {
            const auto t0 = Clock::now();
            QV::prepareFrame(&a, static_cast<QV::FramePreparationStrategy>(strategy), kMultiplier,
                             withOutput ? &oa : nullptr, kLumaOnly, kChroma);
            ours = std::chrono::duration<double>(Clock::now() - t0).count();
        };
        auto runDirect = [&] {
            const auto t0 = Clock::now();
            direct(b, strategy, withOutput ? &ob : nullptr);
            reference = std::chrono::duration<double>(Clock::now() - t0).count();
        };
        if (oursFirst) {
            runOurs();
            runDirect();
        } else {
            runDirect();
            runOurs();
        }
        oursFirst = !oursFirst;
        oursSeconds += ours;
        directSeconds += reference;
        // Manual timing reports just the two measured calls, and the library chooses its iteration
        // count from this sum.
        state.SetIterationTime(ours + reference);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_us"] = oursSeconds / n * 1e6;
    state.counters["direct_us"] = directSeconds / n * 1e6;
    // A ratio of totals, so the iteration count cancels out: 33 ms against 30 ms gives 1.1.
    state.counters["ratio"] = oursSeconds / directSeconds;
}
// Fifteen runs: nine strategies without an output and six with one. Strategies 0 to 2 are left out
// of the second set because direct ignores the output for them.
BENCHMARK(BM_PrepareFrameVsDirectOperations)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7, 8}, {0}})
    ->ArgsProduct({{3, 4, 5, 6, 7, 8}, {1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
