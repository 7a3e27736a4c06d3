#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// Lets a test hold a worker inside a block: the block calls pass(), which reports that it has
// entered and waits until the test opens the gate.
class Gate {
  public:
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        entered_ = true;
        condition_.notify_all();
        condition_.wait(lock, [&] { return open_; });
    }
    // False when no block entered within the time.
    bool waitUntilEntered(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return condition_.wait_for(lock, limit, [&] { return entered_; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        condition_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool entered_ = false;
    bool open_ = false;
};
