#pragma once

#include <fstream>
#include <cstdint>
#include <string>

// The name the kernel holds for a thread of this process, as tools such as top show it.
inline std::string kernelThreadName(std::int64_t threadId) {
    std::ifstream comm("/proc/self/task/" + std::to_string(threadId) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}
