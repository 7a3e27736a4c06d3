#include "planedetector/primitives/frame_time.h"

#include <cmath>

#include "sensor/camera/exposure_timing.h"

namespace kv {

std::optional<std::int64_t> frameTimeMs(const GrayCameraImage& image) {
    const double milliseconds = computeColorFrameExposureTimes(image.info).timestamp * 1000.0;
    // 2^63 is exact in double; anything at or beyond it cannot be converted.
    constexpr double kLimit = 9223372036854775808.0;
    if (!(milliseconds > -kLimit && milliseconds < kLimit)) return std::nullopt;
    return static_cast<std::int64_t>(milliseconds);
}

}  // namespace kv
