#pragma once

#include <string>

#include "QV/SystemWideMutex.h"

namespace kv {

// A scoped lock on a system-wide mutex that tells whether it was taken. Where the mutex could
// not be created or opened as one this process can trust, or the wait for it failed, nothing is
// held, taken() is false and failure() names the mutex and why; the destructor releases only
// what was taken.
class SystemWideMutexAttempt {
  public:
    // The mutex must not be null.
    explicit SystemWideMutexAttempt(QV::SystemWideMutex* mutex);
    ~SystemWideMutexAttempt();
    SystemWideMutexAttempt(const SystemWideMutexAttempt&) = delete;
    SystemWideMutexAttempt& operator=(const SystemWideMutexAttempt&) = delete;

    bool taken() const { return taken_; }
    const std::string& failure() const { return failure_; }

  private:
    QV::SystemWideMutex* mutex_;
    bool taken_ = false;
    std::string failure_;
};

}  // namespace kv
