#pragma once

#include <cstdint>
#include <string>

#include "platform/named_mutex.h"
#include "platform/named_object.h"

namespace kv::platform {

struct SharedSemaphorePage;

// A named counting semaphore shared between processes: a counter with a maximum and a futex.
// It holds no lock, so a peer that dies in the middle of a call cannot wedge it.
class NamedSemaphore {
  public:
    NamedSemaphore() = default;
    ~NamedSemaphore();
    NamedSemaphore(const NamedSemaphore&) = delete;
    NamedSemaphore& operator=(const NamedSemaphore&) = delete;

    bool create(const std::string& name, uint32_t initialCount, uint32_t maximumCount, bool& existed);
    bool open(const std::string& name);
    void close();
    bool isOpen() const { return page_ != nullptr; }

    // Takes one count, waiting up to timeoutMs milliseconds (kInfiniteWait: no limit);
    // Acquired, TimedOut or Failed.
    WaitResult wait(uint32_t timeoutMs);
    // Adds one count; false with kErrorTooManyPosts when it is at its maximum already.
    bool post();

  private:
    NamedObject object_;
    SharedSemaphorePage* page_ = nullptr;
};

}  // namespace kv::platform
