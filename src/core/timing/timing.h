#pragma once

#include "VL/Timing.h"

#include <cstdint>

namespace kv {

// The monotonic clock of VL::getTimestampNow in milliseconds, in whole microseconds.
double monotonicTimeMilliseconds();

// Whole microseconds of a counter value at the given frequency (ticks per second). The
// quotient and remainder are scaled separately so that large counters do not overflow.
int64_t counterToMicroseconds(int64_t counter, int64_t frequency);

}  // namespace kv
