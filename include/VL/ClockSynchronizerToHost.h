#pragma once

#include "VL/Export.h"

#include <atomic>
#include <vector>

namespace VL {

// Collects offsets between a device clock and the host clock and settles on their median.
class VL_EXPORT ClockSynchronizerToHost {
  public:
    struct That;

    // Offsets in seconds; the caller keeps other threads away while estimateClockOffset sorts them.
    std::vector<double> samples;
    // Set once `offset` holds an estimate; a reader that sees it set also sees the offset.
    std::atomic<bool> offsetReady{false};
    std::atomic<double> offset;

    ClockSynchronizerToHost();
    explicit ClockSynchronizerToHost(That* that);  // adopts the record
    ~ClockSynchronizerToHost();
    ClockSynchronizerToHost(const ClockSynchronizerToHost&) = delete;
    ClockSynchronizerToHost& operator=(const ClockSynchronizerToHost&) = delete;

    // Sorts the samples and publishes the upper median; without samples nothing changes.
    void estimateClockOffset();

  private:
    That* that;
};

}  // namespace VL
