#include "core/dispatch/worker_thread_pool.h"

#include "core/dispatch/thread_name.h"
#include "platform/hardware_concurrency.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

namespace kv {

namespace {

// Loops are often run back to back (solver iterations, one frame after another): a worker that
// polls for a while before it sleeps saves the scheduler's wake-up latency, which is of the
// same order as a whole loop over a frame. Workers finish a loop at different times, so they
// poll for longer than the caller, which only waits for the last of them. Polling yields the
// processor, so that on a loaded machine it does not take time from threads with work to do,
// and it ends within 100 microseconds, so an idle pool costs nothing soon after its last loop.
constexpr std::chrono::microseconds kWorkerSpin{90};
constexpr std::chrono::microseconds kCallerSpin{50};

// Polls `condition` for at most `limit`; true when it became true.
template <class Condition>
bool spinUntil(std::chrono::microseconds limit, Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (unsigned i = 1;; ++i) {
        if (condition()) return true;
        std::this_thread::yield();
        if ((i & 15) == 0 && std::chrono::steady_clock::now() >= deadline) return false;
    }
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
    while (!stop_.load()) {
        spinUntil(kWorkerSpin, [&] { return worker.ready.load() || stop_.load(); });
        std::unique_lock<std::mutex> lock(worker.mutex);
        worker.wake.wait(lock, [&] { return stop_.load() || worker.ready; });
        if (stop_.load()) return;
        if (mode_ == kChunkLoop) {
            chunkFunction_(index, worker.chunk.first, worker.chunk.second);
        } else {
            for (int64_t k = nextItem_.fetch_add(1);
                 static_cast<uint64_t>(k) < static_cast<uint64_t>(endItem_); k = nextItem_.fetch_add(1)) {
                itemFunction_(k);
            }
        }
        worker.ready.store(false);
        if (finishedCount_.fetch_add(1) + 1 == threadCount_) {
            std::lock_guard<std::mutex> doneLock(doneMutex_);
            done_.notify_all();
        }
    }
}

void WorkerThreadPool::runLoop(int32_t mode, const std::function<void(int index, Worker& worker)>& prepare) {
    finishedCount_.store(0);
    mode_ = mode;
    for (size_t i = 0; i < workers_.size(); ++i) {
        Worker& worker = *workers_[i];
        {
            std::lock_guard<std::mutex> lock(worker.mutex);
            prepare(static_cast<int>(i), worker);
            worker.ready.store(true);
        }
        worker.wake.notify_all();
    }
    if (!spinUntil(kCallerSpin, [&] { return finishedCount_.load() == threadCount_; })) {
        std::unique_lock<std::mutex> lock(doneMutex_);
        done_.wait(lock, [&] { return finishedCount_.load() == threadCount_; });
    }
    chunkFunction_ = nullptr;
    itemFunction_ = nullptr;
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
    int64_t cur = begin;
    runLoop(kChunkLoop, [&](int i, Worker& worker) {
        const int32_t first = static_cast<int32_t>(std::min<int64_t>(cur, end));
        cur += size;
        const int32_t last = (i == n - 1 || end < cur) ? end : static_cast<int32_t>(cur);
        worker.chunk = {first, last};
    });
}

}  // namespace kv
