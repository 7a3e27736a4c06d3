#pragma once

namespace kv::platform {

// Scheduling classes of a thread, from the most to the least favoured.
enum class ThreadPriority { Highest = 0, AboveNormal = 1, Normal = 2, BelowNormal = 3, Lowest = 4 };

// Moves the calling thread to the given class. Raising a thread above normal needs a privilege
// that ordinary processes lack; without it the thread keeps its priority and nothing is reported.
void setCurrentThreadPriority(ThreadPriority priority);

}  // namespace kv::platform
