/*
 * Hands the job on by move, sparing a copy of its captures.
 */
#include "recording/enqueue_on_shared_queue.h"

#include <utility>

namespace kv {

void enqueueOnSharedQueue(cxx_dispatch_queue_t queue, std::function<void()> job) {
    cxx_dispatch_async(queue, 0, std::move(job));
}

}  // namespace kv
