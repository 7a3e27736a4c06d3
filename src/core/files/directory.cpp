#include "core/files/directory.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace kv {

bool fileIsReadable(const std::string& path) {
    std::error_code ec;
    // A directory opens for reading on Linux, but is no file to read.
    if (std::filesystem::is_directory(path, ec)) return false;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    std::fclose(file);
    return true;
}

}  // namespace kv

namespace VL {

bool createDirectories(const std::string& path) {
    const std::filesystem::path p(path);
    if (std::filesystem::is_directory(p)) return true;
    std::filesystem::create_directories(p);
    // The last component may be reported as "not created" when the path ends in "/".
    return std::filesystem::is_directory(p);
}

bool createDirectories(const char* path) {
    if (path == nullptr) return false;
    return createDirectories(std::string(path));
}

}  // namespace VL
