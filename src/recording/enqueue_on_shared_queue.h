#pragma once

#include <functional>

#include "core/dispatch/dispatch_queue.h"

namespace kv {

// Posts a job asynchronously with tag 0 on a queue held by shared ownership; the queue reference
// and the job are consumed.
void enqueueOnSharedQueue(cxx_dispatch_queue_t queue, std::function<void()> job);

}  // namespace kv
