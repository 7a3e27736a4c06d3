#pragma once

#include <string>

namespace kv {

// Whether a file name taken from a mesh file climbs out of the folder it is looked for in through a
// ".." component (either separator counts).
inline bool climbsOutOfFolder(const std::string& name) {
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0) return true;
        start = end + 1;
    }
    return false;
}

// Whether the name is an absolute path (from the root or a drive).
inline bool isAbsoluteName(const std::string& name) {
    return (!name.empty() && (name[0] == '/' || name[0] == '\\')) || (name.size() >= 2 && name[1] == ':');
}

}  // namespace kv
