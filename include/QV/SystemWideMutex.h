#pragma once

#include "VL/Export.h"

namespace QV {

// A named mutex shared by every process on the machine. Recursive: each lock needs its own
// unlock. A mutex whose owner ended without unlocking it is taken over by the next locker.
class VL_EXPORT SystemWideMutex {
  public:
    struct That;

    // Stores the name; the mutex is created (or opened) by the first lock.
    explicit SystemWideMutex(const char* name);
    explicit SystemWideMutex(That* record);
    ~SystemWideMutex();
    SystemWideMutex(const SystemWideMutex&) = delete;
    SystemWideMutex& operator=(const SystemWideMutex&) = delete;

    // Waits without time limit.
    void lock();
    void unlock();

  private:
    That* that;
};

// Locks a system-wide mutex for the lifetime of the object.
class VL_EXPORT SystemWideMutexScopedLock {
  public:
    struct That;

    // The mutex must not be null.
    explicit SystemWideMutexScopedLock(SystemWideMutex* mutex);
    explicit SystemWideMutexScopedLock(That* record);
    ~SystemWideMutexScopedLock();
    SystemWideMutexScopedLock(const SystemWideMutexScopedLock&) = delete;
    SystemWideMutexScopedLock& operator=(const SystemWideMutexScopedLock&) = delete;

  private:
    That* that;
};

}  // namespace QV
