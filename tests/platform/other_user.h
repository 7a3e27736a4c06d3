#pragma once

// Runs code as made-up users, for the checks of what another local user can do. Needs root (or
// the right to switch users); callers skip cleanly without it.

#include <grp.h>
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

}  // namespace otheruser
