#include "core/dispatch/dispatch_queue.h"

#include "core/files/logging.h"
#include "core/dispatch/thread_name.h"
#include "platform/hardware_concurrency.h"
#include "platform/thread_priority.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>

namespace kv {

const cxx_dispatch_queue_attr_t CXX_DISPATCH_QUEUE_SERIAL =
    std::make_shared<cxx_dispatch_queue_attr>(cxx_dispatch_queue_attr{CXX_DISPATCH_QUEUE_KIND_SERIAL, 5});
const cxx_dispatch_queue_attr_t CXX_DISPATCH_QUEUE_PRIORITIZED = std::make_shared<cxx_dispatch_queue_attr>(
    cxx_dispatch_queue_attr{CXX_DISPATCH_QUEUE_KIND_PRIORITIZED, 5});
const cxx_dispatch_queue_attr_t CXX_DISPATCH_QUEUE_CONCURRENT =
    std::make_shared<cxx_dispatch_queue_attr>(cxx_dispatch_queue_attr{CXX_DISPATCH_QUEUE_KIND_CONCURRENT, 5});

namespace {

// The queue whose worker the calling thread is, if any.
thread_local const void* currentWorkerCore = nullptr;

// Run by single-thread queues when they start, so that start returns only after the worker
// has taken and run a first block.
const cxx_dispatch_block_t defaultBlock = [] {};

std::atomic<int> concurrentThreadCount{0};

void applyPriority(int32_t priority) {
    if (priority < CXX_DISPATCH_PRIORITY_HIGHEST || priority > CXX_DISPATCH_PRIORITY_LOWEST) return;
    platform::setCurrentThreadPriority(static_cast<platform::ThreadPriority>(priority));
}

// Launches `body` on a new thread and returns once that thread is running.
template <class Body>
std::thread launchAndWait(Body body) {
    std::mutex mutex;
    std::condition_variable condition;
    bool running = false;
    std::thread thread([&mutex, &condition, &running, body = std::move(body)]() mutable {
        {
            std::lock_guard<std::mutex> lock(mutex);
            running = true;
            condition.notify_one();
        }
        body();
    });
    std::unique_lock<std::mutex> lock(mutex);
    condition.wait(lock, [&] { return running; });
    return thread;
}

void requireQueue(const cxx_dispatch_queue_t& queue, const cxx_dispatch_block_t& block) {
    if (!queue) throw std::invalid_argument("dispatch onto an empty queue reference");
    if (!block) throw std::invalid_argument("dispatch of an empty block");
}

}  // namespace

// ---------------------------------------------------------------- prioritized backlog

cxx_prioritized_backlog::Lane cxx_prioritized_backlog::laneOf(int32_t tag) {
    if (tag >= 0) return kOrdinary;
    if (tag == -1) return kMinusOne;
    if (tag == -2) return kMinusTwo;
    return kOtherNegative;
}

void cxx_prioritized_backlog::push(int32_t tag, cxx_dispatch_block_t&& block, cxx_dispatch_group* group) {
    lanes_[laneOf(tag)].emplace_back(nextSequence_++, tag, std::move(block), group);
    ++size_;
}

template <size_t N>
cxx_prioritized_backlog::Lane cxx_prioritized_backlog::oldestOf(const Lane (&lanes)[N]) const {
    Lane oldest = kLaneCount;
    for (Lane lane : lanes) {
        if (lanes_[lane].empty()) continue;
        if (oldest == kLaneCount || lanes_[lane].front().sequence < lanes_[oldest].front().sequence)
            oldest = lane;
    }
    return oldest;
}

cxx_dispatch_item cxx_prioritized_backlog::takeFrom(Lane lane) {
    cxx_dispatch_item item = std::move(lanes_[lane].front().item);
    lanes_[lane].pop_front();
    --size_;
    return item;
}

cxx_dispatch_item cxx_prioritized_backlog::takeOldest() {
    return takeFrom(oldestOf({kOrdinary, kMinusOne, kMinusTwo, kOtherNegative}));
}

cxx_dispatch_item cxx_prioritized_backlog::take(int32_t lastTag) {
    const Lane front = oldestOf({kOrdinary, kMinusOne, kMinusTwo, kOtherNegative});
    // An urgent front is taken as it stands; otherwise every item behind the front is ordinary
    // until the first urgent one, so "the first item with such a tag after the front" is the
    // front of that tag's lane.
    if (front != kOrdinary) return takeFrom(front);
    Lane chosen = kLaneCount;
    if (lastTag >= 0) {
        chosen = oldestOf({kMinusOne, kMinusTwo, kOtherNegative});
    } else if (lastTag == -1) {
        chosen = lanes_[kMinusTwo].empty() ? kLaneCount : kMinusTwo;
    } else if (lastTag == -2) {
        // The search stops at the first -1 or -2; only a -1 found there overtakes.
        chosen = oldestOf({kMinusOne, kMinusTwo}) == kMinusOne ? kMinusOne : kLaneCount;
    }
    return takeFrom(chosen == kLaneCount ? kOrdinary : chosen);
}

// ---------------------------------------------------------------- base

cxx_dispatch_queue::Core::Core(std::string label_, int32_t kind_, int32_t priority_)
    : label(std::move(label_)), kind(kind_), priority(priority_) {
    if (kind == CXX_DISPATCH_QUEUE_KIND_PRIORITIZED) backlog.emplace();
}

cxx_dispatch_queue::Core::~Core() {
    // Blocks dropped unrun still count in their groups; without this a later group wait
    // would never return.
    auto drop = [](cxx_dispatch_item& item) {
        item.block = nullptr;
        if (item.group != nullptr) finishItem(item.group);
    };
    for (cxx_dispatch_item& item : items) drop(item);
    while (backlog && !backlog->empty()) {
        cxx_dispatch_item item = backlog->takeOldest();
        drop(item);
    }
}

cxx_dispatch_queue::cxx_dispatch_queue(std::string label, int32_t kind, int32_t priority)
    : core_(std::make_shared<Core>(std::move(label), kind, priority)) {}

cxx_dispatch_queue::~cxx_dispatch_queue() = default;

void cxx_dispatch_queue::append(int32_t tag, cxx_dispatch_block_t&& block, cxx_dispatch_group* group) {
    std::lock_guard<std::mutex> lock(core_->mutex);
    // A single worker sleeps only on an empty queue, so only the first block of a run needs to
    // wake it; every waiting worker of a concurrent queue may be needed.
    const bool wake = core_->empty() || core_->kind == CXX_DISPATCH_QUEUE_KIND_CONCURRENT;
    if (core_->backlog) {
        core_->backlog->push(tag, std::move(block), group);
    } else {
        core_->items.push_back(cxx_dispatch_item{tag, std::move(block), group});
    }
    if (wake) core_->condition.notify_one();
}

void cxx_dispatch_queue::dispatchSync(int32_t tag, cxx_dispatch_block_t&& block) {
    // Another worker of a concurrent queue may take the block, but with a single worker (or
    // all of them waiting here) it would never run: the caller's own thread runs it instead.
    if (core_->kind == CXX_DISPATCH_QUEUE_KIND_CONCURRENT && isCurrentWorker()) {
        block();
        return;
    }
    struct Completion {
        std::mutex mutex;
        std::condition_variable condition;
        bool done = false;
    } completion;
    append(
        tag,
        [&completion, block = std::move(block)] {
            block();
            std::lock_guard<std::mutex> lock(completion.mutex);
            completion.done = true;
            completion.condition.notify_one();
        },
        nullptr);
    std::unique_lock<std::mutex> lock(completion.mutex);
    completion.condition.wait(lock, [&] { return completion.done; });
}

bool cxx_dispatch_queue::isCurrentWorker() const {
    return currentWorkerCore == core_.get();
}

cxx_dispatch_block_t cxx_dispatch_queue::makeStopBlock() const {
    Core* core = core_.get();
    return [core] {
        std::lock_guard<std::mutex> lock(core->mutex);
        core->stop.store(true);
        core->condition.notify_all();
    };
}

void cxx_dispatch_queue::finishItem(cxx_dispatch_group* group) {
    std::lock_guard<std::mutex> lock(group->mutex);
    --group->pending;
    group->condition.notify_one();
}

void cxx_dispatch_queue::markCurrentThreadAsWorkerOf(const Core* core) {
    currentWorkerCore = core;
}

// ---------------------------------------------------------------- serial

cxx_serial_dispatch_queue::cxx_serial_dispatch_queue(std::string label, int32_t priority)
    : cxx_serial_dispatch_queue(std::move(label), CXX_DISPATCH_QUEUE_KIND_SERIAL, priority, &serialLoop) {}

cxx_serial_dispatch_queue::cxx_serial_dispatch_queue(std::string label, int32_t kind, int32_t priority,
                                                     Loop loop)
    : cxx_dispatch_queue(std::move(label), kind, priority), loop_(loop) {}

cxx_serial_dispatch_queue::~cxx_serial_dispatch_queue() {
    if (!thread_.joinable()) return;
    if (isCurrentWorker()) {
        // Destroyed from one of its own blocks: the worker cannot be joined from itself, so it
        // is told to stop and left to finish on the state it shares.
        makeStopBlock()();
        thread_.detach();
        return;
    }
    dispatchSync(0, makeStopBlock());
    thread_.join();
}

void cxx_serial_dispatch_queue::start() {
    thread_ = launchAndWait([core = core_, loop = loop_] {
        markCurrentThreadAsWorkerOf(core.get());
        setCurrentThreadName(core->label);
        applyPriority(core->priority);
        loop(*core);
    });
    dispatchSync(0, cxx_dispatch_block_t(defaultBlock));
}

void cxx_serial_dispatch_queue::serialLoop(Core& core) {
    std::deque<cxx_dispatch_item> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(core.mutex);
            // Stopping always arrives as a block, so an empty queue is the only wait condition.
            core.condition.wait(lock, [&] { return !core.items.empty(); });
            std::swap(core.items, batch);
        }
        for (cxx_dispatch_item& item : batch) {
            item.block();
            if (item.group != nullptr) finishItem(item.group);
        }
        batch.clear();
        if (core.stop.load()) return;
    }
}

