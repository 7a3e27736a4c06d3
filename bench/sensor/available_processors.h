#pragma once

#include <sched.h>

namespace kv::bench {

// The processors this process may run on (its affinity mask, as taskset sets it), which is what a
// thread count measured here can use; the machine's core count may be larger.
inline int availableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return CPU_COUNT(&set);
}

}  // namespace kv::bench
