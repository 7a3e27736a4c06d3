#pragma once

#include <sched.h>

namespace kv::bench {

// The processors this process may run on (taskset, cgroups), which is what both sides of a
// comparison get, rather than the machine's count.
inline int availableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n > 0 ? n : 1;
}

}  // namespace kv::bench
