#include "platform/named_mutex.h"

#include "platform/system_error.h"

#include <pthread.h>
#include <sys/mman.h>
#include <time.h>

#include <cerrno>
#include <cstring>

namespace kv::platform {

struct SharedMutexPage {
    pthread_mutex_t mutex;
};

static_assert(sizeof(SharedMutexPage) <= kPageSize, "the mutex lives in one page");

namespace {

bool initializeMutexPage(int descriptor) {
    void* memory = mmap(nullptr, kPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    if (memory == MAP_FAILED) {
        setLastError(errno);
        return false;
    }
    auto* page = static_cast<SharedMutexPage*>(memory);
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    const int result = pthread_mutex_init(&page->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    munmap(memory, kPageSize);
    if (result != 0) {
        setLastError(result);
        return false;
    }
    return true;
}

}  // namespace

NamedMutex::~NamedMutex() {
    close();
}

bool NamedMutex::mapPage() {
    uint64_t size = 0;
    if (!object_.currentSize(size)) return false;
    if (size < kPageSize) {  // not a mutex this layer made
        setLastError(EINVAL);
        return false;
    }
    void* memory = mmap(nullptr, kPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, object_.descriptor(), 0);
    if (memory == MAP_FAILED) {
        setLastError(errno);
        return false;
    }
    page_ = static_cast<SharedMutexPage*>(memory);
    return true;
}

bool NamedMutex::create(const std::string& name, bool& existed) {
    close();
    if (!object_.create(name, ObjectKind::Mutex, kPageSize, initializeMutexPage, existed)) return false;
    const int code = lastError();
    if (!mapPage()) {
        const int failure = lastError();
        object_.close();
        setLastError(failure);
        return false;
    }
    setLastError(code);
    return true;
}

bool NamedMutex::open(const std::string& name) {
    close();
    if (!object_.open(name, ObjectKind::Mutex, true)) return false;
    if (!mapPage()) {
        const int failure = lastError();
        object_.close();
        setLastError(failure);
        return false;
    }
    return true;
}

void NamedMutex::close() {
    // A robust mutex this thread still owns stays on the thread's robust list, which the C
    // library and the kernel walk through the mapping: unmapping it would leave them a dangling
    // entry. The page then stays mapped, and the kernel marks the mutex abandoned when the
    // owner ends, as the system does with a closed handle on an owned mutex.
    if (page_ && ownedCount_ == 0) munmap(page_, kPageSize);
    page_ = nullptr;
    ownedCount_ = 0;
    object_.close();
}

WaitResult NamedMutex::wait(uint32_t timeoutMs) {
    if (!page_) {
        setLastError(EBADF);
        return WaitResult::Failed;
    }
    int result;
    if (timeoutMs == kInfiniteWait) {
        result = pthread_mutex_lock(&page_->mutex);
    } else {
        struct timespec deadline {};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += timeoutMs / 1000;
        deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000;
        if (deadline.tv_nsec >= 1000000000) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000;
        }
        result = pthread_mutex_clocklock(&page_->mutex, CLOCK_MONOTONIC, &deadline);
    }
    switch (result) {
        case 0:
            ++ownedCount_;
            return WaitResult::Acquired;
        case EOWNERDEAD:
            // The previous owner ended while holding it; the state it guarded is the
            // caller's to judge, as with an abandoned mutex.
            pthread_mutex_consistent(&page_->mutex);
            ++ownedCount_;
            return WaitResult::Abandoned;
        case ETIMEDOUT:
            return WaitResult::TimedOut;
        default:
            setLastError(result);
            return WaitResult::Failed;
    }
}

bool NamedMutex::release() {
    if (!page_) {
        setLastError(EBADF);
        return false;
    }
    // The count changes only while the mutex is owned, so the mutex itself guards it.
    const int64_t before = ownedCount_;
    if (ownedCount_ > 0) --ownedCount_;
    const int result = pthread_mutex_unlock(&page_->mutex);
    if (result != 0) {
        ownedCount_ = before;
        setLastError(result);
        return false;
    }
    return true;
}

}  // namespace kv::platform
