#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "session/ipc_round_trip.h"

namespace standin {

// How the stand-in answers requests; the failure modes script what tests need of a bad service.
enum class ReplyMode {
    Normal,             // the reply type each id expects
    Silent,             // consumes requests, never replies
    Late,               // replies after a delay
    BadType,            // reply type 16
    Oversize,           // a pose one byte larger than the id allows
    Status5,            // status message 5, no text, for every id
    DieHoldingMutexes,  // on the next request: reply, signal, then end holding both buffer mutexes
};

// The service end of the channel: creates the sixteen buffers and answers on one thread per
// service-control channel.
class Service {
  public:
    Service();
    ~Service();

    bool createBuffers();
    void startThreads();
    void stopThreads();
    void destroyBuffers();

    void setMode(ReplyMode mode, int delayMs = 0) {
        delayMs_.store(delayMs);
        mode_.store(mode);
    }
    long requestsServed() const { return served_.load(); }
    long repliesWritten() const { return replied_.load(); }

  private:
    void serve(int channel);
    // Builds the reply to a request: type and payload.
    void answer(uint32_t functionId, const std::vector<unsigned char>& arguments, uint32_t& type,
                std::vector<unsigned char>& payload) const;

    std::vector<std::unique_ptr<kv::BufferPair>> pairs_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<ReplyMode> mode_{ReplyMode::Normal};
    std::atomic<int> delayMs_{0};
    std::atomic<long> served_{0};
    std::atomic<long> replied_{0};
};

}  // namespace standin
