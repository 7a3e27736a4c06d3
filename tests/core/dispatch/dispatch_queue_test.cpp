/*
 * Exercises serial, prioritized and concurrent dispatch queues, groups of blocks and the
 * process-wide global queue. Several tests share one pattern: a first block parks the worker on a
 * Gate, more blocks pile up behind it, and opening the gate releases a backlog whose content is
 * known. The choices of the prioritized queue are compared with referencePick, a plain scan that
 * acts as the model, first on a bare backlog and then through a real worker. Tests that depend on
 * the number of concurrent workers set it through HardwareConcurrency, which changes process-wide
 * state for the length of its scope.
 */
#include "core/dispatch/dispatch_queue.h"
#include "platform/hardware_concurrency.h"
#include "platform/thread_name.h"

#include "VL/KVDispatchDependentObject.h"
#include "../gate.h"
#include "../kernel_thread_name.h"

#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>

#include <sys/resource.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kv;
using namespace std::chrono_literals;

// Records the order in which blocks ran.
class Journal {
  public:
    void add(const std::string& entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(entry);
    }
    std::vector<std::string> entries() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> entries_;
};

// Emulates a machine with `threads` hardware threads for the concurrent queues created while
// it is alive.
struct HardwareConcurrency {
    // The worker count is computed once and then cached, so each change of the override needs the
    // reset after it. Without it, the next concurrent queue would still get the count computed
    // earlier.
    explicit HardwareConcurrency(int threads) {
        platform::setHardwareConcurrencyOverride(threads);
        cxx_dispatch_reset_concurrent_thread_count();
    }
    ~HardwareConcurrency() {
        platform::setHardwareConcurrencyOverride(-1);
        cxx_dispatch_reset_concurrent_thread_count();
    }
};

TEST(DispatchQueue, CreateChoosesTheKindAndRefusesUnknownKinds) {
    auto serial = cxx_dispatch_queue_create("s", CXX_DISPATCH_QUEUE_SERIAL);
    // A null attribute is accepted and gives a queue of kind 0 with priority 5, unlike the unknown
    // kind 3 further down, for which creation returns a null queue instead of throwing.
    auto none = cxx_dispatch_queue_create("n", nullptr);
    auto prioritized = cxx_dispatch_queue_create("p", CXX_DISPATCH_QUEUE_PRIORITIZED);
    auto concurrent = cxx_dispatch_queue_create("c", CXX_DISPATCH_QUEUE_CONCURRENT);
    EXPECT_NE(dynamic_cast<cxx_serial_dispatch_queue*>(serial.get()), nullptr);
    EXPECT_EQ(dynamic_cast<cxx_prioritized_dispatch_queue*>(serial.get()), nullptr);
    EXPECT_EQ(none->kind(), 0);
    EXPECT_EQ(none->priority(), 5);
    EXPECT_NE(dynamic_cast<cxx_prioritized_dispatch_queue*>(prioritized.get()), nullptr);
    EXPECT_EQ(prioritized->kind(), 1);
    EXPECT_NE(dynamic_cast<cxx_concurrent_dispatch_queue*>(concurrent.get()), nullptr);
    EXPECT_EQ(concurrent->kind(), 2);

    auto unknown = std::make_shared<cxx_dispatch_queue_attr>(cxx_dispatch_queue_attr{3, 5});
    EXPECT_EQ(cxx_dispatch_queue_create("x", unknown), nullptr);

    auto lowest = cxx_dispatch_queue_attr_make_with_priority(CXX_DISPATCH_QUEUE_PRIORITIZED, 4);
    EXPECT_EQ(lowest->kind, 1);
    EXPECT_EQ(lowest->priority, 4);
    // The shared attribute must still hold 5 after a variant with priority 4 was made from it.
    // Otherwise one caller's choice would leak into each later queue created with the shared
    // attribute.
    EXPECT_EQ(CXX_DISPATCH_QUEUE_PRIORITIZED->priority, 5);
}

TEST(DispatchQueue, CallerErrorsAreRefused) {
    cxx_dispatch_queue_t empty;
    auto queue = cxx_dispatch_queue_create("q", CXX_DISPATCH_QUEUE_SERIAL);
    EXPECT_THROW(cxx_dispatch_async(empty, 0, [] {}), std::invalid_argument);
    EXPECT_THROW(cxx_dispatch_sync(queue, nullptr), std::invalid_argument);
    EXPECT_THROW(cxx_dispatch_group_async(nullptr, queue, [] {}), std::invalid_argument);
}

