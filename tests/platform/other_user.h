#pragma once

// Runs code as made-up users, for the checks of what another local user can do. Needs root (or
// the right to switch users); callers skip cleanly without it.

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace otheruser {

// The exit status of body run in a child process as another user (and group), or
// kCannotSwitchUsers when this process may not switch users.
constexpr int kCannotSwitchUsers = 77;

// Becomes the user in this (child) process; false when not allowed.
inline bool become(uid_t user) {
    return setgroups(0, nullptr) == 0 && setresgid(user, user, user) == 0 && setresuid(user, user, user) == 0;
}

inline int asUser(uid_t user, const std::function<int()>& body) {
    pid_t child = fork();
    if (child == 0) {
        if (!become(user)) _exit(kCannotSwitchUsers);
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether this process can run code as another user.
inline bool canSwitchUsers() {
    return geteuid() == 0 && asUser(1000000, [] { return 0; }) == 0;
}

// Users made up for the test, one pair per test process so that parallel runs never share their
// folders; nothing needs them to exist in the user database.
inline const uid_t kIntruder = 1000000 + 2 * static_cast<uid_t>(getpid());
inline const uid_t kVictim = kIntruder + 1;

// A child process that runs setup as the given user, then reports its outcome (0 for success)
// and stays until told to end: a holder of objects while the test goes on.
class Holder {
  public:
    Holder(uid_t user, const std::function<int()>& setup) {
        if (pipe(ready_) != 0 || pipe(done_) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            char byte = become(user) ? static_cast<char>(setup()) : 1;
            if (write(ready_[1], &byte, 1) != 1 || read(done_[0], &byte, 1) != 1) _exit(1);
            _exit(0);
        }
        char byte = 1;
        if (read(ready_[0], &byte, 1) == 1) outcome_ = byte;
    }
    ~Holder() { end(); }
    int outcome() const { return outcome_; }
    void end() {
        if (pid_ <= 0) return;
        char byte = 0;
        if (write(done_[1], &byte, 1) != 1) kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        for (int descriptor : {ready_[0], ready_[1], done_[0], done_[1]}) ::close(descriptor);
    }

  private:
    pid_t pid_ = -1;
    int ready_[2] = {-1, -1};
    int done_[2] = {-1, -1};
    int outcome_ = -1;
};

}  // namespace otheruser
