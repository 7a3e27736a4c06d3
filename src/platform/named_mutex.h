#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/named_object.h"

namespace kv::platform {

constexpr uint32_t kInfiniteWait = 0xFFFFFFFF;

enum class WaitResult { Acquired, Abandoned, TimedOut, Failed };

struct SharedMutexPage;
struct MachineWideMutexLock;

// A named mutex shared between processes: recursive, owned by a thread, and taken over when its
// owner ended without releasing it.
//
// A "Local\\" mutex is a robust mutex in memory only its user can reach; its take-over is reported
// as "abandoned". A "Global\\" mutex keeps no memory that another process could write: it is a lock
// the kernel holds for an open file description on a file nobody writes, owned by one thread of the
// process at a time, the threads of the process taking turns in the order they came. Only a file of
// this user or of root is used, so that no other user can remove or replace it; another user holds
// it (as on the system it stands in for) only when root made it, and can neither corrupt it nor
// read anything from it. The kernel drops the lock of a process that dies, and the take-over is a
// plain acquisition.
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
    bool isOpen() const { return page_ != nullptr || machineWide_ != nullptr; }

    // Waits up to timeoutMs milliseconds (kInfiniteWait: no limit) on the monotonic clock.
    WaitResult wait(uint32_t timeoutMs);
    // Releases one entry of the calling thread; false (EPERM) when it owns none. A "Local\\"
    // mutex is released through the handle its entry was taken with.
    bool release();

  private:
    bool mapPage();
    bool joinMachineWideLock();

    NamedObject object_;
    SharedMutexPage* page_ = nullptr;
    // Entries taken through this handle; read by threads that do not own the mutex as well.
    std::atomic<int64_t> ownedCount_{0};
    // Shared by every handle of the process on the same file, so that a thread owns it once.
    std::shared_ptr<MachineWideMutexLock> machineWide_;
};

}  // namespace kv::platform
