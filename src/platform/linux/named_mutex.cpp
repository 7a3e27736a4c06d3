#include "platform/named_mutex.h"

#include "platform/fair_recursive_mutex.h"
#include "platform/monotonic_clock.h"
#include "platform/system_error.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace kv::platform {

struct SharedMutexPage {
    pthread_mutex_t mutex;
};

// The process's side of a machine-wide mutex: which thread owns it how often, over the kernel
// lock that excludes other processes. The threads of the process take turns in the order they
// came; only the thread whose turn it is waits for the kernel lock.
struct MachineWideMutexLock {
    // A duplicate of the first handle's descriptor: the kernel lock belongs to the open file
    // description, which stays alive with it for as long as any handle of the process needs it.
    int descriptor = -1;
    FairRecursiveMutex turn;

    ~MachineWideMutexLock() {
        if (descriptor >= 0) ::close(descriptor);
    }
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

// The kernel lock that owns a machine-wide mutex: an exclusive lock on byte 1. Byte 0 carries the
// shared lock every handle holds; locks past the end of the (empty) file are what they lock.
struct flock ownershipLock(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 1;
    lock.l_len = 1;
    lock.l_pid = 0;
    return lock;
}

// Takes the kernel lock, waiting without limit when deadline is negative, else polling until the
// deadline (monotonic clock ticks) has passed: the kernel offers no timed wait for it.
WaitResult takeOwnershipLock(int descriptor, int64_t deadline) {
    if (deadline < 0) {
        for (;;) {
            struct flock request = ownershipLock(F_WRLCK);
            if (fcntl(descriptor, F_OFD_SETLKW, &request) == 0) return WaitResult::Acquired;
            if (errno != EINTR) {
                setLastError(errno);
                return WaitResult::Failed;
            }
        }
    }
    auto pause = std::chrono::microseconds(50);
    for (;;) {
        struct flock request = ownershipLock(F_WRLCK);
        if (fcntl(descriptor, F_OFD_SETLK, &request) == 0) return WaitResult::Acquired;
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
            setLastError(errno);
            return WaitResult::Failed;
        }
        const int64_t left = deadline - monotonicClockTicks();
        if (left <= 0) return WaitResult::TimedOut;
        std::this_thread::sleep_for(
            std::min<std::chrono::nanoseconds>(pause, std::chrono::nanoseconds(left)));
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(2));
    }
}

// Handles of one process on the same file share one lock record, found by the file's identity.
// Never destroyed, so that handles in statics of the application may still close at exit.
std::mutex& machineWideRegistryMutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

std::map<std::pair<dev_t, ino_t>, std::weak_ptr<MachineWideMutexLock>>& machineWideRegistry() {
    static auto* registry = new std::map<std::pair<dev_t, ino_t>, std::weak_ptr<MachineWideMutexLock>>;
    return *registry;
}

// A forked child shares its parent's open file descriptions, and with them the parent's kernel
// locks: its own handles must not join them, or it would own what its parent owns.
void forgetParentLocksInChild() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        pthread_atfork([] { machineWideRegistryMutex().lock(); }, [] { machineWideRegistryMutex().unlock(); },
                       [] {
                           machineWideRegistry().clear();
                           machineWideRegistryMutex().unlock();
                       });
    });
}

WaitResult waitMachineWide(MachineWideMutexLock& lock, uint32_t timeoutMs) {
    const bool unlimited = timeoutMs == kInfiniteWait;
    const int64_t deadline =
        unlimited ? -1 : monotonicClockTicks() + static_cast<int64_t>(timeoutMs) * 1000000;
    const int64_t entries = lock.turn.lockUntil(deadline);
    if (entries == 0) return WaitResult::TimedOut;
    if (entries > 1) return WaitResult::Acquired;
    // The kernel lock comes with the first entry; the next thread's turn waits for it.
    const WaitResult result = takeOwnershipLock(lock.descriptor, deadline);
    if (result != WaitResult::Acquired) {
        const int code = lastError();
        lock.turn.unlock();
        setLastError(code);
    }
    return result;
}

bool releaseMachineWide(MachineWideMutexLock& lock) {
    const int64_t entries = lock.turn.heldByCaller();
    if (entries == 0) {
        setLastError(EPERM);
        return false;
    }
    if (entries == 1) {
        struct flock request = ownershipLock(F_UNLCK);
        if (fcntl(lock.descriptor, F_OFD_SETLK, &request) < 0) {
            setLastError(errno);
            return false;
        }
    }
    lock.turn.unlock();
    return true;
}

// A timed wait on the monotonic clock. The race detector intercepts the other pthread locking calls
// but not this one, so in its builds the wait tells it what happened, as the others do.
int lockByDeadline(pthread_mutex_t* mutex, const struct timespec& deadline) {
#if defined(__SANITIZE_THREAD__)
    __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
    const int result = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
    const bool owned = result == 0 || result == EOWNERDEAD;
    __tsan_mutex_post_lock(
        mutex, owned ? __tsan_mutex_try_lock : __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed, 0);
    return result;
#else
    return pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
#endif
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

bool NamedMutex::joinMachineWideLock() {
    struct stat status {};
    if (fstat(object_.descriptor(), &status) < 0) {
        setLastError(errno);
        return false;
    }
    forgetParentLocksInChild();
    std::lock_guard<std::mutex> guard(machineWideRegistryMutex());
    auto& registry = machineWideRegistry();
    for (auto entry = registry.begin(); entry != registry.end();)
        entry = entry->second.expired() ? registry.erase(entry) : std::next(entry);
    std::weak_ptr<MachineWideMutexLock>& known = registry[{status.st_dev, status.st_ino}];
    machineWide_ = known.lock();
    if (machineWide_) return true;
    auto lock = std::make_shared<MachineWideMutexLock>();
    lock->descriptor = fcntl(object_.descriptor(), F_DUPFD_CLOEXEC, 0);
    if (lock->descriptor < 0) {
        setLastError(errno);
        return false;
    }
    known = lock;
    machineWide_ = std::move(lock);
    return true;
}

bool NamedMutex::create(const std::string& name, bool& existed) {
    close();
    if (isMachineWideName(name)) {
        // An empty file: there is nothing in it to initialise, map, truncate or read.
        if (!object_.create(name, ObjectKind::Mutex, 0, nullptr, existed)) return false;
        const int code = lastError();
        if (!joinMachineWideLock()) {
            const int failure = lastError();
            object_.close();
            setLastError(failure);
            return false;
        }
        setLastError(code);
        return true;
    }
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
    if (isMachineWideName(name) ? !joinMachineWideLock() : !mapPage()) {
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
    // The last handle of the process takes the kernel lock with it, owned or not.
    machineWide_.reset();
    object_.close();
}

WaitResult NamedMutex::wait(uint32_t timeoutMs) {
    if (machineWide_) return waitMachineWide(*machineWide_, timeoutMs);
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
        result = lockByDeadline(&page_->mutex, deadline);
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
    if (machineWide_) return releaseMachineWide(*machineWide_);
    if (!page_) {
        setLastError(EBADF);
        return false;
    }
    // The count changes only while the mutex is owned, so the mutex itself guards it. Without an
    // entry taken through this handle there is nothing to release.
    if (ownedCount_ == 0) {
        setLastError(EPERM);
        return false;
    }
    const int64_t before = ownedCount_;
    --ownedCount_;
    const int result = pthread_mutex_unlock(&page_->mutex);
    if (result != 0) {
        ownedCount_ = before;
        setLastError(result);
        return false;
    }
    return true;
}

}  // namespace kv::platform
