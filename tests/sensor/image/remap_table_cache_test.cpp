/*
 * Checks when RemapTableCache hands back an entry it already holds and when it builds a new one.
 * Lookups are judged by the pointer they return and by the growth of the cache's size. That size
 * is shared by the whole process, so the tests that count record it first and compare differences.
 * A width used by two tests would let one find the other's entries and spoil its count.
 */
#include "sensor/image/remap_table_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "core/math/nan.h"

namespace {

using kv::Homography;
using kv::KBIntrinsicsBlock;
using kv::RemapTableCache;

// The cache is process-wide and never forgets, so every test uses fisheye sizes of its own.
KBIntrinsicsBlock fisheye(int width) {
    return {40.f, 40.f, width / 2.f, 6.f, 0.01f, 0.f, 0.f, 0.f, width, 12};
}

VL::Intrinsics pinhole(int width, float k1 = 0.f) {
    return VL::Intrinsics(width, 12, 30.f, 30.f, width / 2.f, 6.f, k1, 0.f, 0.f, 0.f, 0.f);
}

const Homography kTurn{1.0, 0.01, 0.0, -0.01, 1.0, 0.0, 0.3, -0.2, 1.0};

TEST(RemapTableCache, MatchesWithTheToleranceOfEachKeyPart) {
    RemapTableCache& cache = RemapTableCache::instance();
    const std::size_t before = cache.size();
    const auto* plain = cache.get(fisheye(101), pinhole(101), nullptr);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->table.width, 101);
    EXPECT_EQ(cache.get(fisheye(101), pinhole(101), nullptr), plain);
    // Pinhole parameters within FLT_EPSILON match; 2e-7 apart does not.
    EXPECT_EQ(cache.get(fisheye(101), pinhole(101, 1e-7f), nullptr), plain);
    const auto* otherK1 = cache.get(fisheye(101), pinhole(101, 2e-7f), nullptr);
    EXPECT_NE(otherK1, plain);
    // A homography is part of the key: 1e-5 apart matches, 2e-5 does not.
    const auto* turned = cache.get(fisheye(101), pinhole(101), &kTurn);
    EXPECT_NE(turned, plain);
    Homography near = kTurn;
    near[6] += 1e-5 * 0.9;
    EXPECT_EQ(cache.get(fisheye(101), pinhole(101), &near), turned);
    Homography far = kTurn;
    far[6] += 2e-5;
    EXPECT_NE(cache.get(fisheye(101), pinhole(101), &far), turned);
    // The fisheye camera must be equal to the bit.
    KBIntrinsicsBlock moved = fisheye(101);
    // nextafter gives the next float above 50.5, about 3.8e-6 higher, so the two cameras differ by
    // the smallest step there is.
    moved.cx = std::nextafter(moved.cx, 1e9f);
    EXPECT_NE(cache.get(moved, pinhole(101), nullptr), plain);
    // Five lookups added an entry: plain, otherK1, turned, far and moved. The others must have
    // reused one.
    EXPECT_EQ(cache.size(), before + 5);
}

TEST(RemapTableCache, UnknownPinholeParametersMatchEachOther) {
    RemapTableCache& cache = RemapTableCache::instance();
    VL::Intrinsics unknownDistortion = pinhole(102);
    // NaN compares unequal even to itself, so a plain difference test would miss here and add a
    // new entry on every lookup.
    unknownDistortion.p1 = unknownDistortion.p2 = kv::unknownFloat();
    const auto* first = cache.get(fisheye(102), unknownDistortion, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(cache.get(fisheye(102), unknownDistortion, nullptr), first);
}

TEST(RemapTableCache, AHomographyHoldingNanIsNoHomography) {
    RemapTableCache& cache = RemapTableCache::instance();
    const std::size_t before = cache.size();
    Homography broken = kTurn;
    broken[4] = std::numeric_limits<double>::quiet_NaN();
    const auto* first = cache.get(fisheye(103), pinhole(103), &broken);
    ASSERT_NE(first, nullptr);
    // Were the NaN kept in the key, no lookup could match by tolerance and each round would add an
    // entry.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(cache.get(fisheye(103), pinhole(103), &broken), first);
    EXPECT_EQ(cache.get(fisheye(103), pinhole(103), nullptr), first);
    EXPECT_EQ(cache.size(), before + 1);
    // Built as the plain view, not as positions that all fell to NaN.
    const kv::RemapTable plain = kv::buildRemapTable(fisheye(103), pinhole(103), nullptr);
    ASSERT_EQ(first->table.entries.size(), plain.entries.size());
    for (std::size_t i = 0; i < plain.entries.size(); ++i)
        ASSERT_EQ(first->table.entries[i].source, plain.entries[i].source);
}

TEST(RemapTableCache, SizesWithoutATableAreRefusedAndNotCached) {
    RemapTableCache& cache = RemapTableCache::instance();
    const std::size_t before = cache.size();
    KBIntrinsicsBlock narrow = fisheye(1);
    // One column leaves no right-hand neighbour to blend with, and one row, as in the flat camera
    // below, leaves no lower one.
    EXPECT_EQ(cache.get(narrow, pinhole(1), nullptr), nullptr);
    KBIntrinsicsBlock flat = fisheye(104);
    flat.height = 1;
    EXPECT_EQ(cache.get(flat, pinhole(104), nullptr), nullptr);
    EXPECT_EQ(cache.size(), before);
}

TEST(RemapTableCache, ConcurrentLookupsOfOneKeyBuildOneEntry) {
    RemapTableCache& cache = RemapTableCache::instance();
    const std::size_t before = cache.size();
    // The vector gets its full size before the threads start, so each thread writes its own
    // element and nothing is reallocated. join then makes those writes visible to the comparison.
    std::vector<const kv::RemapTableCacheEntry*> seen(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&seen, &cache, i] { seen[i] = cache.get(fisheye(105), pinhole(105), &kTurn); });
    for (std::thread& t : threads) t.join();
    for (const auto* entry : seen) EXPECT_EQ(entry, seen[0]);
    // Equal pointers alone would also pass if all eight were null; the growth by one shows that an
    // entry was made.
    EXPECT_EQ(cache.size(), before + 1);
}

}  // namespace
