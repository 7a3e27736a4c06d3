#pragma once

// Starts and stops the stand-in tracking service as a real second process, for the tests and
// the benchmarks. Every wait is bounded.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/named_object.h"

extern char** environ;

namespace standin {

class Launcher {
  public:
    explicit Launcher(std::string executable, std::vector<std::string> arguments = {})
        : executable_(std::move(executable)), arguments_(std::move(arguments)) {}
    ~Launcher() { stop(); }
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    // Starts the service and waits for its "ready" line (or "ready " and what the service adds).
    bool start(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        // A command to a service that has just died must fail, not end this process by SIGPIPE.
        ::signal(SIGPIPE, SIG_IGN);
        int toChild[2], fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) < 0) return false;
        if (pipe2(fromChild, O_CLOEXEC) < 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
        // The service itself keeps the default: it ends when its parent's pipe is gone.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        std::vector<char*> argv{const_cast<char*>(executable_.c_str())};
        for (std::string& argument : arguments_) argv.push_back(argument.data());
        argv.push_back(nullptr);
        const int spawned =
            posix_spawn(&pid_, executable_.c_str(), &actions, &attributes, argv.data(), environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        toChild_ = toChild[1];
        fromChild_ = fromChild[0];
        if (spawned != 0) {
            pid_ = -1;
            return false;
        }
        readyLine_ = readLine(timeout);
        return readyLine_ == "ready" || readyLine_.rfind("ready ", 0) == 0;
    }

    // The line the service announced itself with.
    const std::string& readyLine() const { return readyLine_; }

    // Sends one command line and returns the reply line ("" on time-out).
    std::string command(const std::string& line,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const std::string text = line + "\n";
        if (toChild_ < 0 || write(toChild_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return "";
        return readLine(timeout);
    }

    // Sends a command the service does not answer (quit, die).
    void send(const std::string& line) {
        const std::string text = line + "\n";
        if (toChild_ >= 0 && write(toChild_, text.data(), text.size()) < 0) return;
    }

    // Waits for the process to end; its exit status, or -1 when it did not end in time.
    int waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (pid_ > 0) {
            int status = 0;
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                closePipes();
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return -1;
    }

    void signal(int number) {
        if (pid_ > 0) ::kill(pid_, number);
    }

    // Asks the service to quit, and kills it when it does not end in time.
    void stop() {
        if (pid_ <= 0) return;
        send("quit");
        if (waitForExit(std::chrono::seconds(10)) < 0) {
            ::kill(pid_, SIGKILL);
            waitForExit(std::chrono::seconds(10));
        }
        closePipes();
    }

    pid_t pid() const { return pid_; }

  private:
    std::string readLine(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const size_t end = buffered_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffered_.substr(0, end);
                buffered_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || fromChild_ < 0) return "";
            struct pollfd watched = {fromChild_, POLLIN, 0};
            if (poll(&watched, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[256];
            const ssize_t got = read(fromChild_, chunk, sizeof chunk);
            if (got <= 0) return "";
            buffered_.append(chunk, static_cast<size_t>(got));
        }
    }

    void closePipes() {
        if (toChild_ >= 0) ::close(toChild_);
        if (fromChild_ >= 0) ::close(fromChild_);
        toChild_ = fromChild_ = -1;
    }

    std::string executable_;
    std::vector<std::string> arguments_;
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string buffered_;
    std::string readyLine_;
};

// Removes what a test's name space left in the shared-memory folder and in the user's private
// folder (objects of a process that was killed stay behind as stale files).
inline void removeObjectsOfScope(const std::string& scope) {
    for (const std::string& folder : {std::string("/dev/shm"), kv::platform::localObjectFolder()}) {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error))
            if (entry.path().filename().string().rfind("vtx." + scope + ".", 0) == 0)
                std::filesystem::remove(entry.path(), error);
    }
}

}  // namespace standin
