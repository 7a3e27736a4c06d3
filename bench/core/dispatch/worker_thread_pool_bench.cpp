// The worker pool against cv::parallel_for_, which a user of the library would call otherwise,
// on the same loop and thread count, in alternate turns (`ratio` is ours over OpenCV's; target:
// at most 1.1).
//
// OpenCV's settings: its TBB backend with cv::setNumThreads(n), that is n threads including the
// calling thread, which takes part in the work; with n = 1 OpenCV runs the body inline on the
// caller. The pool with n workers runs the body on n threads of its own while the caller waits.
//
// range(0) of every benchmark: the thread count n, those of 1, 2, 4 and 8 that the processors
// this process may run on can hold, and the count of those processors (its affinity, so that a
// run held on four processors by taskset compares loops on four threads, not on the machine's
// fifteen). Seven repetitions each, every one reported; the medians and ranges of `ratio` are
// the figures. The frame loops run back to back (each side's loop meets the other's threads as
// they go idle) and after a pause (both sides start with their workers asleep); the empty loop
// gives the fixed cost of a loop both ways, and the idle benchmark the processor time the
// workers take once a loop is over.
#include "core/dispatch/worker_thread_pool.h"

#include "../../support/side_by_side.h"
#include "../../support/available_processors.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1280;
constexpr int kHeight = 800;

struct Frame {
    std::vector<float> in, out;
    Frame() : in(kWidth * kHeight), out(kWidth * kHeight) {
        for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i % 4093) * 0.25f;
    }
    void pixels(int64_t first, int64_t last) {
        for (int64_t i = first; i < last; ++i) out[i] = std::sqrt(in[i]) * 0.5f + in[i] * 0.125f;
    }
};

// Runs each side once into a cleared output and fails the benchmark unless both wrote the same
// bytes; true when they agree.
template <class Ours, class Reference>
bool sameOutput(benchmark::State& state, Frame& frame, Ours& ours, Reference& reference) {
    std::fill(frame.out.begin(), frame.out.end(), -1.0f);
    ours();
    const std::vector<float> oursOut = frame.out;
    std::fill(frame.out.begin(), frame.out.end(), -1.0f);
    reference();
    if (std::memcmp(oursOut.data(), frame.out.data(), oursOut.size() * sizeof(float)) != 0) {
        state.SkipWithError("the pool and cv::parallel_for_ wrote different pixels");
        return false;
    }
    return true;
}

// Both sides in turns of `loops` loops each, and before each turn `pause` of the caller's own
// busy work, untimed: with a pause of 2 ms neither side's idle threads run into the other's turn
// (OpenCV's TBB workers poll for about half a millisecond after a loop, ours for 80
// microseconds) and both start each turn with their workers asleep. Reports each side's mean
// time per loop and `ratio`, ours over OpenCV's. Without a pause the shared side-by-side timer
// runs the turns back to back.
template <class Ours, class Reference>
void runInTurns(benchmark::State& state, std::chrono::microseconds pause, int loops, Ours& ours,
                Reference& reference) {
    const auto turnOf = [loops](auto& loop) {
        return [loops, &loop] {
            for (int i = 0; i < loops; ++i) loop();
        };
    };
    auto oursTurn = turnOf(ours);
    auto referenceTurn = turnOf(reference);
    if (pause.count() == 0) {
        kv::bench::runSideBySide(state, oursTurn, referenceTurn);
        return;
    }
    const auto busyFor = [](std::chrono::microseconds span) {
        const auto until = Clock::now() + span;
        while (Clock::now() < until) {
        }
    };
    double oursSeconds = 0, referenceSeconds = 0;
    for (auto _ : state) {
        busyFor(pause);
        const auto t0 = Clock::now();
        oursTurn();
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        busyFor(pause);
        const auto t2 = Clock::now();
        referenceTurn();
        benchmark::ClobberMemory();
        const auto t3 = Clock::now();
        oursSeconds += std::chrono::duration<double>(t1 - t0).count();
        referenceSeconds += std::chrono::duration<double>(t3 - t2).count();
    }
    const double n = static_cast<double>(state.iterations()) * loops;
    state.counters["ours_us"] = oursSeconds / n * 1e6;
    state.counters["reference_us"] = referenceSeconds / n * 1e6;
    state.counters["ratio"] = oursSeconds / referenceSeconds;
}

