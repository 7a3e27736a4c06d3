#include "QV/SystemWideMutex.h"

#include "platform/named_mutex.h"
#include "platform/named_object.h"
#include "platform/system_error.h"
#include "core/files/format_string.h"
#include "session/debugger_print.h"
#include "session/system_wide_mutex_attempt.h"

#include <memory>
#include <mutex>
#include <string>

namespace QV {

struct SystemWideMutex::That {
    std::string name;
    // Set once, under creation; threads that make the first lock at once share one handle.
    std::mutex creation;
    std::unique_ptr<kv::platform::NamedMutex> handle;
};

struct SystemWideMutexScopedLock::That {
    SystemWideMutex* mutex;
};

// A lock() made through kv::SystemWideMutexAttempt tells it here, on its own thread, that the
// mutex was not taken, and why; lock() itself keeps returning nothing.
namespace {

thread_local std::string* tlsLockFailure = nullptr;
thread_local bool tlsLockFailed = false;

void reportLockFailure(const char* call, const std::string& name) {
    const std::string message = kv::platform::errorMessage(kv::platform::lastError(), 256);
    kv::printToDebugger("System call failure in %s [%s]: %s (context: %s)\n", "QV::SystemWideMutex::lock",
                        call, message.c_str(), name.c_str());
}

kv::platform::NamedMutex* handleCreatedOnce(SystemWideMutex::That& that) {
    std::lock_guard<std::mutex> guard(that.creation);
    if (!that.handle) {
        auto handle = std::make_unique<kv::platform::NamedMutex>();
        bool existed = false;
        // A mutex that can be neither created nor opened is not held; the failure is told to the
        // debugger, and the next lock tries again.
        if (!handle->create(that.name, existed)) return nullptr;
        that.handle = std::move(handle);
    }
    return that.handle.get();
}

// Takes the mutex; on failure nothing is held, the debugger is told, and failure (when given)
// names the mutex, its file and why.
bool lockOrExplain(SystemWideMutex::That& that, std::string* failure) {
    // The wait happens outside the creation lock, so an owner can lock again while others wait.
    const char* call = "CreateMutexA";
    const char* step = "created or opened";
    kv::platform::NamedMutex* handle = handleCreatedOnce(that);
    if (handle) {
        const kv::platform::WaitResult result = handle->wait(kv::platform::kInfiniteWait);
        if (result == kv::platform::WaitResult::Acquired || result == kv::platform::WaitResult::Abandoned)
            return true;
        call = "WaitForSingleObject";
        step = "waited for";
    }
    const int code = kv::platform::lastError();
    reportLockFailure(call, that.name);
    if (failure) {
        std::string file;
        if (!kv::platform::objectFileName(that.name, kv::platform::ObjectKind::Mutex, file)) file = "no file";
        kv::platform::setLastError(code);
        *failure = kv::formatString(
            "The machine-wide mutex %s (%s) could not be %s, so the call was not made: %s", that.name.c_str(),
            file.c_str(), step, kv::platform::errorMessage(code, 512).c_str());
    }
    kv::platform::setLastError(code);
    return false;
}

}  // namespace

SystemWideMutex::SystemWideMutex(const char* name) : that(new That) {
    that->name = name ? name : "";
}

SystemWideMutex::SystemWideMutex(That* record) : that(record) {}

SystemWideMutex::~SystemWideMutex() {
    delete that;
}

void SystemWideMutex::lock() {
    if (!lockOrExplain(*that, tlsLockFailure)) tlsLockFailed = true;
}

void SystemWideMutex::unlock() {
    kv::platform::NamedMutex* handle = nullptr;
    {
        std::lock_guard<std::mutex> guard(that->creation);
        handle = that->handle.get();
    }
    if (handle) handle->release();
}

SystemWideMutexScopedLock::SystemWideMutexScopedLock(SystemWideMutex* mutex) : that(new That{mutex}) {
    mutex->lock();
}

SystemWideMutexScopedLock::SystemWideMutexScopedLock(That* record) : that(record) {}

SystemWideMutexScopedLock::~SystemWideMutexScopedLock() {
    if (that && that->mutex) that->mutex->unlock();
    delete that;
}

}  // namespace QV

namespace kv {

SystemWideMutexAttempt::SystemWideMutexAttempt(QV::SystemWideMutex* mutex) : mutex_(mutex) {
    // Cleared on every way out: a lock() that throws must not leave the thread pointing at the
    // text of an attempt that no longer exists.
    struct Reporting {
        explicit Reporting(std::string* text) {
            QV::tlsLockFailure = text;
            QV::tlsLockFailed = false;
        }
        ~Reporting() { QV::tlsLockFailure = nullptr; }
    } reporting(&failure_);
    mutex_->lock();
    taken_ = !QV::tlsLockFailed;
}

SystemWideMutexAttempt::~SystemWideMutexAttempt() {
    if (taken_) mutex_->unlock();
}

}  // namespace kv
