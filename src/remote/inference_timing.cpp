#include "remote/inference_timing.h"

#include <thread>

namespace kv {

std::time_t InferenceTiming::now() {
    return std::time(nullptr);
}

int InferenceTiming::poll(zmq::pollitem_t* items, std::size_t count, std::chrono::milliseconds timeout) {
    return zmq::poll(items, count, timeout);
}

void InferenceTiming::sleepFor(std::chrono::seconds duration) {
    std::this_thread::sleep_for(duration);
}

InferenceTiming& systemInferenceTiming() {
    // Never destroyed: a client in a static may still call past static destruction.
    static InferenceTiming* const timing = new InferenceTiming;
    return *timing;
}

}  // namespace kv
