#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace kv {

// The time that timed loops (the session watchdog, the inference heartbeats) read and wait on.
// The library runs them on the monotonic clock; tests put in a clock of their own that moves only
// when they advance it, so what a loop does at each instant holds however busy the machine is.
class WaitClock {
  public:
    using Duration = std::chrono::nanoseconds;
    // Time since an arbitrary origin of the clock.
    using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;

    virtual ~WaitClock() = default;

    virtual TimePoint now() = 0;
    // Waits on wake (with lock held, as condition_variable::wait_for) until the clock has passed
    // duration or stop() holds; returns stop(). The caller notifies wake when stop's answer changes.
    virtual bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, Duration duration,
                         const std::function<bool()>& stop) = 0;
    // Sleeps for duration of this clock.
    virtual void sleepFor(Duration duration) = 0;
};

// The monotonic clock, shared by everything that is not given another.
WaitClock& monotonicWaitClock();

}  // namespace kv
