#pragma once

#include <atomic>
#include <cstdint>

namespace standin {

// The bare baseline the channel's latency is measured against: two processes bouncing one
// shared futex word. The word holds one of these values.
enum PingPongState : uint32_t { kPingPongIdle = 0, kPingPongPing = 1, kPingPongPong = 2, kPingPongQuit = 3 };

// The answering side: turns every ping into a pong until the word says quit.
void answerPingPong(std::atomic<uint32_t>& word);

}  // namespace standin
