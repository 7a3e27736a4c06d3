/*
 * Gives a test its own empty home directory: the constructor creates the folder and points HOME
 * and the XDG variables at it, and the destructor deletes it. Variables a test changes through
 * environment() are restored together with these, once the folder is gone.
 */
#pragma once

#include "scoped_environment.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace kv::test {

// A fresh, empty home folder for one test, with the per-user XDG variables pointing into it.
class TemporaryHome {
  public:
    TemporaryHome() {
        static std::atomic<int> counter{0};
        // The process id separates parallel test processes and the counter separates objects
        // within one process.
        path_ = std::filesystem::temp_directory_path() /
                ("vantorix-home-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
        env_.set("HOME", path_.string());
        env_.set("XDG_DOCUMENTS_DIR", (path_ / "Documents").string());
        env_.set("XDG_DATA_HOME", (path_ / ".local" / "share").string());
        env_.set("XDG_CONFIG_HOME", (path_ / ".config").string());
        env_.set("XDG_DATA_DIRS", (path_ / "common").string() + ":/usr/share");
    }
    TemporaryHome(const TemporaryHome&) = delete;
    TemporaryHome& operator=(const TemporaryHome&) = delete;
    ~TemporaryHome() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path_, ec);
    }
    std::string path() const { return path_.string(); }
    ScopedEnvironment& environment() { return env_; }

  private:
    std::filesystem::path path_;
    ScopedEnvironment env_;
};

}  // namespace kv::test
