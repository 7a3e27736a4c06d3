// The solver's outputs pinned to the bit: a digest of every output float for a table of settings,
// recorded from the straightforward implementation, so that a faster one (threads, fused loops,
// SIMD) must give exactly the same bits, NaN and signed zeros included.
#include "passthrough/solvers/hardware_friendly_bilateral_solver.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifdef __linux__
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#endif

#include "../float_digest.h"
#include "core/dispatch/worker_thread_pool.h"
#include "passthrough/frontend/depth_from_stereo_options.h"

namespace norvik {
namespace {

using Solver = HardwareFriendlyBilateralSolver;
using FloatImage = Solver::FloatImage;
using GuideImage = Solver::GuideImage;

using testing::floatDigest;

// Shapes and two depth layers with gaps, a near hand-like blob, confidences from 0 through values
// around the fixing threshold to 1, and a deterministic scramble so that every grid cell type
// (corners, faces, interior) sees data.
struct Scene {
    FloatImage sparse, confidence;
    GuideImage guide;
    Scene(int w, int h, bool withNan = false, bool oddValues = false) {
        sparse.allocate(w, h);
        confidence.allocate(w, h);
        guide.allocate(w, h);
        uint32_t state = 12345u;
        auto next = [&] {
            state = state * 1664525u + 1013904223u;
            return state >> 8;
        };
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) {
                const bool blob = (c - w / 3) * (c - w / 3) + (r - h / 2) * (r - h / 2) < (w / 6) * (w / 6);
                const uint32_t n = next();
                guide.row(r)[c] = static_cast<uint8_t>(blob ? 210 + n % 40 : (3 * c + 2 * r + n % 7) % 256);
                const bool measured = n % 5 < 2;
                const float depth = blob ? 300.0f + (n % 50) : 1200.0f + 3.0f * c - 1.5f * r;
                sparse.row(r)[c] = measured ? depth : 0.0f;
                const float levels[6] = {0.0f, 0.003f, 0.004f, 0.25f, 0.9f, 1.0f};
                confidence.row(r)[c] = measured ? levels[n % 6] : 0.0f;
            }
        if (withNan) sparse.row(h / 2)[w / 2] = std::numeric_limits<float>::quiet_NaN();
        // Values a sensor path should not give but may: negative and signed-zero depths and
        // confidences, subnormals and depths near the float range's top.
        if (oddValues)
            for (int r = 0; r < h; ++r)
                for (int c = 0; c < w; ++c) {
                    const int i = r * w + c;
                    float& depth = sparse.row(r)[c];
                    float& weight = confidence.row(r)[c];
                    if (i % 7 == 3) depth = -depth - 50.0f;
                    if (i % 11 == 5) weight = -0.5f;
                    if (i % 13 == 1) depth = 1e-40f;
                    if (i % 17 == 2) depth = -0.0f;
                    if (i % 19 == 4) depth = 1e20f;
                    if (i % 23 == 6) weight = 1e-42f;
                    if (i % 29 == 8) weight = -0.0f;
                }
    }
};

struct Case {
    std::string name;
    int width, height;
    std::function<void(HardwareFriendlyBilateralSolverOptions&)> tune;
    uint64_t expected;
    bool withNan = false;
    int calls = 1;
    int iterations = -1;
    bool oddValues = false;
};

std::vector<Case> cases() {
    using O = HardwareFriendlyBilateralSolverOptions;
    return {
        {"defaults", 240, 240, [](O&) {}, 0xb01641e15fdc911bull},
        {"fine grid, not square", 200, 120, [](O& o) { o.sigmaSpatial = 5.0f; }, 0x794f159ca0196f40ull, false,
         1, 150},
        {"fixed known voxels", 240, 240, [](O& o) { o.fixKnownVoxels = true; }, 0x59e11d72185c1eebull},
        {"cells labelled close", 240, 240,
         [](O& o) { o.betterCloseDepthStrategy = Solver::CloseDepthLabelCells; }, 0xd9d806a255d8f256ull},
        {"columns marked close", 240, 240,
         [](O& o) { o.betterCloseDepthStrategy = Solver::CloseDepthMarkColumns; }, 0x375cf31286074965ull},
        {"background leak prevented", 240, 240, [](O& o) { o.preventBackgroundLeak = true; },
         0x3848626dc11a93ecull},
        {"twenty normalisation passes", 240, 240, [](O& o) { o.singlePassNormalization = false; },
         0x367f383a657df033ull},
        {"always blend, second call", 240, 240,
         [](O& o) { o.temporalConsistentStrategy = Solver::TemporalAlwaysBlend; }, 0xaec5d0b935fe3fbdull,
         false, 2},
        {"a NaN depth spreads", 240, 240, [](O&) {}, 0x46f0dece453d2b83ull, true},
        {"one cell along x and y", 33, 22, [](O& o) { o.sigmaSpatial = 40.0f; }, 0xa6c782bd87123ed9ull},
        {"two cells along each axis", 33, 22,
         [](O& o) {
             o.sigmaSpatial = 20.0f;
             o.sigmaIntensity = 200.0f;
         },
         0xb0e45b081a1a18c7ull},
        {"one grey level cell", 64, 48, [](O& o) { o.sigmaIntensity = 300.0f; }, 0x1a3a5ae4b8f9c429ull},
        {"no iterations", 240, 240, [](O&) {}, 0x4b333e28696620b2ull, false, 1, 0},
        // Odd step counts leave the calling thread a last single sweep after its double ones.
        {"one grey level cell, three steps", 64, 48, [](O& o) { o.sigmaIntensity = 300.0f; },
         0x1f858470e5a9cd63ull, false, 1, 3},
        {"two cells along each axis, seven steps", 33, 22,
         [](O& o) {
             o.sigmaSpatial = 20.0f;
             o.sigmaIntensity = 200.0f;
         },
         0x880f0ab9a43fdadcull, false, 1, 7},
        {"always blend, second call, 151 steps", 240, 240,
         [](O& o) { o.temporalConsistentStrategy = Solver::TemporalAlwaysBlend; }, 0x872541eb3806b86eull,
         false, 2, 151},
        // Odd sizes, so that the slices' last pixel of a row has no partner and rows end in a
        // part-filled cell; one of them smaller than a cell.
        {"odd values, odd size", 37, 23, [](O& o) { o.sigmaSpatial = 5.0f; }, 0xbab0766e1f2a6617ull, false, 2,
         40, true},
        {"odd values, fixed voxels, smaller than a cell", 7, 5, [](O& o) { o.fixKnownVoxels = true; },
         0xf1d458517113555full, false, 1, 40, true},
        {"odd values, columns marked close", 37, 23,
         [](O& o) {
             o.sigmaSpatial = 5.0f;
             o.betterCloseDepthStrategy = Solver::CloseDepthMarkColumns;
         },
         0xae93cf4de25c67f5ull, false, 1, 40, true},
    };
}

uint64_t runCase(const Case& c, kv::WorkerThreadPool* pool) {
    const Scene scene(c.width, c.height, c.withNan, c.oddValues);
    HardwareFriendlyBilateralSolverOptions options;
    c.tune(options);
    Solver solver(options);
    if (c.iterations >= 0) solver.iterations = c.iterations;
    solver.setThreadPool(pool);
    FloatImage out;
    for (int k = 0; k < c.calls; ++k) solver.solve(scene.sparse, scene.confidence, scene.guide, out);
    return floatDigest(out);
}

TEST(HardwareFriendlyBilateralSolverBits, SolveGivesThePinnedBits) {
    for (const Case& c : cases()) EXPECT_EQ(runCase(c, nullptr), c.expected) << c.name << std::hex;
}

TEST(HardwareFriendlyBilateralSolverBits, ThreadsGiveTheSameBits) {
    for (int threads : {1, 3, 4}) {
        std::unique_ptr<kv::WorkerThreadPool> pool = kv::WorkerThreadPool::create("SolverBits", threads);
        for (const Case& c : cases())
            EXPECT_EQ(runCase(c, pool.get()), c.expected) << c.name << ", " << threads << " threads";
        kv::WorkerThreadPool::destroy(pool);
    }
}

// The default solver's result for the scene on the calling thread alone.
uint64_t oneThreadDigest(const Scene& scene) {
    FloatImage alone;
    Solver(HardwareFriendlyBilateralSolverOptions())
        .solve(scene.sparse, scene.confidence, scene.guide, alone);
    return floatDigest(alone);
}

// The pool's slabs of layers are cut anew from the steps timed in earlier calls, a layer passes
// from slab to slab as its steps enter new phases, and four workers squeezed onto one processor
// take turns in ever-changing orders: none of it may change a bit.
TEST(HardwareFriendlyBilateralSolverBits, SlabsMovedBetweenCallsGiveTheSameBits) {
    const Scene scene(240, 240);
    const uint64_t expected = oneThreadDigest(scene);
    for (const bool squeezed : {false, true}) {
#ifdef __linux__
        cpu_set_t all, one;
        ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
        if (squeezed) {
            CPU_ZERO(&one);
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
                if (CPU_ISSET(cpu, &all)) {
                    CPU_SET(cpu, &one);
                    break;
                }
            ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
        }
#else
        if (squeezed) continue;
#endif
        // The workers keep the affinity they start with.
        std::unique_ptr<kv::WorkerThreadPool> pool = kv::WorkerThreadPool::create("SolverBits", 4);
#ifdef __linux__
        ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
#endif
        Solver solver{HardwareFriendlyBilateralSolverOptions()};
        solver.setThreadPool(pool.get());
        for (int call = 0; call < 12; ++call) {
            FloatImage out;
            solver.solve(scene.sparse, scene.confidence, scene.guide, out);
            EXPECT_EQ(floatDigest(out), expected)
                << (squeezed ? "one processor" : "all processors") << ", call " << call;
        }
        kv::WorkerThreadPool::destroy(pool);
    }
}

#ifdef __linux__
// The ids of this process's threads named `name`.
std::vector<pid_t> threadsNamed(const std::string& name) {
    std::vector<pid_t> ids;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* task = readdir(tasks)) {
            if (task->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
            std::string line;
            if (std::getline(comm, line) && line == name)
                ids.push_back(static_cast<pid_t>(std::stoi(task->d_name)));
        }
        closedir(tasks);
    }
    return ids;
}

