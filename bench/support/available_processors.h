#pragma once

#include <sched.h>

#include <filesystem>
#include <fstream>
#include <string>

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

// The threads of this process whose name begins with the prefix: how many workers a library or
// driver really started.
inline int threadsNamed(const std::string& prefix) {
    int count = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name.rfind(prefix, 0) == 0) ++count;
    }
    return count;
}

// Restricts the calling thread, and the threads it starts meanwhile, to the first `count` of the
// processors it may use; the destructor gives the thread its whole set back.
class FirstProcessors {
  public:
    explicit FirstProcessors(int count) {
        CPU_ZERO(&saved_);
        sched_getaffinity(0, sizeof(saved_), &saved_);
        cpu_set_t chosen;
        CPU_ZERO(&chosen);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &chosen);
                ++taken;
            }
        sched_setaffinity(0, sizeof(chosen), &chosen);
    }
    ~FirstProcessors() { sched_setaffinity(0, sizeof(saved_), &saved_); }
    FirstProcessors(const FirstProcessors&) = delete;
    FirstProcessors& operator=(const FirstProcessors&) = delete;

  private:
    cpu_set_t saved_;
};

}  // namespace kv::bench
