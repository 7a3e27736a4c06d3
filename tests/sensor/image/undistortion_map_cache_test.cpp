/*
 * Checks the process-wide cache that turns two strides and a source and target camera into a
 * shared mapper. The tests compare returned pointers: the same pointer means the entry was found,
 * another one that it was computed anew. They keep the earlier pointers alive, since a freed
 * address could be reused and make a new mapper look old. The fixture empties the one shared
 * instance around each test.
 */
#include "sensor/image/undistortion_map_cache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/math/nan.h"

namespace {

using kv::UndistortionMapCache;

VL::Intrinsics camera(float fx) {
    return VL::Intrinsics(32, 24, fx, fx, 16.f, 12.f, -0.1f, 0.01f, 0.f, 0.f, 0.f);
}

VL::Intrinsics plain(float fx) {
    return VL::Intrinsics(32, 24, fx, fx, 16.f, 12.f, 0.f, 0.f, 0.f, 0.f, 0.f);
}

class UndistortionMapCacheTest : public ::testing::Test {
  protected:
    void SetUp() override { UndistortionMapCache::instance().clear(); }
    void TearDown() override { UndistortionMapCache::instance().clear(); }
};

TEST_F(UndistortionMapCacheTest, OneMapperPerKey) {
    UndistortionMapCache& cache = UndistortionMapCache::instance();
    const auto a = cache.get(32, 32, camera(30.f), plain(25.f));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->maps.luma.width, 32);
    EXPECT_EQ(a->maps.chroma.width, 16);
    EXPECT_EQ(a->lumaStride, 32);
    EXPECT_EQ(cache.get(32, 32, camera(30.f), plain(25.f)), a);
    // Floats near 30 are about 2e-6 apart, so adding 1e-7 rounds back to exactly 30 and the key is
    // unchanged.
    EXPECT_EQ(cache.get(32, 32, camera(30.f + 1e-7f), plain(25.f)), a);
    EXPECT_NE(cache.get(32, 34, camera(30.f), plain(25.f)), a);
    EXPECT_NE(cache.get(32, 32, camera(30.f), plain(26.f)), a);
    EXPECT_EQ(cache.size(), 3u);

    VL::Intrinsics unknown;
    unknown.width = 32;
    unknown.height = 24;
    // The key must match itself even if fields left at their defaults are NaN, which == never
    // finds equal.
    const auto u = cache.get(32, 32, unknown, unknown);
    EXPECT_EQ(cache.get(32, 32, unknown, unknown), u);
}

TEST_F(UndistortionMapCacheTest, TheTenthPlaceChangesHands) {
    UndistortionMapCache& cache = UndistortionMapCache::instance();
    std::vector<std::shared_ptr<const kv::UndistortionMapper>> first;
    for (int i = 0; i < 10; ++i) first.push_back(cache.get(32, 32, camera(20.f + i), plain(20.f)));
    EXPECT_EQ(cache.size(), 10u);
    // With ten places full, the newcomer takes the place of the latest entry, focal length 29, not
    // of the oldest.
    const auto eleventh = cache.get(32, 32, camera(40.f), plain(20.f));
    EXPECT_EQ(cache.size(), 10u);
    EXPECT_EQ(cache.get(32, 32, camera(20.f), plain(20.f)), first[0]);
    EXPECT_EQ(cache.get(32, 32, camera(28.f), plain(20.f)), first[8]);
    EXPECT_EQ(cache.get(32, 32, camera(40.f), plain(20.f)), eleventh);
    // The tenth was evicted: asking again computes it anew, and the one it replaced goes.
    const auto tenthAgain = cache.get(32, 32, camera(29.f), plain(20.f));
    EXPECT_NE(tenthAgain, first[9]);
    EXPECT_NE(cache.get(32, 32, camera(40.f), plain(20.f)), eleventh);
}

// An evicted mapper stays whole for whoever still holds it.
TEST_F(UndistortionMapCacheTest, AnEvictedMapperOutlivesItsEviction) {
    UndistortionMapCache& cache = UndistortionMapCache::instance();
    // Nine entries come first so that the held mapper gets the tenth place, which the first of the
    // 50 later requests takes over.
    for (int i = 0; i < 9; ++i) cache.get(32, 32, camera(20.f + i), plain(20.f));
    std::shared_ptr<const kv::UndistortionMapper> held = cache.get(32, 32, camera(50.f), plain(20.f));
    const std::vector<std::uint8_t> y(32 * 24, 100);
    std::vector<std::uint8_t> out(32 * 24, 0);
    std::thread user([&] {
        for (int n = 0; n < 200; ++n)
            kv::applyUndistortionMaps(*held, y.data(), nullptr, out.data(), nullptr, 32, 32);
    });
    for (int n = 0; n < 50; ++n) cache.get(32, 32, camera(60.f + n), plain(20.f));
    user.join();
    EXPECT_EQ(held->maps.luma.entries.size(), 32u * 24u);
    // Bilinear weights sum to 1, so a flat picture of 100 stays 100 wherever the samples lie; the
    // margin of 1 allows for rounding.
    for (std::uint8_t v : out) EXPECT_NEAR(v, 100, 1);
}

TEST_F(UndistortionMapCacheTest, ConcurrentCallersOfOneKeyShareOneMapper) {
    std::vector<std::shared_ptr<const kv::UndistortionMapper>> seen(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&seen, i] {
            // Each thread writes only its own slot, so the vector needs no lock; the slots are
            // read after the joins.
            seen[i] = UndistortionMapCache::instance().get(32, 32, camera(30.f), plain(25.f));
        });
    for (std::thread& t : threads) t.join();
    for (const auto& m : seen) EXPECT_EQ(m, seen[0]);
    EXPECT_EQ(UndistortionMapCache::instance().size(), 1u);
}

}  // namespace