// ---------------------------------------------------------------- prioritized

cxx_prioritized_dispatch_queue::cxx_prioritized_dispatch_queue(std::string label, int32_t priority)
    : cxx_serial_dispatch_queue(std::move(label), CXX_DISPATCH_QUEUE_KIND_PRIORITIZED, priority,
                                &prioritizedLoop) {}

void cxx_prioritized_dispatch_queue::prioritizedLoop(Core& core) {
    int32_t lastTag = 0;
    // Kept until the next block is taken, as is what the block holds.
    cxx_dispatch_block_t current;
    while (!core.stop.load()) {
        cxx_dispatch_group* group = nullptr;
        int32_t tag = 0;
        {
            std::unique_lock<std::mutex> lock(core.mutex);
            core.condition.wait(lock, [&] { return !core.backlog->empty(); });
            cxx_dispatch_item item = core.backlog->take(lastTag);
            current = std::move(item.block);
            tag = item.tag;
            group = item.group;
        }
        current();
        lastTag = tag;
        if (group != nullptr) finishItem(group);
    }
}

// ---------------------------------------------------------------- concurrent

int cxx_dispatch_concurrent_thread_count() {
    int count = concurrentThreadCount.load();
    if (count == 0) {
        const unsigned hardware = platform::hardwareConcurrency();
        count = hardware > 1 ? static_cast<int>(std::min<unsigned>(hardware - 1, 1u << 16)) : 1;
        int expected = 0;
        if (!concurrentThreadCount.compare_exchange_strong(expected, count)) count = expected;
    }
    return count;
}

