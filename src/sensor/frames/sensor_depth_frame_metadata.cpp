/*
 * Fills depth metadata from a raw sensor header and derives the coefficients that turn shift
 * values into depth. The two functions are independent and share no state; each writes only to the
 * object it is given.
 */
#include "sensor/frames/sensor_depth_frame_metadata.h"

#include <cstring>

namespace kv {

void exportDepthSensorHeader(SensorDepthFrameMetadata& metadata, const std::uint8_t* header) {
    // Reads 216 bytes, so the header must hold at least that many. It has to come first: the
    // assignments below copy from the fields it fills.
    std::memcpy(static_cast<void*>(&metadata), header, kDepthSensorHeaderSize);
    metadata.depthIntrinsics = metadata.sensorIntrinsics;
    metadata.timestamp = metadata.sensorTimestamp;
    metadata.exposureDuration = metadata.sensorExposureDuration;
    metadata.extrinsicsEntries[0].registered = metadata.registered;
    metadata.extrinsicsEntries[0].setValues(metadata.registrationExtrinsics);
}

void computeShiftToDepthCoefficients(ShiftToDepthCoefficients& out, const float depthParameters[3],
                                     std::int32_t pixelSizeFactor, double depthOffset) {
    const float p = depthParameters[0];
    const float q = depthParameters[1];
    const float s = depthParameters[2];
    const std::int32_t n = pixelSizeFactor;
    const float e = static_cast<float>(n) * s;
    out.emitterDistance = p;
    out.referenceDistance = q;
    out.referencePixelSize = s;
    out.pixelSizeFactor = n;
    // An unset (-1) or zero factor has no model: the depth is unknown rather than a division
    // by zero.
    if (n <= 0 || e == 0.0f) {
        out.a = out.b = out.c = unknownDouble();
        out.d = unknownFloat();
        return;
    }
    // For p = 5, q = 100, s = 0.125 and n = 8, e is 1, so a = -20000, b = -100 - 20 - 1.5 = -121.5
    // and d = 20000. With c = 0, a shift of 21.5 gives -20000 / -100 = 200.
    const double pq40 = 40.0 * static_cast<double>(p) * static_cast<double>(q);
    const double ed = static_cast<double>(e);
    out.a = -pq40 / ed;
    out.b = -800.0 / static_cast<double>(n) - 4.0 * static_cast<double>(p) / ed - 1.5;
    out.c = depthOffset;
    out.d = static_cast<float>(pq40 / ed);
}

}  // namespace kv
