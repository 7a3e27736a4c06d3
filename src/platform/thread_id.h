#pragma once

#include <cstdint>

namespace kv::platform {

// The system's id of the calling thread, as diagnostics print it.
std::int64_t currentThreadId() noexcept;

}  // namespace kv::platform
