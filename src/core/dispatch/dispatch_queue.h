#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kv {

// A unit of work: takes and returns nothing, must not throw (it runs where nothing catches).
using cxx_dispatch_block_t = std::function<void()>;

enum cxx_dispatch_queue_kind : int32_t {
    CXX_DISPATCH_QUEUE_KIND_SERIAL = 0,
    CXX_DISPATCH_QUEUE_KIND_PRIORITIZED = 1,
    CXX_DISPATCH_QUEUE_KIND_CONCURRENT = 2,
};

// Priority values 0..4 select a thread priority class, from highest to lowest; 5 leaves the
// worker's priority as it is.
constexpr int32_t CXX_DISPATCH_PRIORITY_HIGHEST = 0;
constexpr int32_t CXX_DISPATCH_PRIORITY_ABOVE_NORMAL = 1;
constexpr int32_t CXX_DISPATCH_PRIORITY_NORMAL = 2;
constexpr int32_t CXX_DISPATCH_PRIORITY_BELOW_NORMAL = 3;
constexpr int32_t CXX_DISPATCH_PRIORITY_LOWEST = 4;
constexpr int32_t CXX_DISPATCH_PRIORITY_UNCHANGED = 5;

struct cxx_dispatch_queue_attr {
    int32_t kind;
    int32_t priority;
};
using cxx_dispatch_queue_attr_t = std::shared_ptr<cxx_dispatch_queue_attr>;

// The process-wide default attributes, all with priority value 5.
extern const cxx_dispatch_queue_attr_t CXX_DISPATCH_QUEUE_SERIAL;
extern const cxx_dispatch_queue_attr_t CXX_DISPATCH_QUEUE_PRIORITIZED;
extern const cxx_dispatch_queue_attr_t CXX_DISPATCH_QUEUE_CONCURRENT;

// Counts blocks dispatched into it that have not finished; one thread at a time waits on it.
// It must outlive every block dispatched into it.
struct cxx_dispatch_group {
    int32_t pending = 0;
    std::mutex mutex;
    std::condition_variable condition;
};
using cxx_dispatch_group_t = std::shared_ptr<cxx_dispatch_group>;

struct cxx_dispatch_item {
    int32_t tag = 0;
    cxx_dispatch_block_t block;
    cxx_dispatch_group* group = nullptr;
};

// The waiting items of a prioritized queue. Its tag rule only ever takes the oldest item of one
// of four classes (ordinary tags >= 0, -1, -2, other negative tags), so each class waits in a
// lane of its own in submission order and a pick compares lane fronts instead of scanning the
// whole backlog.
class cxx_prioritized_backlog {
  public:
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    void push(int32_t tag, cxx_dispatch_block_t&& block, cxx_dispatch_group* group);
    // Removes the item the worker takes next, given the tag of the block it ran before. The
    // backlog must not be empty.
    cxx_dispatch_item take(int32_t lastTag);
    // Removes the item submitted first. The backlog must not be empty.
    cxx_dispatch_item takeOldest();

  private:
    enum Lane { kOrdinary, kMinusOne, kMinusTwo, kOtherNegative, kLaneCount };
    struct Entry {
        Entry(uint64_t sequence_, int32_t tag, cxx_dispatch_block_t&& block, cxx_dispatch_group* group)
            : sequence(sequence_), item{tag, std::move(block), group} {}
        uint64_t sequence;
        cxx_dispatch_item item;
    };
    static Lane laneOf(int32_t tag);
    // Of the lanes given, the one whose front was submitted first; kLaneCount when all are empty.
    template <size_t N>
    Lane oldestOf(const Lane (&lanes)[N]) const;
    cxx_dispatch_item takeFrom(Lane lane);

    std::deque<Entry> lanes_[kLaneCount];
    uint64_t nextSequence_ = 0;
    size_t size_ = 0;
};

// A named queue of tagged blocks, held by shared ownership. Destroying it runs every block
// queued before its destruction began and joins its threads; blocks it then drops are destroyed
// unrun and leave their groups.
class cxx_dispatch_queue {
  public:
    virtual void start() = 0;
    virtual ~cxx_dispatch_queue();
    cxx_dispatch_queue(const cxx_dispatch_queue&) = delete;
    cxx_dispatch_queue& operator=(const cxx_dispatch_queue&) = delete;

    const std::string& label() const { return core_->label; }
    int32_t kind() const { return core_->kind; }
    int32_t priority() const { return core_->priority; }

    // Appends a block; a group given here has already counted it.
    void append(int32_t tag, cxx_dispatch_block_t&& block, cxx_dispatch_group* group);
    // Appends a block and waits until it has run.
    void dispatchSync(int32_t tag, cxx_dispatch_block_t&& block);
    // Whether the calling thread is one of this queue's workers.
    bool isCurrentWorker() const;

