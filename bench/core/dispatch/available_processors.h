#pragma once

#include <sched.h>

#include <thread>

namespace kv::bench {

// The processors this process may run on (its affinity): a run held on four processors by
// taskset has four, whatever the machine reports as its hardware concurrency.
inline int availableProcessors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return static_cast<int>(std::thread::hardware_concurrency());
    return CPU_COUNT(&set);
}

}  // namespace kv::bench
