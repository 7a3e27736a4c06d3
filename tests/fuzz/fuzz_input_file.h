#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace kv::fuzz {

// The readers take paths: each input is written to one file of this process, replaced every run.
inline const std::string& writeInputFile(const uint8_t* data, size_t size, const char* extension) {
    static const std::string path = "/tmp/vantorix-fuzz-" + std::to_string(::getpid()) + extension;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f) {
        if (size) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    return path;
}

}  // namespace kv::fuzz
