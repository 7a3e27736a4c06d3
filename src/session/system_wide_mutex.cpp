#include "QV/SystemWideMutex.h"

#include "platform/named_mutex.h"
#include "platform/system_error.h"
#include "session/debugger_print.h"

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

namespace {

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
        // A mutex that can be neither created nor opened leaves the lock without effect; the
        // failure is told to the debugger, and the next lock tries again.
        if (!handle->create(that.name, existed)) {
            reportLockFailure("CreateMutexA", that.name);
            return nullptr;
        }
        that.handle = std::move(handle);
    }
    return that.handle.get();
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
    // The wait happens outside the creation lock, so an owner can lock again while others wait.
    kv::platform::NamedMutex* handle = handleCreatedOnce(*that);
    if (handle && handle->wait(kv::platform::kInfiniteWait) == kv::platform::WaitResult::Failed)
        reportLockFailure("WaitForSingleObject", that->name);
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
