#include "platform/executable_path.h"

#include <unistd.h>

#include <vector>

namespace kv::platform {

std::string executablePath() {
    // readlink does not say whether it cut the name, so grow until the result leaves room.
    std::vector<char> buffer(4096);
    for (int attempt = 0; attempt < 6; ++attempt) {
        const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return {};
        if (static_cast<std::size_t>(n) < buffer.size())
            return std::string(buffer.data(), static_cast<std::size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
    return {};
}

}  // namespace kv::platform
