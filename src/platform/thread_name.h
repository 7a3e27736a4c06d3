#pragma once

#include "platform/thread_id.h"

#include <cstdint>
#include <string>

namespace kv::platform {

// The kernel keeps at most this many bytes of a thread's name.
constexpr std::size_t kThreadNameMaxBytes = 15;

// Names the calling thread: the kernel receives the first kThreadNameMaxBytes bytes, the full
// name stays in a process-wide registry until the thread ends.
void setCurrentThreadName(const std::string& name);

// The full name given to a thread of this process (by its currentThreadId()), empty when none
// was.
std::string threadName(std::int64_t threadId);

}  // namespace kv::platform
