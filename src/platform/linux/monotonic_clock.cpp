/*
 * Reads CLOCK_MONOTONIC as one nanosecond count: 3 s and 5 ns give 3000000005.
 */
#include "platform/monotonic_clock.h"

#include <time.h>

namespace kv::platform {

std::int64_t monotonicClockTicks() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace kv::platform
