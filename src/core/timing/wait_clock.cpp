#include "core/timing/wait_clock.h"

#include <thread>

namespace kv {

namespace {

class MonotonicWaitClock final : public WaitClock {
  public:
    TimePoint now() override {
        return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
    }
    bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, Duration duration,
                 const std::function<bool()>& stop) override {
        return wake.wait_for(lock, duration, stop);
    }
    void sleepFor(Duration duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

WaitClock& monotonicWaitClock() {
    // Never destroyed: loops of objects that outlive static destruction may still wait on it.
    static MonotonicWaitClock* const clock = new MonotonicWaitClock;
    return *clock;
}

}  // namespace kv