void cxx_dispatch_reset_concurrent_thread_count() {
    concurrentThreadCount.store(0);
}

cxx_concurrent_dispatch_queue::cxx_concurrent_dispatch_queue(std::string label, int32_t priority)
    : cxx_dispatch_queue(std::move(label), CXX_DISPATCH_QUEUE_KIND_CONCURRENT, priority) {}

cxx_concurrent_dispatch_queue::~cxx_concurrent_dispatch_queue() {
    if (threads_.empty()) return;
    // From one of the queue's own blocks this runs inline (see dispatchSync).
    dispatchSync(0, makeStopBlock());
    for (std::thread& thread : threads_) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
}

void cxx_concurrent_dispatch_queue::start() {
    const int count = cxx_dispatch_concurrent_thread_count();
    threads_.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        threads_.push_back(launchAndWait([core = core_, i] { workerLoop(core, i); }));
    }
}

void cxx_concurrent_dispatch_queue::workerLoop(const std::shared_ptr<Core>& corePointer, int index) {
    Core& core = *corePointer;
    markCurrentThreadAsWorkerOf(&core);
    setCurrentThreadName(core.label + "_" + std::to_string(index));
    KV_LOG_INFO("Concurrent queue thread #%d has started.", index);
    while (!core.stop.load()) {
        std::unique_lock<std::mutex> lock(core.mutex);
        core.condition.wait(lock, [&] { return !core.items.empty() || core.stop.load(); });
        if (core.items.empty()) break;
        cxx_dispatch_item item = std::move(core.items.front());
        core.items.pop_front();
        // Passes the wake-up on while blocks remain, so that waiting workers keep draining the
        // queue; with none left it would only wake a worker to find nothing, at the cost of a
        // system call here and a context switch there.
        if (!core.items.empty()) core.condition.notify_one();
        lock.unlock();
        item.block();
        if (item.group != nullptr) finishItem(item.group);
        item.block = nullptr;
    }
    KV_LOG_INFO("Concurrent queue thread #%d is stopping.", index);
}

