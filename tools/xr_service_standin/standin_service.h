#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// A fault scripted for one function id or for the n-th request.
struct Fault {
    enum Kind {
        FixedType,       // the usual payload under another reply type (value)
        FixedSize,       // the usual payload announced with another size (value)
        LongStatusText,  // a status message whose text runs past its payload
        Status5,
        NoReply,
        Late,  // reply value milliseconds late
        TwoReplies,
        DieHoldingMutex,  // reply, then end owning the channel's output mutex
    };
    Kind kind;
    uint64_t value = 0;
};

// One request as the service read it.
struct JournalEntry {
    int channel;
    uint32_t id;
    std::vector<unsigned char> arguments;
};

// The service end of the channel: creates the sixteen buffers and answers on one thread per
// service-control channel.
class Service {
  public:
    Service();
    ~Service();

    // Buffers named in skipped are left uncreated.
    bool createBuffers(const std::vector<std::string>& skipped = {});
    void startThreads();
    void stopThreads();
    void destroyBuffers();

    void setMode(ReplyMode mode, int delayMs = 0) {
        delayMs_.store(delayMs);
        mode_.store(mode);
    }
    void setDemo(bool demo) { demo_.store(demo); }
    // For every request of the id; the last one set wins.
    void scriptForId(uint32_t id, Fault fault);
    // For the n-th request from now on (1 is the next one), once.
    void scriptForNthRequest(long n, Fault fault);
    void clearScript();
    // Reply type the stand-in gives the stereo pair (any type but 0 is read as its container).
    void setStereoPairType(uint32_t type) { stereoPairType_.store(type); }
    // Keeps serving the stereo pair rendered last instead of rendering one per camera frame, so
    // that what a benchmark times is the channel, not the rendering.
    void freezeStereoPair(bool frozen) { stereoFrozen_.store(frozen); }

    long requestsServed() const { return served_.load(); }
    long repliesWritten() const { return replied_.load(); }
    std::vector<JournalEntry> journal();
    void clearJournal();

  private:
    struct Answer {
        uint32_t type = 0;
        std::vector<unsigned char> payload;
        // The size the header announces: the payload's own size unless a reply carries bytes
        // past what it announces (the stereo pair).
        std::optional<uint64_t> announced;
    };

    void serve(int channel);
    Answer answer(int channel, uint32_t functionId, const std::vector<unsigned char>& arguments);
    std::optional<Fault> faultFor(uint32_t functionId, long requestNumber);
    bool writeReply(kv::BufferPair& pair, const Answer& answer, bool dieAfterwards);

    std::vector<std::unique_ptr<kv::BufferPair>> pairs_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<ReplyMode> mode_{ReplyMode::Normal};
    std::atomic<int> delayMs_{0};
    std::atomic<bool> demo_{false};
    std::atomic<uint32_t> stereoPairType_{6};
    std::atomic<bool> stereoFrozen_{false};
    std::atomic<long> served_{0};
    std::atomic<long> replied_{0};

    std::mutex stateMutex_;  // guards what follows
    std::map<uint32_t, Fault> faultsById_;
    std::map<long, Fault> faultsByRequest_;
    std::vector<JournalEntry> journal_;
    bool tracking_ = false;
    std::map<uint32_t, std::vector<float>> properties_;
    uint32_t metricsRequests_ = 0;
    // The stereo pair is rendered once per camera frame asked for (the latest one, 30 a second,
    // or the one taken at the time a request names) and served from here.
    std::mutex stereoMutex_;
    long stereoFrame_ = -1;
    std::vector<unsigned char> stereoPair_;
    uint64_t stereoReported_ = 0;
};

}  // namespace standin