TEST(SerialDispatchQueue, RunsInSubmissionOrderOneAtATime) {
    auto queue = cxx_dispatch_queue_create("serial order", CXX_DISPATCH_QUEUE_SERIAL);
    Gate gate;
    cxx_dispatch_async(queue, 0, [&] { gate.pass(); });
    ASSERT_TRUE(gate.waitUntilEntered());
    // Neither container has a lock, which relies on a single worker running the blocks one after
    // another. The empty synchronous block at the end runs behind all of them, so their writes are
    // complete before this thread reads the results.
    std::vector<int> order;
    std::atomic<int> active{0}, maxActive{0};
    std::set<std::thread::id> threads;
    for (int i = 0; i < 2000; ++i) {
        // The expression i % 3 - 2 cycles through -2, -1 and 0, tags that would change the order
        // on a prioritized queue.
        cxx_dispatch_async(queue, i % 3 - 2, [&, i] {  // tags do not matter on a serial queue
            const int now = ++active;
            if (now > maxActive) maxActive = now;
            order.push_back(i);
            threads.insert(std::this_thread::get_id());
            // A short sleep in every hundredth block widens the window in which a second worker,
            // if there were one, would overlap and push maxActive above 1.
            if (i % 100 == 0) std::this_thread::sleep_for(100us);
            --active;
        });
    }
    gate.open();
    cxx_dispatch_sync(queue, [] {});
    ASSERT_EQ(order.size(), 2000u);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(order[i], i);
    EXPECT_EQ(maxActive.load(), 1);
    EXPECT_EQ(threads.size(), 1u);
}

TEST(SerialDispatchQueue, DestructionRunsEverythingQueuedBefore) {
    for (auto attr :
         {CXX_DISPATCH_QUEUE_SERIAL, CXX_DISPATCH_QUEUE_PRIORITIZED, CXX_DISPATCH_QUEUE_CONCURRENT}) {
        // Declared outside the queue's scope because the blocks still increment it while the queue
        // is being destroyed. The queue's only reference ends with the inner scope, and its
        // destruction must wait for all 100 blocks, so the count can be read directly afterwards.
        std::atomic<int> ran{0};
        {
            auto queue = cxx_dispatch_queue_create("drain", attr);
            Gate gate;
            cxx_dispatch_async(queue, 0, [&] { gate.pass(); });
            ASSERT_TRUE(gate.waitUntilEntered());
            for (int i = 0; i < 100; ++i) {
                cxx_dispatch_async(queue, 0, [&] {
                    std::this_thread::sleep_for(10us);
                    ++ran;
                });
            }
            gate.open();
        }
        EXPECT_EQ(ran.load(), 100) << "kind " << attr->kind;
    }
}

TEST(SerialDispatchQueue, SyncWaitsForEarlierBlocks) {
    auto queue = cxx_dispatch_queue_create("sync", CXX_DISPATCH_QUEUE_SERIAL);
    Journal journal;
    Gate gate;
    cxx_dispatch_async(queue, 0, [&] {
        gate.pass();
        journal.add("async");
    });
    ASSERT_TRUE(gate.waitUntilEntered());
    std::thread opener([&] {
        // The delay lets the main thread reach the synchronous call while the first block is still
        // parked. A call that ran its block at once, without queuing behind the other, would then
        // log "sync" before "async".
        std::this_thread::sleep_for(20ms);
        gate.open();
    });
    cxx_dispatch_sync(queue, [&] { journal.add("sync"); });
    journal.add("returned");
    opener.join();
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"async", "sync", "returned"}));
}

// The prioritized queue's tag rule written as a plain scan over the waiting tags in
// submission order: the position of the item taken after a block tagged `last`.
size_t referencePick(const std::vector<int32_t>& tags, int32_t last) {
    // The list must not be empty. A negative front is taken whatever ran before, so from here on
    // the front is known to be non-negative and index 0 serves as the fallback.
    if (tags.front() < 0) return 0;
    for (size_t i = 1; i < tags.size(); ++i) {
        const int32_t tag = tags[i];
        if (last >= 0 && tag < 0) return i;
        if (last == -1 && tag == -2) return i;
        // After a -2, the first -1 or -2 found decides: a -1 is taken, while a -2 ends the search
        // and gives the front its turn. So {0, 0, -1, -2} yields 2, but {0, -2, -1} yields 0.
        if (last == -2 && (tag == -1 || tag == -2)) return tag == -1 ? i : 0;
    }
    return 0;
}