// ---------------------------------------------------------------- free functions

cxx_dispatch_queue_t cxx_dispatch_queue_create(const std::string& label,
                                               const cxx_dispatch_queue_attr_t& attr) {
    const int32_t kind = attr ? attr->kind : CXX_DISPATCH_QUEUE_KIND_SERIAL;
    const int32_t priority = attr ? attr->priority : CXX_DISPATCH_PRIORITY_UNCHANGED;
    cxx_dispatch_queue_t queue;
    switch (kind) {
        case CXX_DISPATCH_QUEUE_KIND_SERIAL:
            queue = std::make_shared<cxx_serial_dispatch_queue>(label, priority);
            break;
        case CXX_DISPATCH_QUEUE_KIND_PRIORITIZED:
            queue = std::make_shared<cxx_prioritized_dispatch_queue>(label, priority);
            break;
        case CXX_DISPATCH_QUEUE_KIND_CONCURRENT:
            queue = std::make_shared<cxx_concurrent_dispatch_queue>(label, priority);
            break;
        default:
            return nullptr;
    }
    queue->start();
    return queue;
}

cxx_dispatch_queue_attr_t cxx_dispatch_queue_attr_make_with_priority(const cxx_dispatch_queue_attr_t& attr,
                                                                     int32_t priority) {
    if (!attr) throw std::invalid_argument("queue attribute is empty");
    return std::make_shared<cxx_dispatch_queue_attr>(cxx_dispatch_queue_attr{attr->kind, priority});
}

void cxx_dispatch_async(const cxx_dispatch_queue_t& queue, int32_t tag, cxx_dispatch_block_t block) {
    requireQueue(queue, block);
    queue->append(tag, std::move(block), nullptr);
}

