#pragma once

// A clock that moves only when the test advances it. A loop under test waits on it; the test
// waits (in real time, bounded) until the loop is asleep, reads when it would wake, and moves the
// clock there, so every step of the loop happens at an exact instant of this clock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "core/timing/wait_clock.h"

namespace kv::test {

class ManualWaitClock final : public WaitClock {
  public:
    using Milliseconds = std::chrono::milliseconds;

    TimePoint now() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return now_;
    }

    bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, Duration duration,
                 const std::function<bool()>& stop) override {
        const std::uint64_t id = enter(duration);
        bool stopped = false;
        // The loop's own condition variable is not ours to notify, so its wait is cut into short
        // real slices that look at this clock again.
        while (!(stopped = stop()) && !reached(id)) wake.wait_for(lock, std::chrono::milliseconds(1));
        leave(id);
        return stopped;
    }

    void sleepFor(Duration duration) override {
        const std::uint64_t id = enter(duration);
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return now_ >= sleepers_.at(id); });
        sleepers_.erase(id);
        ++leaves_;
        changed_.notify_all();
    }

    // Milliseconds since the clock's origin.
    std::int64_t elapsedMilliseconds() {
        return std::chrono::duration_cast<Milliseconds>(now().time_since_epoch()).count();
    }

    // Moves the clock forward without waking anyone; call it once nextWake has seen the loop asleep.
    void advanceTo(std::int64_t milliseconds) {
        std::lock_guard<std::mutex> lock(mutex_);
        const TimePoint target{Milliseconds(milliseconds)};
        if (target > now_) now_ = target;
        changed_.notify_all();
    }

    // Waits until the one waiter is asleep with its wake still ahead, and returns the millisecond
    // at which it wakes; nothing when none comes within the real bound.
    std::optional<std::int64_t> nextWake(std::chrono::seconds bound = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, bound, [&] { return sleepers_.size() == 1 && pendingOnly(); }))
            return std::nullopt;
        return std::chrono::duration_cast<Milliseconds>(sleepers_.begin()->second.time_since_epoch()).count();
    }

    // Moves the clock to the waiter's wake and waits until it has woken; returns the wake's
    // millisecond, or nothing when no waiter came. nextWake then waits until the loop has done
    // what it does at that instant and sleeps again.
    std::optional<std::int64_t> step() {
        const std::optional<std::int64_t> wakeAt = nextWake();
        if (!wakeAt) return std::nullopt;
        std::unique_lock<std::mutex> lock(mutex_);
        const std::uint64_t leavesBefore = leaves_;
        now_ = TimePoint(Milliseconds(*wakeAt));
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return leaves_ > leavesBefore; });
        return wakeAt;
    }

  private:
    std::uint64_t enter(Duration duration) {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::uint64_t id = nextId_++;
        sleepers_[id] = now_ + duration;
        changed_.notify_all();
        return id;
    }
    bool reached(std::uint64_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        return now_ >= sleepers_.at(id);
    }
    void leave(std::uint64_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        sleepers_.erase(id);
        ++leaves_;
        changed_.notify_all();
    }
    // A sleeper whose wake is still ahead: one that is past it is on its way out.
    bool pendingOnly() const { return sleepers_.begin()->second > now_; }

    std::mutex mutex_;
    std::condition_variable changed_;
    TimePoint now_{};
    std::map<std::uint64_t, TimePoint> sleepers_;
    std::uint64_t nextId_ = 0;
    std::uint64_t leaves_ = 0;
};

}  // namespace kv::test