// A backlog whose items say which they are: taking one runs its block, which reports its number
// (the order of submission, from 0).
class NumberedBacklog {
  public:
    void push(int32_t tag) {
        // The number equals the item's index in tags_, which is what lets tagOf look a tag up
        // later. The block copies the number but captures this, so the object must not move while
        // items are waiting.
        const int number = pushed_++;
        tags_.push_back(tag);
        backlog_.push(
            tag, [this, number] { taken_ = number; }, nullptr);
    }
    int take(int32_t last) {
        // Cleared first, so a block that fails to report shows up as -1 and not as the number left
        // by the previous take.
        taken_ = -1;
        cxx_dispatch_item item = backlog_.take(last);
        item.block();
        return taken_;
    }
    size_t size() const { return backlog_.size(); }
    int32_t tagOf(int number) const { return tags_[size_t(number)]; }

  private:
    cxx_prioritized_backlog backlog_;
    std::vector<int32_t> tags_;
    int pushed_ = 0;
    int taken_ = -1;
};

TEST(PrioritizedDispatchQueue, PickRule) {
    struct Case {
        std::vector<int32_t> tags;
        int32_t last;
        size_t expected;
    } cases[] = {
        {{0, 0, -1, -2}, 0, 2},  // an urgent block overtakes ordinary ones
        {{0, 0, -1, -2}, 5, 2},
        {{0, 0, -2, -1}, 0, 2},
        {{0, 0}, 0, 0},
        {{-1, -2}, -1, 0},  // an urgent front is always taken
        {{-3, -1}, 0, 0},
        {{0, -1, -1, -2}, -1, 3},  // after -1, only a -2 overtakes
        {{0, -1, 0}, -1, 0},
        {{0, -3, -2}, -1, 2},
        {{0, -2, -1}, -2, 0},     // after -2 the search stops at the first -2
        {{0, 0, -1, -2}, -2, 2},  // ... and takes a -1 found before it
        {{0, -3, -1}, -2, 2},
        {{0, -3}, -2, 0},
        {{0, -3, -1}, 0, 1},  // other negative tags overtake like urgent ones
        {{0, -1}, -3, 0},     // ... but after one of them the front is taken
        {{0}, -1, 0},
    };
    for (const Case& c : cases) {
        // The model itself is checked against the hand-written table before it is used for the
        // random tests. In a fresh backlog the numbers start at 0 and have no gaps, so the number
        // taken can be compared directly with the expected position.
        ASSERT_EQ(referencePick(c.tags, c.last), c.expected);
        NumberedBacklog backlog;
        for (int32_t tag : c.tags) backlog.push(tag);
        EXPECT_EQ(backlog.take(c.last), static_cast<int>(c.expected)) << "last " << c.last;
        EXPECT_EQ(backlog.size(), c.tags.size() - 1);
    }
}

// Repeated entries act as weights: six of the nine are negative, so about two draws in three give
// a tag that can overtake.
const int32_t kRandomTags[] = {0, 0, 3, -1, -1, -2, -2, -3, -7};