// One contiguous chunk per worker against OpenCV's own split of the range.
void chunksPerPixel(benchmark::State& state, std::chrono::microseconds pause, int loops) {
    Frame frame;
    const int threads = static_cast<int>(state.range(0));
    auto pool = kv::WorkerThreadPool::create("bench", threads);
    const kv::bench::OpenCvThreads openCvThreads(threads);
    auto ours = [&] {
        pool->parallelForChunks(0, kWidth * kHeight,
                                [&](int64_t, int64_t first, int64_t last) { frame.pixels(first, last); });
    };
    auto reference = [&] {
        cv::parallel_for_(cv::Range(0, kWidth * kHeight),
                          [&](const cv::Range& r) { frame.pixels(r.start, r.end); });
    };
    if (!sameOutput(state, frame, ours, reference)) return;
    runInTurns(state, pause, loops, ours, reference);
}

// One item per row, handed out one at a time, against OpenCV's split of the rows.
void itemsPerRow(benchmark::State& state, std::chrono::microseconds pause, int loops) {
    Frame frame;
    const int threads = static_cast<int>(state.range(0));
    auto pool = kv::WorkerThreadPool::create("bench", threads);
    const kv::bench::OpenCvThreads openCvThreads(threads);
    auto ours = [&] {
        pool->parallelFor(0, kHeight, [&](int64_t row) { frame.pixels(row * kWidth, (row + 1) * kWidth); });
    };
    auto reference = [&] {
        cv::parallel_for_(cv::Range(0, kHeight), [&](const cv::Range& r) {
            for (int row = r.start; row < r.end; ++row)
                frame.pixels(int64_t(row) * kWidth, int64_t(row + 1) * kWidth);
        });
    };
    if (!sameOutput(state, frame, ours, reference)) return;
    runInTurns(state, pause, loops, ours, reference);
}

constexpr std::chrono::microseconds kQuiet{2000};

// One loop each, back to back: each side's loop meets the other's threads as they go idle.
void BM_PoolChunksVsOpenCVPerPixel(benchmark::State& state) {
    chunksPerPixel(state, std::chrono::microseconds(0), 1);
}
void BM_PoolItemsVsOpenCVPerRow(benchmark::State& state) {
    itemsPerRow(state, std::chrono::microseconds(0), 1);
}
// After a quiet 2 ms, one loop (range(1) = 1) or a burst of four as a solver's iterations run
// (range(1) = 4, from the second on the workers of both are awake).
void BM_PoolChunksVsOpenCVPerPixelAfterAPause(benchmark::State& state) {
    chunksPerPixel(state, kQuiet, static_cast<int>(state.range(1)));
}
void BM_PoolItemsVsOpenCVPerRowAfterAPause(benchmark::State& state) {
    itemsPerRow(state, kQuiet, static_cast<int>(state.range(1)));
}

// The fixed cost of one loop: a chunk loop over [0, 64) whose body only counts what it was
// given, against cv::parallel_for_ over the same range. range(1): microseconds the caller spends
// busy before each side's loop (0: loops back to back, the workers of both still awake; 2000:
// both start with their workers asleep, as in the frame benchmarks after a pause).
void BM_PoolEmptyLoopVsOpenCV(benchmark::State& state) {
    constexpr int kCount = 64;
    const int threads = static_cast<int>(state.range(0));
    auto pool = kv::WorkerThreadPool::create("bench", threads);
    const kv::bench::OpenCvThreads openCvThreads(threads);
    std::atomic<int64_t> covered{0};
    auto ours = [&] {
        pool->parallelForChunks(0, kCount,
                                [&](int64_t, int64_t first, int64_t last) { covered += last - first; });
    };
    auto reference = [&] {
        cv::parallel_for_(cv::Range(0, kCount), [&](const cv::Range& r) { covered += r.size(); });
    };
    ours();
    const int64_t oursCovered = covered.exchange(0);
    reference();
    if (oursCovered != kCount || covered.exchange(0) != kCount) {
        state.SkipWithError("a loop left numbers out or ran some twice");
        return;
    }
    runInTurns(state, std::chrono::microseconds(state.range(1)), 1, ours, reference);
}

