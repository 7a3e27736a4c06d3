#pragma once

#include <atomic>
#include <cstdint>

namespace kv::platform {

// Futex operations on a 32-bit word that may live in memory shared between processes.
enum class FutexWaitResult { Woken, ValueChanged, TimedOut, Interrupted };

// Sleeps while the word holds expected, until woken or until the deadline (monotonic clock
// ticks, which are nanoseconds; negative: no deadline) has passed.
FutexWaitResult futexWait(std::atomic<uint32_t>& word, uint32_t expected, int64_t deadlineNanoseconds);
void futexWake(std::atomic<uint32_t>& word, int count);

}  // namespace kv::platform
