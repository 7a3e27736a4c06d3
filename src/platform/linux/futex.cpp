/*
 * Puts threads to sleep on a 32-bit word and wakes them through the raw futex system call, turning
 * the kernel's result and errno into a FutexWaitResult.
 */
#include "platform/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace kv::platform {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "a futex word must be a plain 32-bit word");

FutexWaitResult futexWait(std::atomic<uint32_t>& word, uint32_t expected, int64_t deadlineNanoseconds) {
    struct timespec deadline {};
    struct timespec* timeout = nullptr;
    if (deadlineNanoseconds >= 0) {
        // Splits the nanosecond count as timespec demands, with tv_nsec below one second:
        // 2500000000 becomes 2 s and 500000000 ns.
        deadline.tv_sec = static_cast<time_t>(deadlineNanoseconds / 1000000000);
        deadline.tv_nsec = static_cast<long>(deadlineNanoseconds % 1000000000);
        timeout = &deadline;
    }
    // Not the private variant: the word may be mapped by several processes. With the bitset
    // form the deadline is absolute on the monotonic clock.
    long result = syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_BITSET, expected, timeout,
                          nullptr, FUTEX_BITSET_MATCH_ANY);
    // Zero can also come from a spurious wake, so a caller has to look at the word again.
    if (result == 0) return FutexWaitResult::Woken;
    switch (errno) {
        case EAGAIN:
            return FutexWaitResult::ValueChanged;
        case ETIMEDOUT:
            return FutexWaitResult::TimedOut;
        // EINTR ends up here, and so does any other errno.
        default:
            return FutexWaitResult::Interrupted;
    }
}

void futexWake(std::atomic<uint32_t>& word, int count) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE, count, nullptr, nullptr, 0);
}

}  // namespace kv::platform
