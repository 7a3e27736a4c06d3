#pragma once

#include <zmq.hpp>

#include <chrono>
#include <cstddef>
#include <ctime>

namespace kv {

// The time of the inference client's heartbeats: the deadlines' clock, the socket's polls and the
// wait before reconnecting. The client runs on the system clock; tests give it a clock they move
// themselves, so the liveness count is checked at exact instants however busy the machine is.
class InferenceTiming {
  public:
    virtual ~InferenceTiming() = default;
    // Whole seconds of the system clock.
    virtual std::time_t now();
    // As zmq::poll; throws zmq::error_t as it does.
    virtual int poll(zmq::pollitem_t* items, std::size_t count, std::chrono::milliseconds timeout);
    virtual void sleepFor(std::chrono::seconds duration);
};

// The system clock's timing, shared by every client not given another.
InferenceTiming& systemInferenceTiming();

}  // namespace kv
