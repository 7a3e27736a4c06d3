#include "core/dispatch/worker_thread_pool.h"

#include "core/dispatch/thread_name.h"
#include "platform/hardware_concurrency.h"

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

namespace kv {

namespace {

using Clock = std::chrono::steady_clock;

// Loops are often run back to back (solver iterations, one frame after another): a worker that
// polls for a while before it sleeps saves the scheduler's wake-up latency, which is of the
// same order as a whole loop over a frame, and the caller's notify, which costs it about as
// much on a virtual machine. A worker that is done first polls until the loop is over, so
// that it is still awake for the next one, and then until kIdlePoll after the loop's end, so
// that an idle pool costs nothing within 100 microseconds of its last loop.
constexpr std::chrono::microseconds kIdlePoll{80};
// The workers done early, and the caller while it has a processor to spare, poll through a
// loop for up to a few milliseconds: being woken costs tens of microseconds, much of a short
// loop, while a longer loop makes the wake-up small beside it.
constexpr std::chrono::microseconds kLoopPoll{4000};
// A caller without a processor to spare, whose workers were all awake, still polls for about
// what sleeping and being woken would cost it: a loop that short is over before a worker has
// lost much to it.
constexpr std::chrono::microseconds kCallerBriefPoll{15};
constexpr int kPausesPerPoll = 8;
constexpr unsigned kPollsPerYield = 16;            // a few microseconds
constexpr std::chrono::microseconds kCrowded{20};  // far longer than one poll

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

int64_t nowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Polls `condition` until `deadline`; true when it became true. Every few microseconds the
// processor goes to any thread that waits for it, so that polling takes no time from work. A
// poll that finds it lost its processor for a while gives up at once: on a crowded machine a
// thread that polls gets its turn back only after others have had theirs, while a sleeping
// thread that is woken runs soon.
template <class Condition>
bool pollUntil(Clock::time_point deadline, Condition condition) {
    Clock::time_point last = Clock::now();
    for (unsigned i = 1;; ++i) {
        if (condition()) return true;
        const Clock::time_point now = Clock::now();
        if (now >= deadline || now - last > kCrowded) return false;
        last = now;
        for (int k = 0; k < kPausesPerPoll; ++k) relax();
        if (i % kPollsPerYield == 0) std::this_thread::yield();
    }
}

// The caller and a worker hold a worker's mutex only for moments, but a thread that blocks on
// it is put to sleep and pays a wake-up: try for a while first.
std::unique_lock<std::mutex> lockPolling(std::mutex& mutex) {
    for (int i = 0; i < 256; ++i) {
        if (mutex.try_lock()) return std::unique_lock<std::mutex>(mutex, std::adopt_lock);
        relax();
    }
    return std::unique_lock<std::mutex>(mutex);
}

}  // namespace

WorkerThreadPool::WorkerThreadPool(std::string name) : name_(std::move(name)) {}

WorkerThreadPool::~WorkerThreadPool() {
    stop();
}

std::unique_ptr<WorkerThreadPool> WorkerThreadPool::create(const std::string& name, int threadCount) {
    std::unique_ptr<WorkerThreadPool> pool(new WorkerThreadPool(name));
    pool->start(threadCount >= 1 ? threadCount : static_cast<int>(platform::hardwareConcurrency()));
    return pool;
}

void WorkerThreadPool::destroy(std::unique_ptr<WorkerThreadPool>& pool) {
    pool.reset();
}

void WorkerThreadPool::start(int threadCount) {
    // A machine that cannot tell its concurrency still gets one worker.
    threadCount = std::max(threadCount, 1);
    threadCount_ = static_cast<int16_t>(std::min(threadCount, 32767));
    workers_.reserve(threadCount_);
    threads_.reserve(threadCount_);
    toNotify_.assign(threadCount_, 0);
    // No loop has run yet: the new workers take it as one that has just ended.
    finishedCount_.store(threadCount_);
    lastFinish_.store(nowNanoseconds());
    // With a worker on every processor the process may use, a caller that polls takes one from
    // a worker until the first of them is done. The processors counted are those the process
    // may run on (its affinity), not all the machine's: a process held on four processors of
    // fifteen has no processor to spare for four workers.
    noSpareProcessor_ = threadCount_ >= cv::getNumberOfCPUs();
    callerPoll_ = noSpareProcessor_ ? kCallerBriefPoll : kLoopPoll;
    for (int i = 0; i < threadCount_; ++i) {
        workers_.push_back(std::make_unique<Worker>());
        std::mutex startedMutex;
        std::condition_variable started;
        bool running = false;
        threads_.emplace_back(&WorkerThreadPool::workerMain, this, i, workers_.back().get(), &startedMutex,
                              &started, &running);
        std::unique_lock<std::mutex> lock(startedMutex);
        started.wait(lock, [&] { return running; });
    }
}

void WorkerThreadPool::stop() {
    for (size_t i = 0; i < threads_.size(); ++i) {
        Worker& worker = *workers_[i];
        {
            std::lock_guard<std::mutex> lock(worker.mutex);
            stop_.store(true);
        }
        worker.wake.notify_all();
        threads_[i].join();
    }
    threads_.clear();
    workers_.clear();
}

void WorkerThreadPool::workerMain(int index, Worker* self, std::mutex* startedMutex,
                                  std::condition_variable* started, bool* running) {
    {
        std::lock_guard<std::mutex> lock(*startedMutex);
        *running = true;
        started->notify_one();
    }
    setCurrentThreadName(name_ + " " + std::to_string(index));
    Worker& worker = *self;
    const auto woken = [&] { return worker.ready.load() || stop_.load(); };
    const auto loopOver = [&] { return woken() || finishedCount_.load() == threadCount_; };
    while (!stop_.load()) {
        // A worker that was descheduled sees the end of the loop late: the idle poll counts
        // from the last worker's finish, not from when this one noticed.
        if (pollUntil(Clock::now() + kLoopPoll, loopOver)) {
            pollUntil(Clock::time_point(std::chrono::nanoseconds(lastFinish_.load())) + kIdlePoll, woken);
        }
        std::unique_lock<std::mutex> lock = lockPolling(worker.mutex);
        if (!woken()) {
            worker.asleep = true;
            worker.wake.wait(lock, woken);
            worker.asleep = false;
        }
        if (stop_.load()) return;
        // Both seen through this worker's ready flag when the caller left a sleeper to it.
        if (deferredWake_.load(std::memory_order_relaxed) >= 0 &&
            deferredWaker_.load(std::memory_order_relaxed) == index) {
            wakeDeferred();
        }
        if (mode_ == kChunkLoop) {
            chunkFunction_(index, worker.chunk.first, worker.chunk.second);
        } else {
            const uint64_t end = static_cast<uint64_t>(endItem_);
            const ItemFunction& function = itemFunction_;
            for (int64_t k = nextItem_.fetch_add(1); static_cast<uint64_t>(k) < end;
                 k = nextItem_.fetch_add(1)) {
                function(k);
            }
        }
        worker.ready.store(false);
        const int64_t finish = nowNanoseconds();
        for (int64_t last = lastFinish_.load();
             last < finish && !lastFinish_.compare_exchange_weak(last, finish);) {
        }
        const int finished = finishedCount_.fetch_add(1) + 1;
        // The last one wakes the caller. So does the first, whose processor is free from now on:
        // a caller that had none to spare polls there for the others, and its own wake-up
        // overlaps with their remaining work instead of following it (unless the loop is one of
        // chunks that began with sleepers, where the caller sleeps on until the last).
        if (finished == threadCount_ || finished == 1) {
            std::lock_guard<std::mutex> doneLock(doneMutex_);
            done_.notify_all();
        }
    }
}

// Every ready flag is set before any sleeping worker is notified: a notify costs the caller
// the wake-up of another processor, and the workers still polling can start meanwhile.
template <class Prepare>
void WorkerThreadPool::runLoop(int32_t mode, Prepare prepare) {
    finishedCount_.store(0);
    mode_ = mode;
    // A caller without a processor to spare wakes all sleeping workers but the last (the highest
    // numbered, above worker 0) and goes to sleep itself; the last sleeper it does wake wakes that
    // one once it has started. Woken from here, or by a worker that starts while the caller is
    // still waking others, the last would find every processor taken, the caller's among them,
    // and could be queued behind another worker for that worker's whole share, where a moment
    // later the caller's processor is free. The flags are set from the last worker down, so that
    // the one left and the one to wake it are published before the waker's own flag is set. With
    // no other sleeper the caller wakes it itself, its only notify before it sleeps.
    int deferred = -1;
    int waker = -1;
    for (int i = threadCount_ - 1; i >= 0; --i) {
        Worker& worker = *workers_[static_cast<size_t>(i)];
        std::unique_lock<std::mutex> lock = lockPolling(worker.mutex);
        prepare(i, worker);
        toNotify_[static_cast<size_t>(i)] = worker.asleep;
        if (worker.asleep && noSpareProcessor_ && deferred < 0 && i > 0) {
            deferred = i;
            toNotify_[static_cast<size_t>(i)] = 0;
            deferredWaker_.store(-1);
            deferredWake_.store(i);
        } else if (worker.asleep && deferred >= 0 && waker < 0) {
            // The highest sleeper below it is the last the caller notifies.
            waker = i;
            deferredWaker_.store(i);
        }
        worker.ready.store(true);
    }
    for (size_t i = 0; i < workers_.size(); ++i) {
        if (toNotify_[i]) workers_[i]->wake.notify_all();
    }
    if (deferred >= 0 && waker < 0) wakeDeferred();
    const auto finished = [&] { return finishedCount_.load() == threadCount_; };
    if (deferred >= 0 || !pollUntil(Clock::now() + callerPoll_, finished)) {
        std::unique_lock<std::mutex> lock(doneMutex_);
        done_.wait(lock, [&] { return finishedCount_.load() != 0; });
        // The workers of an item loop finish together, once the numbers run out; in a chunk loop
        // that began with sleeping workers the others may have much of their shares ahead, and a
        // caller polling now would share a processor with one of them.
        const bool pollToTheEnd = deferred < 0 || mode == kItemLoop;
        if (!finished() && pollToTheEnd) {
            lock.unlock();
            const bool over = pollUntil(Clock::now() + kLoopPoll, finished);
            lock.lock();
            if (!over) done_.wait(lock, finished);
        } else {
            done_.wait(lock, finished);
        }
    }
    chunkFunction_ = nullptr;
    itemFunction_ = nullptr;
}

void WorkerThreadPool::wakeDeferred() {
    const int late = deferredWake_.exchange(-1);
    if (late >= 0) workers_[static_cast<size_t>(late)]->wake.notify_all();
}

void WorkerThreadPool::parallelFor(int32_t begin, int32_t end, ItemFunction function) {
    if (!function) throw std::invalid_argument("parallelFor needs a function");
    std::lock_guard<std::mutex> call(callMutex_);
    itemFunction_ = std::move(function);
    nextItem_.store(begin);
    endItem_ = end;
    runLoop(kItemLoop, [](int, Worker&) {});
}

void WorkerThreadPool::parallelForChunks(int32_t begin, int32_t end, ChunkFunction function) {
    if (!function) throw std::invalid_argument("parallelForChunks needs a function");
    std::lock_guard<std::mutex> call(callMutex_);
    chunkFunction_ = std::move(function);
    const int n = static_cast<int>(workers_.size());
    // The share is computed in single precision, as callers' chunk boundaries depend on it;
    // 64-bit arithmetic keeps ranges that span most of the int32 values from overflowing.
    const float share = static_cast<float>(static_cast<int64_t>(end) - begin) / static_cast<float>(n);
    const int64_t size = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(share)));
    runLoop(kChunkLoop, [&](int i, Worker& worker) {
        const int64_t cur = begin + i * size;
        const int32_t first = static_cast<int32_t>(std::min<int64_t>(cur, end));
        const int32_t last = (i == n - 1 || end < cur + size) ? end : static_cast<int32_t>(cur + size);
        worker.chunk = {first, last};
    });
}

}  // namespace kv