void sleepAWhile(int) {
    const timespec pause{0, 800000};
    nanosleep(&pause, nullptr);
}

// A worker that stops in the middle of the steps loses its slab to one that waits for it: one
// worker of four is made to sleep 0.8 ms out of every millisecond or so, far past the time after
// which another takes its slab over.
TEST(HardwareFriendlyBilateralSolverBits, SlabsOfAStoppedWorkerGiveTheSameBits) {
    const Scene scene(240, 240);
    const uint64_t expected = oneThreadDigest(scene);
    std::unique_ptr<kv::WorkerThreadPool> pool = kv::WorkerThreadPool::create("SolverStops", 4);
    const std::vector<pid_t> stopped = threadsNamed("SolverStops 2");
    if (stopped.size() != 1) {
        kv::WorkerThreadPool::destroy(pool);
        GTEST_SKIP() << "the pool's threads carry no names here";
    }
    struct sigaction sleeper {
    }, previous{};
    sleeper.sa_handler = sleepAWhile;
    sigemptyset(&sleeper.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &sleeper, &previous), 0);
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        while (!done.load()) {
            syscall(SYS_tgkill, getpid(), stopped.front(), SIGUSR2);
            std::this_thread::sleep_for(std::chrono::microseconds(1000));
        }
    });
    Solver solver{HardwareFriendlyBilateralSolverOptions()};
    solver.setThreadPool(pool.get());
    for (int call = 0; call < 8; ++call) {
        FloatImage out;
        solver.solve(scene.sparse, scene.confidence, scene.guide, out);
        EXPECT_EQ(floatDigest(out), expected) << "call " << call;
    }
    done.store(true);
    stopper.join();
    // No thread is left to take a signal still on its way.
    kv::WorkerThreadPool::destroy(pool);
    sigaction(SIGUSR2, &previous, nullptr);
}
#endif

