#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/monotonic_clock.h"

namespace kv::platform {

// A lock that the thread holding it may enter again, and that hands over to the threads waiting
// for it in the order they came. A plain mutex lets the releasing thread take it straight back,
// so under steady demand one waiter can starve for hundreds of milliseconds; here the releaser
// that wants it again queues behind the others.
class FairRecursiveMutex {
  public:
    FairRecursiveMutex() = default;
    FairRecursiveMutex(const FairRecursiveMutex&) = delete;
    FairRecursiveMutex& operator=(const FairRecursiveMutex&) = delete;

    void lock() { lockUntil(-1); }

    // Waits until the deadline in monotonic clock ticks (negative: no limit). The number of
    // entries the calling thread now holds (1 for a first entry), or 0 when the deadline passed
    // first, in which case the thread has left the queue.
    int64_t lockUntil(int64_t deadline) {
        const std::thread::id me = std::this_thread::get_id();
        std::unique_lock<std::mutex> guard(mutex_);
        if (count_ > 0 && owner_ == me) return ++count_;
        if (count_ == 0 && queue_.empty()) {
            owner_ = me;
            count_ = 1;
            return 1;
        }
        Waiter waiter;
        waiter.thread = me;
        queue_.push_back(&waiter);
        while (!waiter.granted) {
            if (deadline < 0) {
                waiter.wake.wait(guard);
                continue;
            }
            const int64_t left = deadline - monotonicClockTicks();
            if (left <= 0) {
                queue_.erase(std::find(queue_.begin(), queue_.end(), &waiter));
                return 0;
            }
            waiter.wake.wait_for(guard, std::chrono::nanoseconds(left));
        }
        return 1;
    }

    // Leaves one entry of the calling thread; the last one hands the lock to the first waiter.
    // False when the calling thread holds none.
    bool unlock() {
        std::lock_guard<std::mutex> guard(mutex_);
        if (count_ == 0 || owner_ != std::this_thread::get_id()) return false;
        if (--count_ > 0) return true;
        if (queue_.empty()) {
            owner_ = std::thread::id();
            return true;
        }
        // Handed over directly: nobody can take it between this release and the waiter's wake-up.
        Waiter* next = queue_.front();
        queue_.pop_front();
        owner_ = next->thread;
        count_ = 1;
        next->granted = true;
        next->wake.notify_one();
        return true;
    }

    // The entries the calling thread holds.
    int64_t heldByCaller() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return count_ > 0 && owner_ == std::this_thread::get_id() ? count_ : 0;
    }

    // The threads waiting now.
    size_t waiting() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return queue_.size();
    }

  private:
    struct Waiter {
        std::thread::id thread;
        std::condition_variable wake;
        bool granted = false;
    };

    mutable std::mutex mutex_;
    std::thread::id owner_;
    int64_t count_ = 0;
    // Each waiter lives on its own thread's stack until it is granted the lock or gives up.
    std::deque<Waiter*> queue_;
};

}  // namespace kv::platform
