#pragma once

// Starts the stand-in inference server as a real second process and stops it; every wait is
// bounded.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace standin {

class InferenceServer {
  public:
    explicit InferenceServer(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}
    ~InferenceServer() { stop(); }
    InferenceServer(const InferenceServer&) = delete;
    InferenceServer& operator=(const InferenceServer&) = delete;

    // Starts the server and waits for its "ready <endpoint>" line.
    bool start(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        ::signal(SIGPIPE, SIG_IGN);
        int toChild[2], fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) < 0 || pipe2(fromChild, O_CLOEXEC) < 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
        const std::string executable = std::string(VANTORIX_TOOLS_DIR) + "/inference_server_standin";
        std::vector<char*> argv{const_cast<char*>(executable.c_str())};
        for (std::string& a : arguments_) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int spawned = posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        toChild_ = toChild[1];
        fromChild_ = fromChild[0];
        if (spawned != 0) {
            pid_ = -1;
            return false;
        }
        const std::string line = readLine(timeout);
        if (line.rfind("ready ", 0) != 0) return false;
        endpoint_ = line.substr(6);
        return true;
    }

    const std::string& endpoint() const { return endpoint_; }

    // Ends the server at once, as a crash would.
    void kill() {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
        reap();
    }

    void stop() {
        if (pid_ > 0) {
            if (toChild_ >= 0 && write(toChild_, "quit\n", 5) < 0) ::kill(pid_, SIGTERM);
            for (int i = 0; i < 200 && pid_ > 0; ++i) {
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
                if (pid_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
        }
        kill();
        if (toChild_ >= 0) ::close(toChild_);
        if (fromChild_ >= 0) ::close(fromChild_);
        toChild_ = fromChild_ = -1;
    }

  private:
    void reap() {
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    std::string readLine(std::chrono::milliseconds timeout) {
        std::string line;
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            pollfd fd{fromChild_, POLLIN, 0};
            if (poll(&fd, 1, 50) <= 0) continue;
            char c;
            if (read(fromChild_, &c, 1) != 1) break;
            if (c == '\n') return line;
            line += c;
        }
        return "";
    }

    std::vector<std::string> arguments_;
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string endpoint_;
};

}  // namespace standin
