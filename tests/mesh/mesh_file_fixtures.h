/*
 * Gives mesh file tests a temporary folder that lives as long as its object, a whole-file reader
 * and a builder for binary contents, so that a test can write bytes and hand the returned path to
 * the code under test.
 */
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kv::test {

// A fresh folder for the files of one test, removed with everything in it.
class ScratchFolder {
  public:
    ScratchFolder() {
        static std::atomic<int> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                ("vantorix-mesh-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        // The process id and counter keep names apart between and within running processes; a
        // folder left behind under a reused id is removed first.
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    // The destructor deletes the folder, so a copy would delete it under the other object.
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    std::string write(const std::string& name, const std::string& bytes) const {
        std::ofstream out(file(name), std::ios::binary);
        out << bytes;
        // The stream is closed on return, before the caller can open the path, so the caller does
        // not meet half-written contents.
        return file(name);
    }
    std::string path() const { return path_.string(); }

  private:
    std::filesystem::path path_;
};

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Binary element data in either byte order, for hand-made PLY files.
class BinaryBytes {
  public:
    explicit BinaryBytes(bool bigEndian) : bigEndian_(bigEndian) {}
    template <class T>
    BinaryBytes& put(T value) {
        uint8_t b[sizeof(T)];
        std::memcpy(b, &value, sizeof(T));
        if (bigEndian_) {
            // Reversing assumes a little-endian host: uint32_t 1 is held as 1 0 0 0 and written as
            // 0 0 0 1.
            for (size_t i = 0; i < sizeof(T); ++i) bytes_.push_back(static_cast<char>(b[sizeof(T) - 1 - i]));
        } else {
            bytes_.append(reinterpret_cast<const char*>(b), sizeof(T));
        }
        return *this;
    }
    const std::string& str() const { return bytes_; }

  private:
    bool bigEndian_;
    std::string bytes_;
};

}  // namespace kv::test