// Random interleavings of submissions and picks, each pick checked against the plain scan. Tags
// are drawn mostly from the urgent classes so that long runs of them, and their turns, occur.
TEST(PrioritizedDispatchQueue, BacklogPicksAsThePlainScan) {
    for (uint32_t seed = 1; seed <= 2000; ++seed) {
        std::mt19937 random(seed);
        NumberedBacklog backlog;
        std::vector<int> waiting;  // numbers of the waiting items, in submission order
        int32_t last = 0;
        auto takeAndCheck = [&](int step) {
            // The tags are rebuilt from the waiting list for each pick, so the model shares no
            // ordering logic with the backlog. The position it returns counts only waiting items
            // and has to be translated: with {2, 5, 7} waiting, position 1 means item 5.
            std::vector<int32_t> tags;
            for (int number : waiting) tags.push_back(backlog.tagOf(number));
            const size_t position = referencePick(tags, last);
            const int taken = backlog.take(last);
            ASSERT_EQ(taken, waiting[position]) << "seed " << seed << ", step " << step << ", last " << last;
            waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(position));
            last = backlog.tagOf(taken);
        };
        // Backlogs stay short in some sequences and grow long in others.
        const uint32_t submitPercent = 30 + seed % 41;
        int pushed = 0;
        for (int step = 0; step < 300; ++step) {
            // An empty backlog forces a submission, because a pick needs at least one item.
            // Otherwise the share of submissions depends on the seed and lies between 30 and 70
            // percent: seed 41 gives 30, seed 40 gives 70.
            if (waiting.empty() || random() % 100 < submitPercent) {
                backlog.push(kRandomTags[random() % std::size(kRandomTags)]);
                waiting.push_back(pushed++);
                continue;
            }
            // Mostly the tag taken before, as on the worker; now and then any tag.
            if (random() % 8 == 0) last = kRandomTags[random() % std::size(kRandomTags)];
            // A failed ASSERT inside the lambda only leaves the lambda. This wrapper makes it end
            // the test, so that the model and the backlog do not continue out of step. In the
            // final drain below, the step is reported as -1.
            ASSERT_NO_FATAL_FAILURE(takeAndCheck(step));
        }
        while (!waiting.empty()) ASSERT_NO_FATAL_FAILURE(takeAndCheck(-1));
    }
}

TEST(PrioritizedDispatchQueue, UrgentClassesOvertakeAndTakeTurns) {
    struct Block {
        std::string name;
        int32_t tag;
    };
    // In the second case U1 overtakes A, but after a -1 only a -2 may overtake, so A gets its
    // turn, then V1 overtakes B. In the third, the gate's -2 makes the search stop at U2 and take
    // A; after that U2 and U1 are each at the front and go in order.
    struct Case {
        int32_t gateTag;
        std::vector<Block> blocks;
        std::vector<std::string> expected;
    } cases[] = {
        {0, {{"A", 0}, {"B", 0}, {"U1", -1}, {"U2", -2}}, {"A'", "U1", "U2", "A", "B"}},
        {0, {{"A", 0}, {"U1", -1}, {"V1", -1}, {"B", 0}}, {"A'", "U1", "A", "V1", "B"}},
        {-2, {{"A", 0}, {"U2", -2}, {"U1", -1}}, {"A'", "A", "U2", "U1"}},
        {-1, {{"A", 0}, {"U1", -1}, {"U2", -2}}, {"A'", "U2", "U1", "A"}},
    };
    for (const Case& c : cases) {
        auto queue = cxx_dispatch_queue_create("prioritized", CXX_DISPATCH_QUEUE_PRIORITIZED);
        Journal journal;
        Gate gate;
        cxx_dispatch_async(queue, c.gateTag, [&] {
            // The gate block logs its own name after being released, so it heads each expected
            // list, and its tag is the "last" value for the first pick.
            gate.pass();
            journal.add("A'");
        });
        ASSERT_TRUE(gate.waitUntilEntered());
        for (const Block& b : c.blocks) {
            std::string name = b.name;
            cxx_dispatch_async(queue, b.tag, [&journal, name] { journal.add(name); });
        }
        gate.open();
        // Dropping the only reference runs the remaining blocks to the end, so the journal is
        // complete when it is read.
        queue.reset();
        EXPECT_EQ(journal.entries(), c.expected) << "gate tag " << c.gateTag;
    }
}

