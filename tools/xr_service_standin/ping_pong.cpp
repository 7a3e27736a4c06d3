/*
 * Bounces one shared futex word, pong for ping, sleeping on the value just read so that a change
 * before the wait is not missed.
 */
#include "ping_pong.h"

#include "platform/futex.h"

namespace standin {

void answerPingPong(std::atomic<uint32_t>& word) {
    for (;;) {
        const uint32_t state = word.load(std::memory_order_acquire);
        if (state == kPingPongQuit) return;
        if (state != kPingPongPing) {
            kv::platform::futexWait(word, state, -1);
            continue;
        }
        word.store(kPingPongPong, std::memory_order_release);
        kv::platform::futexWake(word, 1);
    }
}

}  // namespace standin