void cxx_dispatch_sync_with_tag(const cxx_dispatch_queue_t& queue, int32_t tag, cxx_dispatch_block_t block) {
    requireQueue(queue, block);
    queue->dispatchSync(tag, std::move(block));
}

void cxx_dispatch_sync(const cxx_dispatch_queue_t& queue, cxx_dispatch_block_t block) {
    cxx_dispatch_sync_with_tag(queue, 0, std::move(block));
}

cxx_dispatch_group_t cxx_dispatch_group_create() {
    return std::make_shared<cxx_dispatch_group>();
}

void cxx_dispatch_group_async(const cxx_dispatch_group_t& group, const cxx_dispatch_queue_t& queue,
                              cxx_dispatch_block_t block) {
    requireQueue(queue, block);
    if (!group) throw std::invalid_argument("dispatch into an empty group reference");
    {
        std::lock_guard<std::mutex> lock(group->mutex);
        ++group->pending;
    }
    queue->append(0, std::move(block), group.get());
}

bool cxx_dispatch_group_wait(const cxx_dispatch_group_t& group, int64_t timeoutNanoseconds) {
    if (!group) throw std::invalid_argument("wait on an empty group reference");
    std::unique_lock<std::mutex> lock(group->mutex);
    auto idle = [&] { return group->pending <= 0; };
    if (timeoutNanoseconds == -1) {
        group->condition.wait(lock, idle);
    } else if (timeoutNanoseconds > 0) {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point now = Clock::now();
        const int64_t room = std::numeric_limits<Clock::rep>::max() - now.time_since_epoch().count();
        if (timeoutNanoseconds >= room) {
            // A deadline past the clock's range is no limit at all.
            group->condition.wait(lock, idle);
        } else {
            group->condition.wait_until(lock, now + std::chrono::nanoseconds(timeoutNanoseconds), idle);
        }
    }
    return !idle();
}

// ---------------------------------------------------------------- global queue

namespace {

struct GlobalQueueHolder {
    std::mutex mutex;
    cxx_dispatch_queue_t queue;
    // At unload a queue still held is shut down: its earlier blocks run and its workers join.
    ~GlobalQueueHolder() {
        std::lock_guard<std::mutex> lock(mutex);
        queue.reset();
    }
};

GlobalQueueHolder globalQueueHolder;
std::atomic<int64_t> globalQueueUsers{0};

// Holder mutex held by the caller.
bool createGlobalQueueLocked() {
    if (globalQueueHolder.queue) return false;
    auto queue =
        std::make_shared<cxx_concurrent_dispatch_queue>("global_queue", CXX_DISPATCH_PRIORITY_UNCHANGED);
    queue->start();
    globalQueueHolder.queue = std::move(queue);
    return true;
}

}  // namespace

cxx_dispatch_queue_t cxx_dispatch_get_global_queue() {
    std::lock_guard<std::mutex> lock(globalQueueHolder.mutex);
    createGlobalQueueLocked();
    return globalQueueHolder.queue;
}

bool cxx_dispatch_ensure_global_queue() {
    std::lock_guard<std::mutex> lock(globalQueueHolder.mutex);
    return createGlobalQueueLocked();
}

bool cxx_dispatch_global_queue_exists() {
    std::lock_guard<std::mutex> lock(globalQueueHolder.mutex);
    return static_cast<bool>(globalQueueHolder.queue);
}

void cxx_dispatch_release_global_queue() {
    std::lock_guard<std::mutex> lock(globalQueueHolder.mutex);
    globalQueueHolder.queue.reset();
}

void retainGlobalDispatchQueue() {
    if (globalQueueUsers.fetch_add(1) == 0 && !cxx_dispatch_global_queue_exists())
        cxx_dispatch_ensure_global_queue();
}

void releaseGlobalDispatchQueue() {
    if (globalQueueUsers.fetch_sub(1) == 1 && cxx_dispatch_global_queue_exists())
        cxx_dispatch_release_global_queue();
}

}  // namespace kv
