#pragma once

#include <cstdint>
#include <string>

#include "platform/named_object.h"

namespace kv::platform {

constexpr uint32_t kInfiniteWait = 0xFFFFFFFF;

enum class WaitResult { Acquired, Abandoned, TimedOut, Failed };

struct SharedMutexPage;

// A named mutex shared between processes: recursive, owned by a thread, and taken over as
// "abandoned" when its owner ended without releasing it.
class NamedMutex {
  public:
    NamedMutex() = default;
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Creates the mutex unowned, or opens it (existed = true) when it exists.
    bool create(const std::string& name, bool& existed);
    bool open(const std::string& name);
    void close();
    bool isOpen() const { return page_ != nullptr; }

    // Waits up to timeoutMs milliseconds (kInfiniteWait: no limit) on the monotonic clock.
    WaitResult wait(uint32_t timeoutMs);
    bool release();

  private:
    bool mapPage();

    NamedObject object_;
    SharedMutexPage* page_ = nullptr;
    int64_t ownedCount_ = 0;
};

}  // namespace kv::platform
