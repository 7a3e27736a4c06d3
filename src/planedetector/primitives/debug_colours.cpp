#include "planedetector/primitives/debug_colours.h"

#include <cmath>

namespace kv {

namespace {

std::uint8_t modulo256(std::int64_t k, std::int64_t factor) {
    // Unsigned arithmetic wraps where the signed product could overflow.
    return static_cast<std::uint8_t>(static_cast<std::uint64_t>(k) * static_cast<std::uint64_t>(factor));
}

}  // namespace

Colour3 numberColour(std::int64_t k) {
    return {modulo256(k, 3989), modulo256(k, 5939), modulo256(k, 7919)};
}

Colour3 colourRamp(float value, float low, float high) {
    constexpr int kEnd = 1530;
    int t = 0;
    const bool beyond = low < high ? value > high : (low > high && value < high);
    if (beyond) {
        t = kEnd;
    } else {
        const float scaled = (value - low) * static_cast<float>(kEnd) / (high - low);
        // The value at the ramp's far end can scale a rounding step past 1530 and must still end it;
        // negative and NaN values start it.
        constexpr float kIntLimit = 2147483648.0f;
        if (scaled > 0.0f && scaled < kIntLimit) t = static_cast<int>(scaled);
    }
    const std::uint8_t x = static_cast<std::uint8_t>(t % 256);
    switch (t / 256) {
        case 0:
            return {255, static_cast<std::uint8_t>(255 - x), static_cast<std::uint8_t>(255 - x)};
        case 1:
            return {255, x, 0};
        case 2:
            return {static_cast<std::uint8_t>(255 - x), 255, 0};
        case 3:
            return {0, 255, x};
        case 4:
            return {0, static_cast<std::uint8_t>(255 - x), 255};
        case 5:
            return {0, 0, static_cast<std::uint8_t>(255 - x)};
        default:
            return {0, 0, 0};
    }
}

}  // namespace kv