  protected:
    // Everything the workers touch lives here, shared with them, so that a worker can finish
    // safely even when the queue object is destroyed from inside one of its own blocks.
    struct Core {
        Core(std::string label, int32_t kind, int32_t priority);
        ~Core();
        bool empty() const { return backlog ? backlog->empty() : items.empty(); }
        std::string label;
        int32_t kind;
        int32_t priority;
        std::atomic<bool> stop{false};
        // Guarded by mutex: the items in submission order, or by class on a prioritized queue.
        std::deque<cxx_dispatch_item> items;
        std::optional<cxx_prioritized_backlog> backlog;
        std::mutex mutex;
        std::condition_variable condition;
    };

    cxx_dispatch_queue(std::string label, int32_t kind, int32_t priority);
    // Sets the stop flag and wakes every worker.
    cxx_dispatch_block_t makeStopBlock() const;
    static void finishItem(cxx_dispatch_group* group);
    static void markCurrentThreadAsWorkerOf(const Core* core);

    std::shared_ptr<Core> core_;
};

// One worker thread runs the blocks in submission order, one at a time.
class cxx_serial_dispatch_queue : public cxx_dispatch_queue {
  public:
    cxx_serial_dispatch_queue(std::string label, int32_t priority);
    ~cxx_serial_dispatch_queue() override;
    void start() override;

  protected:
    using Loop = void (*)(Core& core);
    cxx_serial_dispatch_queue(std::string label, int32_t kind, int32_t priority, Loop loop);
    static void serialLoop(Core& core);

  private:
    Loop loop_;
    std::thread thread_;
};

// A serial queue on which blocks tagged -1 and -2 overtake ordinary blocks (tag >= 0) and take
// turns with each other.
class cxx_prioritized_dispatch_queue : public cxx_serial_dispatch_queue {
  public:
    cxx_prioritized_dispatch_queue(std::string label, int32_t priority);

  private:
    static void prioritizedLoop(Core& core);
};

// Several workers take blocks from the front as they become free.
class cxx_concurrent_dispatch_queue : public cxx_dispatch_queue {
  public:
    cxx_concurrent_dispatch_queue(std::string label, int32_t priority);
    ~cxx_concurrent_dispatch_queue() override;
    void start() override;
    int threadCount() const { return static_cast<int>(threads_.size()); }

  private:
    static void workerLoop(const std::shared_ptr<Core>& core, int index);
    std::vector<std::thread> threads_;
};

using cxx_dispatch_queue_t = std::shared_ptr<cxx_dispatch_queue>;

// Workers of each concurrent queue: the hardware concurrency minus one, at least one. Computed
// once per process; the reset makes the next queue compute it again (tests emulate machines).
int cxx_dispatch_concurrent_thread_count();
void cxx_dispatch_reset_concurrent_thread_count();

// A started queue of the attribute's kind (serial without attribute); empty for unknown kinds.
cxx_dispatch_queue_t cxx_dispatch_queue_create(const std::string& label,
                                               const cxx_dispatch_queue_attr_t& attr);
cxx_dispatch_queue_attr_t cxx_dispatch_queue_attr_make_with_priority(const cxx_dispatch_queue_attr_t& attr,
                                                                     int32_t priority);

void cxx_dispatch_async(const cxx_dispatch_queue_t& queue, int32_t tag, cxx_dispatch_block_t block);
void cxx_dispatch_sync_with_tag(const cxx_dispatch_queue_t& queue, int32_t tag, cxx_dispatch_block_t block);
void cxx_dispatch_sync(const cxx_dispatch_queue_t& queue, cxx_dispatch_block_t block);

cxx_dispatch_group_t cxx_dispatch_group_create();
void cxx_dispatch_group_async(const cxx_dispatch_group_t& group, const cxx_dispatch_queue_t& queue,
                              cxx_dispatch_block_t block);
// Waits for the group to become idle: -1 without limit, a positive value for at most that many
// nanoseconds, anything else not at all. True when blocks are still pending afterwards.
bool cxx_dispatch_group_wait(const cxx_dispatch_group_t& group, int64_t timeoutNanoseconds);

// The process-wide concurrent queue "global_queue", created on demand.
cxx_dispatch_queue_t cxx_dispatch_get_global_queue();
bool cxx_dispatch_ensure_global_queue();
bool cxx_dispatch_global_queue_exists();
void cxx_dispatch_release_global_queue();
void retainGlobalDispatchQueue();
void releaseGlobalDispatchQueue();

}  // namespace kv
