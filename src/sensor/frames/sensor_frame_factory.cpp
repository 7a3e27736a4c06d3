/*
 * Creates an empty frame for a sensor kind and checks whether a record is long enough for the
 * image size it claims; the shift frame's reader makes that check before it decodes.
 */
#include "sensor/frames/sensor_frame.h"

#include "sensor/codecs/shift11_codec.h"
#include "sensor/frames/depth_sensor_frame.h"
#include "sensor/frames/disparity_sensor_frame.h"
#include "sensor/frames/shift_sensor_frame.h"

namespace kv {

std::unique_ptr<SensorFrame> makeSensorFrame(std::uint8_t sensorKind) {
    switch (sensorKind) {
        case 0:
        case 2:
            return std::make_unique<DepthSensorFrame>();
        case 1:
            return std::make_unique<DisparitySensorFrame>();
        case 4:
            return std::make_unique<ShiftSensorFrame>();
        default:
            return nullptr;
    }
}

bool plausibleSampleCount(std::int32_t width, std::int32_t height, std::uint64_t bytes) {
    if (width < 0 || height < 0) return false;
    // Both sizes are non-negative here, so their 64-bit product cannot overflow.
    return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) <=
           maxSamplesInCodedBytes(bytes);
}

}  // namespace kv
