#pragma once

#include <string>

namespace kv::platform {

// The kernel-object stand-ins report failures the way the channel code expects of the
// system: a per-thread last-error code (an errno value) and a message text for it.
int lastError();
void setLastError(int code);

// The system's text for an error code, at most maxBytes - 1 characters.
std::string errorMessage(int code, size_t maxBytes = 256);

// The code a semaphore post reports when the count is already at its maximum.
constexpr int kErrorTooManyPosts = 298;  // outside errno's range, so it is never confused
// Refusals of the named objects that the system has no code for.
// A machine-wide object's file that another user could remove or replace (it belongs to another
// user, or its folder is not sticky).
constexpr int kErrorObjectNotTrusted = 299;
// The per-user folder below the shared-memory folder is not this user's alone.
constexpr int kErrorUserFolderTaken = 300;
// Another process kept a machine-wide object's creation lock past the time allowed.
constexpr int kErrorObjectKeptLocked = 301;
// A machine-wide object's file that another user could hold: a file of this user that others may
// open, or one with a second name (a hard link, which another user may make to a file of this
// user's they can open, such as a presence).
constexpr int kErrorObjectOpenToOthers = 302;

}  // namespace kv::platform
