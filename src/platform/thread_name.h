#pragma once

#include <string>
#include <sys/types.h>

namespace kv::platform {

// The kernel keeps at most this many bytes of a thread's name.
constexpr std::size_t kThreadNameMaxBytes = 15;

// Names the calling thread: the kernel receives the first kThreadNameMaxBytes bytes, the full
// name stays in a process-wide registry until the thread ends.
void setCurrentThreadName(const std::string& name);

// The full name given to a thread of this process (by kernel thread id), empty when none was.
std::string threadName(pid_t threadId);

// The kernel id of the calling thread.
pid_t currentThreadId() noexcept;

}  // namespace kv::platform
