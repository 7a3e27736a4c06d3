/*
 * Checks which objects a pool keeps and which it destroys, with handles on loan, after clearing
 * and once the pool itself is gone. Handles are shared pointers, and releasing one gives the
 * object back to a state that the pool and its loans share. Tracked counts live instances, and the
 * fixture requires that count to be zero after each test, so a leaked object fails the test that
 * caused it.
 */
#include "core/dispatch/object_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using kv::ObjectPool;

// Counts live instances so tests can see which objects are destroyed when.
struct Tracked {
    static std::atomic<int> alive;
    int value = 0;
    Tracked() { ++alive; }
    ~Tracked() { --alive; }
};
std::atomic<int> Tracked::alive{0};

class ObjectPoolTest : public ::testing::Test {
  protected:
    void SetUp() override { Tracked::alive = 0; }
    // Runs after the test body has returned, when its local pools and handles are already
    // destroyed.
    void TearDown() override { EXPECT_EQ(Tracked::alive, 0); }
};

TEST_F(ObjectPoolTest, GrowingPoolKeepsObjectsCreatedOnAMiss) {
    ObjectPool<Tracked> pool(2, true);
    {
        auto a = pool.acquire(), b = pool.acquire(), c = pool.acquire();
        EXPECT_EQ(pool.freeCount(), 0u);
        EXPECT_EQ(Tracked::alive, 3);
    }
    EXPECT_EQ(pool.freeCount(), 3u);
    EXPECT_EQ(Tracked::alive, 3);
}

TEST_F(ObjectPoolTest, FixedPoolFreesObjectsCreatedOnAMiss) {
    ObjectPool<Tracked> pool(2, false);
    auto a = pool.acquire(), b = pool.acquire();
    {
        // Both pooled objects are on loan, so this one is created on the miss and destroyed on
        // release, taking the live count from 3 back to 2.
        auto c = pool.acquire();
        EXPECT_EQ(Tracked::alive, 3);
    }
    EXPECT_EQ(Tracked::alive, 2);
    a.reset();
    b.reset();
    EXPECT_EQ(pool.freeCount(), 2u);
}

TEST_F(ObjectPoolTest, ObjectsComeBackAsLeftLastInFirstOut) {
    ObjectPool<Tracked> pool(2, false);
    Tracked* first;
    {
        auto h = pool.acquire();
        first = h.get();
        // The pool does not reset returned objects, so the next borrower finds the 42 and must
        // initialise what it needs.
        h->value = 42;
    }
    auto again = pool.acquire();
    EXPECT_EQ(again.get(), first);
    EXPECT_EQ(again->value, 42);
    auto other = pool.acquire();
    EXPECT_NE(other.get(), first);
}

TEST_F(ObjectPoolTest, HandleOutlivesPool) {
    std::shared_ptr<Tracked> h;
    {
        ObjectPool<Tracked> pool(3, false);
        h = pool.acquire();
        h->value = 7;
    }
    EXPECT_EQ(Tracked::alive, 3);  // the state keeps the pool's objects until the last loan
    h.reset();
    EXPECT_EQ(Tracked::alive, 0);
}

TEST_F(ObjectPoolTest, ClearLeavesLoansAlone) {
    ObjectPool<Tracked> pool(3, false);
    auto h = pool.acquire();
    // Clearing destroys the two free objects (3 to 1); the one on loan still returns to the pool
    // later.
    pool.clear();
    EXPECT_EQ(pool.freeCount(), 0u);
    EXPECT_EQ(Tracked::alive, 1);
    h.reset();
    EXPECT_EQ(pool.freeCount(), 1u);
}

TEST_F(ObjectPoolTest, EmptyGrowingPoolGrowsOnDemand) {
    ObjectPool<Tracked> pool(0, true);
    EXPECT_EQ(pool.freeCount(), 0u);
    // The unnamed handle dies at the end of this statement, so its object is already back when the
    // count is read.
    pool.acquire();
    EXPECT_EQ(pool.freeCount(), 1u);
}

TEST_F(ObjectPoolTest, WeakReferencesDelayTheReturn) {
    ObjectPool<Tracked> pool(1, false);
    auto h = pool.acquire();
    std::weak_ptr<Tracked> w = h;
    h.reset();
    EXPECT_TRUE(w.expired());
    EXPECT_EQ(pool.freeCount(), 0u);  // its handle's bookkeeping is still alive
    w.reset();
    EXPECT_EQ(pool.freeCount(), 1u);
}

TEST_F(ObjectPoolTest, ConcurrentAcquireReleaseAndReturnsAfterThePoolIsGone) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    auto pool = std::make_unique<ObjectPool<Tracked>>(4, true);
    std::vector<std::shared_ptr<Tracked>> survivors(kThreads);
    std::atomic<int> clashes{0};
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kRounds; ++i) {
                    auto h = pool->acquire();
                    // Nobody else may hold this object while it is on loan here.
                    if (h->value != 0) ++clashes;
                    h->value = t + 1;
                    auto copy = h;  // handles are shared across holders
                    if (copy->value != t + 1) ++clashes;
                    h->value = 0;
                    if (i % 97 == 0) pool->clear();
                }
                // Each thread writes only its own slot of a vector sized beforehand, so no lock is
                // needed.
                survivors[t] = pool->acquire();
            });
        }
        for (auto& th : threads) th.join();
    }
    EXPECT_EQ(clashes, 0);
    pool.reset();
    // The last handles return to a state whose pool is gone, from several threads at once.
    std::vector<std::thread> releasers;
    for (auto& s : survivors) releasers.emplace_back([h = std::move(s)]() mutable { h.reset(); });
    for (auto& th : releasers) th.join();
}

}  // namespace