// The thread ids of this process's threads whose name starts with `prefix`.
std::vector<int> threadsNamed(const std::string& prefix) {
    std::vector<int> ids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.compare(0, prefix.size(), prefix) == 0)
            ids.push_back(std::stoi(task.path().filename().string()));
    }
    return ids;
}

// Processor time (microseconds) of the given threads, up to date also for those running now:
// each thread's own CPU-time clock, addressed by its id as the kernel encodes it.
double cpuMicroseconds(const std::vector<int>& ids) {
    double total = 0;
    for (int id : ids) {
        const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(id) << 3) | 6u);
        timespec t{};
        clock_gettime(clock, &t);
        total += static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) * 1e-3;
    }
    return total;
}

// The processor time the pool's workers take after a loop has returned, per loop and all
// workers together: `workers_cpu_us_first_100us` over the 100 microseconds after the loop, while
// the caller stays busy, and `workers_cpu_us_after_100us` over the next 10 milliseconds, while
// the caller sleeps (target: 0). The workers are found by their names.
void BM_PoolIdleCpuAfterALoop(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    auto pool = kv::WorkerThreadPool::create("idlepool", threads);
    pool->parallelForChunks(0, threads, [](int64_t, int64_t, int64_t) {});  // every worker has named itself
    const std::vector<int> workers = threadsNamed("idlepool ");
    if (static_cast<int>(workers.size()) != threads) {
        state.SkipWithError("the workers are not named on this processor");
        return;
    }
    double early = 0, late = 0;
    for (auto _ : state) {
        pool->parallelForChunks(0, 1 << 16,
                                [](int64_t, int64_t a, int64_t b) { benchmark::DoNotOptimize(a + b); });
        const auto end = Clock::now();
        const double c0 = cpuMicroseconds(workers);
        while (Clock::now() < end + std::chrono::microseconds(100)) {
        }
        const double c1 = cpuMicroseconds(workers);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const double c2 = cpuMicroseconds(workers);
        early += c1 - c0;
        late += c2 - c1;
    }
    state.counters["workers_cpu_us_first_100us"] = early / state.iterations();
    state.counters["workers_cpu_us_after_100us"] = late / state.iterations();
}

std::vector<int> threadCountList() {
    const int available = kv::bench::availableProcessors();
    std::vector<int> counts;
    for (int n : {1, 2, 4, 8}) {
        if (n < available) counts.push_back(n);
    }
    counts.push_back(available);
    return counts;
}

void threadCounts(benchmark::internal::Benchmark* b) {
    for (int n : threadCountList()) b->Arg(n);
    b->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(7);
}
BENCHMARK(BM_PoolChunksVsOpenCVPerPixel)->Apply(threadCounts);
BENCHMARK(BM_PoolItemsVsOpenCVPerRow)->Apply(threadCounts);
// range(1) of each: loops per turn, or the pause in microseconds.
void threadCountsAnd(benchmark::internal::Benchmark* b, const char* name, std::initializer_list<int> values) {
    for (int value : values) {
        for (int n : threadCountList()) b->Args({n, value});
    }
    b->ArgNames({"threads", name})->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(7);
}
BENCHMARK(BM_PoolChunksVsOpenCVPerPixelAfterAPause)->Apply([](auto* b) {
    threadCountsAnd(b, "loops", {1, 4});
});
BENCHMARK(BM_PoolItemsVsOpenCVPerRowAfterAPause)->Apply([](auto* b) { threadCountsAnd(b, "loops", {1, 4}); });
BENCHMARK(BM_PoolEmptyLoopVsOpenCV)->Apply([](auto* b) { threadCountsAnd(b, "pause_us", {0, 2000}); });
BENCHMARK(BM_PoolIdleCpuAfterALoop)->Apply([](auto* b) {
    for (int n : threadCountList()) {
        if (n != 2) b->Arg(n);
    }
    b->Iterations(50)->UseRealTime();
});

}  // namespace