// Real queues driven by random scripts: a first batch submitted while the worker is held in a
// block of a random tag, then blocks that submit further blocks while they run, some of those
// counted in a group (which gives them tag 0). With a single worker the order is fixed, so it
// must be the one the plain scan gives.
TEST(PrioritizedDispatchQueue, RunsScriptsInTheOrderOfThePlainScan) {
    constexpr int kBlocks = 60;
    for (uint32_t seed = 1; seed <= 150; ++seed) {
        std::mt19937 random(seed);
        const int32_t gateTag = kRandomTags[random() % std::size(kRandomTags)];
        const int firstBatch = 1 + static_cast<int>(random() % 20);
        std::vector<int32_t> tags(kBlocks);
        std::vector<bool> grouped(kBlocks);
        std::vector<std::vector<int>> children(kBlocks);  // submitted by the block, in this order
        for (int i = 0; i < kBlocks; ++i) {
            // Only blocks beyond the first batch can be grouped. Group submission takes no tag
            // argument, so the model has to record 0 for them.
            grouped[size_t(i)] = i >= firstBatch && random() % 6 == 0;
            tags[size_t(i)] = grouped[size_t(i)] ? 0 : kRandomTags[random() % std::size(kRandomTags)];
            // The parent is drawn from the blocks with a smaller number, so each chain of parents
            // leads back to the first batch and all 60 blocks get submitted. firstBatch is at
            // least 1, which keeps the divisor above zero.
            if (i >= firstBatch) children[random() % uint32_t(i)].push_back(i);
        }

        std::vector<int> expected;
        std::vector<int> waiting;
        for (int i = 0; i < firstBatch; ++i) waiting.push_back(i);
        // Plays the single worker. It starts from the gate's tag, since that block runs first, and
        // appends a block's children before the next pick, just as the real block submits them
        // while it is still running.
        for (int32_t last = gateTag; !waiting.empty();) {
            std::vector<int32_t> waitingTags;
            for (int id : waiting) waitingTags.push_back(tags[size_t(id)]);
            const size_t position = referencePick(waitingTags, last);
            const int id = waiting[position];
            waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(position));
            expected.push_back(id);
            last = tags[size_t(id)];
            for (int child : children[size_t(id)]) waiting.push_back(child);
        }
        ASSERT_EQ(expected.size(), size_t(kBlocks));

        auto group = cxx_dispatch_group_create();
        auto queue = cxx_dispatch_queue_create("script", CXX_DISPATCH_QUEUE_PRIORITIZED);
        std::vector<int> ran;  // written by the worker only
        std::mutex mutex;
        std::condition_variable finished;
        int finishedCount = 0;
        // The lambda calls itself from within the blocks, through a reference to this variable. It
        // therefore has to be a named std::function that lives until the last block has run.
        std::function<void(int)> submit = [&](int id) {
            auto block = [&, id] {
                ran.push_back(id);
                for (int child : children[size_t(id)]) submit(child);
                // Counting comes last and under the lock, so a waiter that sees 60 also sees each
                // entry in ran, which has no lock of its own.
                std::lock_guard<std::mutex> lock(mutex);
                ++finishedCount;
                finished.notify_one();
            };
            if (grouped[size_t(id)]) {
                cxx_dispatch_group_async(group, queue, block);
            } else {
                cxx_dispatch_async(queue, tags[size_t(id)], block);
            }
        };
        Gate gate;
        cxx_dispatch_async(queue, gateTag, [&] { gate.pass(); });
        ASSERT_TRUE(gate.waitUntilEntered());
        // The whole first batch is queued while the worker is parked. If the gate opened earlier,
        // the worker could pick from a partial batch and the order would depend on timing.
        for (int i = 0; i < firstBatch; ++i) submit(i);
        gate.open();
        {
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(finished.wait_for(lock, 10s, [&] { return finishedCount == kBlocks; }));
        }
        EXPECT_EQ(ran, expected) << "seed " << seed;
        EXPECT_FALSE(cxx_dispatch_group_wait(group, 10'000'000'000));
        // The worker may still be leaving its last block, which uses the mutex and the condition
        // variable. Those were declared after the queue and would be destroyed before it, so the
        // queue is ended here first.
        queue.reset();
    }
}

TEST(DispatchGroup, WaitHonoursTheTimeout) {
    auto queue = cxx_dispatch_queue_create("group", CXX_DISPATCH_QUEUE_SERIAL);
    auto group = cxx_dispatch_group_create();
    EXPECT_FALSE(cxx_dispatch_group_wait(group, 0)) << "a new group is idle";
    Gate gate;
    std::atomic<int> ran{0};
    cxx_dispatch_group_async(group, queue, [&] {
        gate.pass();
        ++ran;
    });
    for (int i = 0; i < 5; ++i) cxx_dispatch_group_async(group, queue, [&] { ++ran; });
    ASSERT_TRUE(gate.waitUntilEntered());

    const auto before = std::chrono::steady_clock::now();
    // True means that blocks were still pending when the time ran out, false that the group became
    // idle. Timeouts count nanoseconds, so 20'000'000 below is the 20ms checked after it. -1 waits
    // without a limit, while -2 returns at once like 0.
    EXPECT_TRUE(cxx_dispatch_group_wait(group, 0));
    EXPECT_TRUE(cxx_dispatch_group_wait(group, -2));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "0 and other negative values do not wait";
    EXPECT_TRUE(cxx_dispatch_group_wait(group, 20'000'000));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 20ms);

    gate.open();
    EXPECT_FALSE(cxx_dispatch_group_wait(group, -1));
    // One gated block and five plain ones make six; the reuse of the group below adds the seventh.
    EXPECT_EQ(ran.load(), 6);
    // Idle groups are reusable; a huge timeout is no limit rather than an overflow.
    cxx_dispatch_group_async(group, queue, [&] { ++ran; });
    EXPECT_FALSE(cxx_dispatch_group_wait(group, std::numeric_limits<int64_t>::max()));
    EXPECT_EQ(ran.load(), 7);
}

