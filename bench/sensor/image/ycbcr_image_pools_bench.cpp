// Taking a 1280 x 800 YCbCr image from a warm pool, sizing it and returning it, against making
// the same image afresh (a new image with its two planes allocated). Reported counters:
// "allocations" is the number of operator-new calls per round trip (control blocks, pool nodes,
// images), "planeReallocations" the number of times the pooled luma plane moved in memory, and
// "vs_fresh" the time of a pooled round trip divided by that of a fresh image, both measured over
// the same number of round trips in this run (below 1: the pool is faster).
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>

#include <benchmark/benchmark.h>

#include "sensor/image/ycbcr_image_pools.h"

namespace {
std::atomic<long> gNewCalls{0};
}  // namespace

// Counting replacements of the global allocation functions (not under the sanitizers, which
// bring their own).
#if !defined(__SANITIZE_ADDRESS__)
#define VANTORIX_COUNT_ALLOCATIONS 1
// The replacements pair operator new with malloc and operator delete with free by design.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    gNewCalls.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#endif

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 800;

using Clock = std::chrono::steady_clock;

// A fresh image: a new image with its two planes allocated.
void freshRoundTrip() {
    auto image = std::make_shared<kv::YCbCrImage>();
    image->resize(kWidth, kHeight);
    benchmark::DoNotOptimize(image->luma.pixels.data);
}

void pooledRoundTrip(kv::YCbCrImagePools& pools) {
    std::shared_ptr<kv::YCbCrImage> image = pools.acquire(kWidth, kHeight);
    image->resize(kWidth, kHeight);
    benchmark::DoNotOptimize(image->luma.pixels.data);
}

// Pooled time over fresh time for the same number of round trips, the pool already warm.
double pooledVsFresh(kv::YCbCrImagePools& pools) {
    constexpr int kRounds = 10000;
    const auto t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i) pooledRoundTrip(pools);
    const auto t1 = Clock::now();
    for (int i = 0; i < kRounds; ++i) freshRoundTrip();
    const auto t2 = Clock::now();
    const double fresh = std::chrono::duration<double>(t2 - t1).count();
    return fresh > 0 ? std::chrono::duration<double>(t1 - t0).count() / fresh : 0;
}

void BM_PooledYCbCrImage(benchmark::State& state) {
    kv::YCbCrImagePools pools(10, false);
    const std::uint8_t* plane;
    {
        auto warm = pools.acquire(kWidth, kHeight);
        warm->resize(kWidth, kHeight);
        plane = warm->luma.pixels.data;
    }
    long moved = 0;
    [[maybe_unused]] const long before = gNewCalls.load();
    for (auto _ : state) {
        std::shared_ptr<kv::YCbCrImage> image = pools.acquire(kWidth, kHeight);
        image->resize(kWidth, kHeight);
        if (image->luma.pixels.data != plane) ++moved;
        benchmark::DoNotOptimize(image->luma.pixels.data);
    }
#if defined(VANTORIX_COUNT_ALLOCATIONS)
    state.counters["allocations"] = static_cast<double>(gNewCalls.load() - before) / state.iterations();
#endif
    state.counters["planeReallocations"] = static_cast<double>(moved);
    state.counters["vs_fresh"] = pooledVsFresh(pools);
}

void BM_FreshYCbCrImage(benchmark::State& state) {
    [[maybe_unused]] const long before = gNewCalls.load();
    for (auto _ : state) freshRoundTrip();
#if defined(VANTORIX_COUNT_ALLOCATIONS)
    state.counters["allocations"] = static_cast<double>(gNewCalls.load() - before) / state.iterations();
#endif
}

BENCHMARK(BM_PooledYCbCrImage);
BENCHMARK(BM_FreshYCbCrImage);

}  // namespace