// The layers are swept two steps at a time: an odd count leaves a last single sweep, on the
// calling thread and on the pool alike.
TEST(HardwareFriendlyBilateralSolverBits, OddStepCountsGiveTheSameBitsAlone) {
    std::unique_ptr<kv::WorkerThreadPool> pool = kv::WorkerThreadPool::create("SolverBits", 3);
    for (int iterations : {1, 2, 7, 151}) {
        const Case c{"odd steps", 240,   240, [](HardwareFriendlyBilateralSolverOptions&) {},
                     0,           false, 1,   iterations};
        EXPECT_EQ(runCase(c, nullptr), runCase(c, pool.get())) << iterations << " steps";
    }
    kv::WorkerThreadPool::destroy(pool);
}

TEST(HardwareFriendlyBilateralSolverBits, FilterGivesThePinnedBits) {
    const Scene scene(240, 240);
    std::vector<float> targets(240 * 240), out(240 * 240);
    for (int r = 0; r < 240; ++r)
        for (int c = 0; c < 240; ++c) targets[r * 240 + c] = scene.sparse.row(r)[c] * float(c - 100);
    Solver solver;
    solver.filter(targets.data(), scene.confidence, scene.guide, out.data());
    EXPECT_EQ(floatDigest(out.data(), out.size()), 0xcc5f9df392e2d90eull) << std::hex;
}

}  // namespace
}  // namespace norvik
