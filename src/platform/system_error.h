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

}  // namespace kv::platform
