/*
 * Answers with the system's thread count unless an override is stored in one process-wide atomic.
 */
#include "platform/hardware_concurrency.h"

#include <atomic>
#include <thread>

namespace kv::platform {

namespace {
// Negative means no override; zero is a real override and is reported as 0.
std::atomic<int> overrideCount{-1};
}

unsigned hardwareConcurrency() noexcept {
    const int forced = overrideCount.load(std::memory_order_relaxed);
    if (forced >= 0) return static_cast<unsigned>(forced);
    return std::thread::hardware_concurrency();
}

void setHardwareConcurrencyOverride(int count) noexcept {
    overrideCount.store(count < 0 ? -1 : count, std::memory_order_relaxed);
}

}  // namespace kv::platform
