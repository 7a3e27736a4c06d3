#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kv {

// Fork-join pool for data-parallel loops: a fixed set of named workers that sleep between
// loops; each loop wakes all of them and returns once every one has finished its share.
// One loop runs at a time; calls from several threads run one after the other.
class WorkerThreadPool {
  public:
    using ItemFunction = std::function<void(int64_t item)>;
    using ChunkFunction = std::function<void(int64_t worker, int64_t first, int64_t last)>;

    // A started pool of `threadCount` workers named "<name> <i>"; a count below 1 means one
    // worker per hardware thread.
    static std::unique_ptr<WorkerThreadPool> create(const std::string& name, int threadCount);

    // Stops and joins every worker and frees the pool; `pool` is empty afterwards. Must not be
    // called from one of the pool's own workers.
    static void destroy(std::unique_ptr<WorkerThreadPool>& pool);

    ~WorkerThreadPool();
    WorkerThreadPool(const WorkerThreadPool&) = delete;
    WorkerThreadPool& operator=(const WorkerThreadPool&) = delete;

    // Calls `function` once for every number of [begin, end), handed out one at a time to
    // whichever worker is free. Numbers are compared as unsigned values, so begin must not be
    // negative when end is not. An empty function throws std::invalid_argument, as in
    // parallelForChunks.
    void parallelFor(int32_t begin, int32_t end, ItemFunction function);

    // Calls `function` exactly once per worker with that worker's contiguous share of
    // [begin, end); workers left without work get the empty range (end, end).
    void parallelForChunks(int32_t begin, int32_t end, ChunkFunction function);

    int threadCount() const { return threadCount_; }
    const std::string& name() const { return name_; }

  private:
    enum Mode : int32_t { kChunkLoop = 0, kItemLoop = 1 };

    // A line of its own per worker: the caller writes every record at the start of a loop while
    // the other workers poll theirs.
    struct alignas(64) Worker {
        std::mutex mutex;
        std::condition_variable wake;
        std::atomic<bool> ready{false};  // set under mutex; read by the worker's poll unlocked
        bool asleep = false;             // under mutex: waiting on `wake`, so it needs a notify
        std::pair<int32_t, int32_t> chunk{0, 0};
    };

    explicit WorkerThreadPool(std::string name);
    void start(int threadCount);
    void stop();
    void workerMain(int index, Worker* self, std::mutex* startedMutex, std::condition_variable* started,
                    bool* running);
    void wakeDeferred();
    template <class Prepare>
    void runLoop(int32_t mode, Prepare prepare);

    // What the workers read during a loop, apart from the lines the loop writes.
    int32_t mode_ = kChunkLoop;
    int16_t threadCount_ = 0;  // fixed before the first worker starts
    int64_t endItem_ = 0;
    ChunkFunction chunkFunction_;
    ItemFunction itemFunction_;
    std::atomic<bool> stop_{false};
    alignas(64) std::atomic<int64_t> nextItem_{0};
    alignas(64) std::atomic<int16_t> finishedCount_{0};
    std::atomic<int64_t> lastFinish_{0};      // steady-clock nanoseconds of the latest finish
    std::atomic<int32_t> deferredWake_{-1};   // a sleeper left to a worker to wake, or -1
    std::atomic<int32_t> deferredWaker_{-1};  // the worker that wakes it, or -1 while not chosen
    std::mutex doneMutex_;
    std::condition_variable done_;
    alignas(64) std::string name_;
    std::vector<std::thread> threads_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<uint8_t> toNotify_;  // the caller's, under the call mutex
    bool noSpareProcessor_ = false;  // a worker on every processor the process may use
    std::chrono::microseconds callerPoll_{0};
    std::mutex callMutex_;
};

}  // namespace kv