TEST(DispatchGroup, CountsBlocksOnConcurrentQueues) {
    // Five hardware threads give four workers, so blocks leave the group from several threads at
    // once. A miscounted exit would end the wait too early or leave it hanging.
    HardwareConcurrency machine(5);
    auto queue = cxx_dispatch_queue_create("group", CXX_DISPATCH_QUEUE_CONCURRENT);
    auto group = cxx_dispatch_group_create();
    std::atomic<int> ran{0};
    for (int i = 0; i < 500; ++i) cxx_dispatch_group_async(group, queue, [&] { ++ran; });
    EXPECT_FALSE(cxx_dispatch_group_wait(group, -1));
    EXPECT_EQ(ran.load(), 500);
}

// A queue destroyed from inside one of its own blocks stops after that block; blocks queued
// behind it are dropped, and leave their group.
TEST(DispatchGroup, BlocksDroppedAtDestructionLeaveTheirGroup) {
    HardwareConcurrency machine(2);  // one concurrent worker
    for (auto attr :
         {CXX_DISPATCH_QUEUE_SERIAL, CXX_DISPATCH_QUEUE_PRIORITIZED, CXX_DISPATCH_QUEUE_CONCURRENT}) {
        auto holder = cxx_dispatch_queue_create("dropping", attr);
        auto group = cxx_dispatch_group_create();
        Gate gate;
        std::atomic<bool> droppedRan{false};
        cxx_dispatch_group_async(group, holder, [&] {
            gate.pass();
            // The block captured holder by reference, so this drops the only reference and the
            // queue is destroyed on its own worker, which cannot wait for itself to finish.
            holder.reset();
        });
        ASSERT_TRUE(gate.waitUntilEntered());
        // Both blocks must be queued before the gate opens, because afterwards holder may already
        // be empty. If a dropped block stayed counted in the group, the wait below would time out
        // and return true.
        cxx_dispatch_group_async(group, holder, [&] { droppedRan = true; });
        cxx_dispatch_group_async(group, holder, [&] { droppedRan = true; });
        gate.open();
        EXPECT_FALSE(cxx_dispatch_group_wait(group, 10'000'000'000)) << "kind " << attr->kind;
        EXPECT_FALSE(droppedRan.load());
    }
}

TEST(ConcurrentDispatchQueue, WorkerCountFollowsTheHardware) {
    struct Case {
        int hardware;
        int workers;
    } cases[] = {{8, 7}, {2, 1}, {1, 1}, {0, 1}};
    // The expected count is one less than the hardware threads but at least one: 8 gives 7 and 2
    // gives 1, while 1 and 0 are raised to 1.
    for (const Case& c : cases) {
        HardwareConcurrency machine(c.hardware);
        auto queue = cxx_dispatch_queue_create("workers", CXX_DISPATCH_QUEUE_CONCURRENT);
        EXPECT_EQ(std::static_pointer_cast<cxx_concurrent_dispatch_queue>(queue)->threadCount(), c.workers)
            << c.hardware << " hardware threads";
    }
}

TEST(ConcurrentDispatchQueue, ThreadCountIsComputedOncePerProcess) {
    HardwareConcurrency machine(4);
    auto first = cxx_dispatch_queue_create("first", CXX_DISPATCH_QUEUE_CONCURRENT);
    // The override changes without a reset, so the count cached for the first queue (4 - 1 = 3)
    // must also apply to the second, not the 8 that nine hardware threads would give.
    platform::setHardwareConcurrencyOverride(9);
    auto second = cxx_dispatch_queue_create("second", CXX_DISPATCH_QUEUE_CONCURRENT);
    EXPECT_EQ(std::static_pointer_cast<cxx_concurrent_dispatch_queue>(second)->threadCount(), 3);
}

TEST(ConcurrentDispatchQueue, RunsBlocksInParallel) {
    // Four hardware threads give three workers, exactly one for each of the blocks that wait for
    // one another.
    HardwareConcurrency machine(4);
    auto queue = cxx_dispatch_queue_create("parallel", CXX_DISPATCH_QUEUE_CONCURRENT);
    auto group = cxx_dispatch_group_create();
    // Three blocks that only finish once all three are running at the same time.
    std::mutex mutex;
    std::condition_variable condition;
    int arrived = 0;
    for (int i = 0; i < 3; ++i) {
        cxx_dispatch_group_async(group, queue, [&] {
            std::unique_lock<std::mutex> lock(mutex);
            ++arrived;
            condition.notify_all();
            // Waiting releases the mutex, without which the other blocks could not get in to raise
            // arrived.
            condition.wait_for(lock, 10s, [&] { return arrived == 3; });
        });
    }
    EXPECT_FALSE(cxx_dispatch_group_wait(group, 20'000'000'000));
    EXPECT_EQ(arrived, 3);
}

TEST(ConcurrentDispatchQueue, SyncFromOwnWorkerRunsInline) {
    HardwareConcurrency machine(2);  // a single worker: a queued block could never run
    auto queue = cxx_dispatch_queue_create("reentrant", CXX_DISPATCH_QUEUE_CONCURRENT);
    std::promise<std::pair<std::thread::id, std::thread::id>> result;
    auto future = result.get_future();
    cxx_dispatch_async(queue, 0, [&] {
        std::thread::id inner;
        cxx_dispatch_sync(queue, [&] { inner = std::this_thread::get_id(); });
        result.set_value({std::this_thread::get_id(), inner});
    });
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << "synchronous dispatch deadlocked";
    const auto ids = future.get();
    EXPECT_EQ(ids.first, ids.second);
}

TEST(DispatchQueue, WorkerThreadsAreNamedAfterTheLabel) {
    if (!cv::checkHardwareSupport(CV_CPU_AVX)) GTEST_SKIP() << "threads are named only on AVX processors";
    HardwareConcurrency machine(3);
    struct Case {
        cxx_dispatch_queue_attr_t attr;
        std::string label, full;
    } cases[] = {
        {CXX_DISPATCH_QUEUE_SERIAL, "Background full depth estimation", "Background full depth estimation"},
        {CXX_DISPATCH_QUEUE_PRIORITIZED, "CSVWriting", "CSVWriting"},
        {CXX_DISPATCH_QUEUE_CONCURRENT, "global_queue", "global_queue_0"},
    };
    for (const Case& c : cases) {
        auto queue = cxx_dispatch_queue_create(c.label, c.attr);
        int64_t id = 0;
        // Names are looked up by thread id, and only code running on the worker can ask for the
        // worker's own id.
        cxx_dispatch_sync(queue, [&] { id = platform::currentThreadId(); });
        // Concurrent workers add an underscore and their index to the label. Three hardware
        // threads give two workers, hence the endings 0 and 1. These names have 14 characters, so
        // the kernel holds them whole, while the longest label above is cut to "Background full".
        if (c.attr->kind == CXX_DISPATCH_QUEUE_KIND_CONCURRENT) {
            // Either worker may have taken the block.
            const std::string name = platform::threadName(id);
            EXPECT_TRUE(name == "global_queue_0" || name == "global_queue_1") << name;
            EXPECT_EQ(kernelThreadName(id), name);
        } else {
            EXPECT_EQ(platform::threadName(id), c.full);
            EXPECT_EQ(kernelThreadName(id), c.full.substr(0, 15));
        }
    }
}

TEST(DispatchQueue, WorkersTakeThePriorityOfTheAttribute) {
    errno = 0;
    // On Linux each thread has its own nice value, so getpriority is given a thread id here and in
    // the block below.
    const int mainNice = getpriority(PRIO_PROCESS, static_cast<id_t>(platform::currentThreadId()));
    struct Case {
        int32_t priority;
        int expectedNice;
    } cases[] = {{4, 19}, {3, 5}, {5, mainNice}};
    for (const Case& c : cases) {
        // Going below the current nice value needs a privilege, so such cases are skipped. When
        // the tests run at nice 10, for example, the case expecting 5 is left out.
        if (c.expectedNice < mainNice) continue;
        auto queue = cxx_dispatch_queue_create(
            "priority", cxx_dispatch_queue_attr_make_with_priority(CXX_DISPATCH_QUEUE_SERIAL, c.priority));
        // Nice values range from -20 to 19, so -100 can remain only if the block did not store a
        // result.
        int nice = -100;
        cxx_dispatch_sync(
            queue, [&] { nice = getpriority(PRIO_PROCESS, static_cast<id_t>(platform::currentThreadId())); });
        EXPECT_EQ(nice, c.expectedNice) << "priority value " << c.priority;
    }
}

TEST(GlobalDispatchQueue, UsersKeepItAlive) {
    // Other tests in the same process may have left a global queue behind, so the test first
    // brings the holder to a known empty state.
    cxx_dispatch_release_global_queue();
    EXPECT_FALSE(cxx_dispatch_global_queue_exists());
    retainGlobalDispatchQueue();
    retainGlobalDispatchQueue();
    EXPECT_TRUE(cxx_dispatch_global_queue_exists());
    // Two retains need two releases: the queue has to survive the first one and disappear with the
    // second.
    releaseGlobalDispatchQueue();
    EXPECT_TRUE(cxx_dispatch_global_queue_exists());
    releaseGlobalDispatchQueue();
    EXPECT_FALSE(cxx_dispatch_global_queue_exists());

    {
        VL::KVDispatchDependentObject session;
        // Copying must keep the number of users balanced, since the original and the copy both end
        // with this scope and the queue has to be gone right after it.
        VL::KVDispatchDependentObject copy(session);
        EXPECT_TRUE(cxx_dispatch_global_queue_exists());
        auto queue = cxx_dispatch_get_global_queue();
        EXPECT_EQ(queue->label(), "global_queue");
        EXPECT_EQ(queue->kind(), CXX_DISPATCH_QUEUE_KIND_CONCURRENT);
        EXPECT_EQ(queue, cxx_dispatch_get_global_queue());
    }
    EXPECT_FALSE(cxx_dispatch_global_queue_exists());
}

TEST(GlobalDispatchQueue, CreatedOnDemandAndOutlivesItsHolderWhileReferenced) {
    cxx_dispatch_release_global_queue();
    // The result tells whether this call created the queue: true the first time, false once it
    // exists.
    EXPECT_TRUE(cxx_dispatch_ensure_global_queue());
    EXPECT_FALSE(cxx_dispatch_ensure_global_queue());
    auto queue = cxx_dispatch_get_global_queue();
    cxx_dispatch_release_global_queue();
    EXPECT_FALSE(cxx_dispatch_global_queue_exists());
    std::atomic<bool> ran{false};
    cxx_dispatch_sync(queue, [&] { ran = true; });
    EXPECT_TRUE(ran.load());
    auto again = cxx_dispatch_get_global_queue();
    // The old queue is still referenced here, so a new one cannot occupy its address and the
    // comparison really tells them apart.
    EXPECT_NE(again, queue);
    EXPECT_TRUE(cxx_dispatch_global_queue_exists());
    cxx_dispatch_release_global_queue();
}

TEST(GlobalDispatchQueue, ShutDownAtExitAfterRunningItsBlocks) {
    // In this style the child process runs the test binary afresh instead of continuing from a
    // fork, so it does not depend on threads the parent already had.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto queue = cxx_dispatch_get_global_queue();
            static std::atomic<int> ran{0};
            for (int i = 0; i < 50; ++i) {
                // The block captures nothing and counts in a static atomic, because it may run
                // while std::exit is already ending the process. The message comes from the block
                // that raises the count to 50, so it appears only if none was dropped.
                cxx_dispatch_async(queue, 0, [] {
                    std::this_thread::sleep_for(200us);
                    if (++ran == 50) std::fprintf(stderr, "all blocks ran\n");
                });
            }
            queue.reset();
            std::exit(0);  // the holder's destructor drains and joins the queue
        },
        ::testing::ExitedWithCode(0), "all blocks ran");
}

}  // namespace
