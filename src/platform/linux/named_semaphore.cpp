/*
 * Builds a counting semaphore shared between processes on one mapped page of a named object, with
 * the count itself serving as the futex word. Creating or opening takes a handle on the object
 * first and then maps its page, which waiting and posting need. Waiters take a unit by
 * compare-and-swap and sleep only while the count is zero; a post adds a unit and wakes one
 * sleeper.
 */
#include "platform/named_semaphore.h"

#include "platform/futex.h"
#include "platform/monotonic_clock.h"
#include "platform/system_error.h"

#include <sys/mman.h>

#include <atomic>
#include <cerrno>

namespace kv::platform {

struct SharedSemaphorePage {
    std::atomic<uint32_t> count;
    uint32_t maximum;
};

static_assert(sizeof(SharedSemaphorePage) <= kPageSize, "the semaphore lives in one page");

namespace {

SharedSemaphorePage* mapSemaphorePage(int descriptor) {
    void* memory = mmap(nullptr, kPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    if (memory == MAP_FAILED) {
        setLastError(errno);
        return nullptr;
    }
    return static_cast<SharedSemaphorePage*>(memory);
}

}  // namespace

NamedSemaphore::~NamedSemaphore() {
    close();
}

bool NamedSemaphore::create(const std::string& name, uint32_t initialCount, uint32_t maximumCount,
                            bool& existed) {
    close();
    if (maximumCount == 0 || initialCount > maximumCount) {
        setLastError(EINVAL);
        return false;
    }
    // Runs under the creation lock, and only when no other handle holds the object, so joining an
    // existing semaphore leaves its count and maximum as they are.
    auto initialize = [&](int descriptor) {
        SharedSemaphorePage* page = mapSemaphorePage(descriptor);
        if (!page) return false;
        page->maximum = maximumCount;
        page->count.store(initialCount);
        munmap(page, kPageSize);
        return true;
    };
    if (!object_.create(name, ObjectKind::Semaphore, kPageSize, initialize, existed)) return false;
    // Kept because the calls below may overwrite it: EEXIST tells the caller that the semaphore
    // already existed.
    const int code = lastError();
    uint64_t size = 0;
    if (!object_.currentSize(size) || size < kPageSize || !(page_ = mapSemaphorePage(object_.descriptor()))) {
        const int failure = size < kPageSize ? EINVAL : lastError();
        object_.close();
        setLastError(failure);
        return false;
    }
    setLastError(code);
    return true;
}

bool NamedSemaphore::open(const std::string& name) {
    close();
    if (!object_.open(name, ObjectKind::Semaphore, true)) return false;
    uint64_t size = 0;
    // The size is checked before mapping, since touching a page past the file's end raises SIGBUS.
    if (!object_.currentSize(size) || size < kPageSize || !(page_ = mapSemaphorePage(object_.descriptor()))) {
        const int failure = size < kPageSize ? EINVAL : lastError();
        object_.close();
        setLastError(failure);
        return false;
    }
    return true;
}

void NamedSemaphore::close() {
    // Unmapped before the handle closes, because a live mapping would keep the file description
    // and its shared lock alive.
    if (page_) munmap(page_, kPageSize);
    page_ = nullptr;
    object_.close();
}

WaitResult NamedSemaphore::wait(uint32_t timeoutMs) {
    if (!page_) {
        setLastError(EBADF);
        return WaitResult::Failed;
    }
    // Widened before multiplying: 5000 ms becomes 5000000000 ns, which overflows 32 bits. -1 means
    // no deadline.
    const int64_t deadline =
        timeoutMs == kInfiniteWait ? -1 : monotonicClockTicks() + static_cast<int64_t>(timeoutMs) * 1000000;
    for (;;) {
        uint32_t count = page_->count.load(std::memory_order_acquire);
        // A failed exchange reloads count, so the loop retries until it takes a unit or sees zero.
        while (count > 0) {
            if (page_->count.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel))
                return WaitResult::Acquired;
        }
        // Checked after the first try, so a zero timeout still takes an available unit but never
        // sleeps.
        if (deadline >= 0 && monotonicClockTicks() >= deadline) return WaitResult::TimedOut;
        if (futexWait(page_->count, 0, deadline) == FutexWaitResult::TimedOut) {
            // One last look: a post may have landed just as the deadline passed.
            count = page_->count.load(std::memory_order_acquire);
            while (count > 0) {
                if (page_->count.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel))
                    return WaitResult::Acquired;
            }
            return WaitResult::TimedOut;
        }
    }
}

bool NamedSemaphore::post() {
    if (!page_) {
        setLastError(EBADF);
        return false;
    }
    const uint32_t maximum = page_->maximum;
    uint32_t count = page_->count.load(std::memory_order_relaxed);
    do {
        // With a maximum of 3, a post at 2 stores 3, and one at 3 fails without changing the
        // count.
        if (count >= maximum) {
            setLastError(kErrorTooManyPosts);
            return false;
        }
    } while (!page_->count.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel));
    futexWake(page_->count, 1);
    return true;
}

}  // namespace kv::platform
