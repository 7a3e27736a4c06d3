#pragma once

#include <mutex>

namespace kv::platform {

// A lock that the thread holding it may enter again.
using CriticalSection = std::recursive_mutex;

}  // namespace kv::platform
