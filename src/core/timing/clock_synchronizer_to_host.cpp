#include "VL/ClockSynchronizerToHost.h"

#include "core/math/nan.h"

#include <algorithm>
#include <cmath>

namespace VL {

// The members the application reads are public; the record is there for the library-wide
// convention and holds nothing yet.
struct ClockSynchronizerToHost::That {};

ClockSynchronizerToHost::ClockSynchronizerToHost() : offset(kv::unknownDouble()), that(new That) {}

ClockSynchronizerToHost::ClockSynchronizerToHost(That* record) : offset(kv::unknownDouble()), that(record) {}

ClockSynchronizerToHost::~ClockSynchronizerToHost() {
    delete that;
}

void ClockSynchronizerToHost::estimateClockOffset() {
    if (samples.empty()) return;
    // NaN offsets go last: a plain < is no ordering with NaN in the data, and sorting with it
    // may run past the ends of the array.
    std::sort(samples.begin(), samples.end(),
              [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
    offset.store(samples[samples.size() / 2]);
    offsetReady.store(true);
}

}  // namespace VL
