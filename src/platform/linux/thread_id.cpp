/*
 * Returns the kernel's thread id from gettid(), widened to 64 bits.
 */
#include "platform/thread_id.h"

#include <unistd.h>

namespace kv::platform {

std::int64_t currentThreadId() noexcept {
    return static_cast<std::int64_t>(gettid());
}

}  // namespace kv::platform
