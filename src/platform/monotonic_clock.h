#pragma once

#include <cstdint>

namespace kv::platform {

// A steady counter that never goes backwards and is unaffected by changes of the wall clock.
std::int64_t monotonicClockTicks() noexcept;

// Ticks per second of monotonicClockTicks(); ticks are nanoseconds here.
constexpr std::int64_t monotonicClockTicksPerSecond() noexcept {
    return 1000000000;
}

}  // namespace kv::platform
