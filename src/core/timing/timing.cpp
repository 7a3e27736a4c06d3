#include "core/timing/timing.h"

#include "platform/monotonic_clock.h"

#include <cmath>
#include <ctime>
#include <vector>

namespace kv {

int64_t counterToMicroseconds(int64_t counter, int64_t frequency) {
    const int64_t nanoseconds =
        (counter / frequency) * 1000000000 + ((counter % frequency) * 1000000000) / frequency;
    return nanoseconds / 1000;
}

namespace {

int64_t nowMicroseconds() {
    return counterToMicroseconds(platform::monotonicClockTicks(), platform::monotonicClockTicksPerSecond());
}

}  // namespace

double monotonicTimeMilliseconds() {
    return static_cast<double>(nowMicroseconds()) * 0.001;
}

}  // namespace kv

namespace VL {

double getTimestampNow() {
    return static_cast<double>(kv::nowMicroseconds()) * 0.001 * 0.001;
}

std::string formattedStringFromLocaltime(const std::string& format) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // strftime reports 0 both for output that does not fit and for an empty result, so the
    // buffer grows a few times before an empty text is taken as the answer.
    for (size_t size = 256; size <= 65536; size *= 4) {
        std::vector<char> buffer(size);
        const size_t length = std::strftime(buffer.data(), buffer.size(), format.c_str(), &local);
        if (length > 0) return std::string(buffer.data(), length);
    }
    return std::string();
}

bool floatEquals(float a, float b) {
    return std::fabs(a - b) <= 1.1920929e-7f;
}

}  // namespace VL
