/*
 * Turns the timestamps and exposure durations reported by cameras into an exposure start, a
 * duration, a readout time and one time that stands for the frame. Color frames are handled by
 * camera model, and model 0 further by sensor mode, image shape and cropping; depth frames are
 * handled by sensor kind. Times are in seconds and NaN means unknown. Fields a branch does not set
 * keep the defaults of ExposureTimes, which is all that unlisted models and kinds return.
 */
#include "sensor/camera/exposure_timing.h"

#include <cmath>

namespace kv {

namespace {

struct ReadoutTimes {
    double full;
    double reduced;
    double cropped;
};

// In each row reduced is three quarters of full, as in 0.75 * 0.01975 = 0.0148125. Unlisted modes
// share the default row.
ReadoutTimes readoutTimesOfSensorMode(std::int32_t mode) {
    switch (mode) {
        case 12:
        case 13:
            return {0.01975, 0.0148125, 0.00366};
        case 18:
            return {0.0196, 0.0147, 0.0037};
        case 19:
        case 20:
        case 23:
        case 24:
        case 25:
            return {0.01608, 0.01206, 0.00322};
        default:
            return {0.033, 0.02475, 0.00366};
    }
}

// Half the exposure after its start; 16 ms assumed when the exposure is unknown.
double centreOfExposure(double start, double duration) {
    return start + 0.5 * (std::isnan(duration) ? 0.016 : duration);
}

}  // namespace

ExposureTimes computeColorFrameExposureTimes(const CameraImageInfo& info) {
    ExposureTimes t;
    const double p = info.presentationTimestamp;
    const double e = info.exposureDuration;
    switch (static_cast<std::int8_t>(info.cameraModelCode)) {
        case 0:
            t.kind = 1;
            if (info.zeroExposure == 1) {
                t.timestamp = t.exposureStart = p;
                t.exposureDuration = 0.0;
                t.kind = 2;
            } else if (std::isnan(e) || info.sensorModeCode == -1) {
                // Without a duration or a sensor mode the middle of the exposure cannot be worked
                // out, so the presentation time serves as both start and frame time.
                t.timestamp = t.exposureStart = p;
                t.exposureDuration = e;
            } else {
                // The presentation time marks the end of the exposure; the frame
                // is reported at the middle of the exposure plus half the readout.
                const ReadoutTimes r = readoutTimesOfSensorMode(info.sensorModeCode);
                // Casting before dividing keeps the fraction. 1440 x 1080 gives 1.333 and takes
                // the 4:3 branch, while 1920 x 1080 gives 1.778 and takes the other.
                const float ratio =
                    static_cast<float>(info.sensorWidth) / static_cast<float>(info.sensorHeight);
                double readout;
                if (std::fabs(ratio - 4.0f / 3.0f) <= 0.01f)
                    readout = info.croppedReadout ? r.cropped / 0.75 : r.full;
                else
                    readout = info.croppedReadout ? r.cropped : r.reduced;
                t.readoutDuration = readout;
                t.exposureStart = p - e;
                t.exposureDuration = e;
                // The middle of the exposure is p - e / 2, and half the readout is added. With e =
                // 0.010 and a readout of 0.020, the exposure starts at p - 0.010 and the timestamp
                // is p + 0.005.
                t.timestamp = p + (readout - e) * 0.5;
            }
            break;
        case 1:
        case 2:
        case 6:
        case 8:
            t.exposureStart = p;
            t.exposureDuration = e;
            t.timestamp = centreOfExposure(p, e);
            t.kind = 2;
            break;
        case 3:
            t.exposureStart = p;
            t.exposureDuration = e;
            // No duration is assumed for this model, so an unknown exposure makes the timestamp
            // NaN.
            t.timestamp = p + 0.5 * e;
            t.kind = 2;
            break;
        case 4:
        case 5:
            t.timestamp = p;
            t.exposureDuration = e;
            t.kind = 2;
            break;
        case 7:
            t.timestamp = p;
            t.exposureDuration = e;
            t.kind = 1;
            break;
        default:
            break;
    }
    return t;
}

ExposureTimes computeDepthFrameTimes(const SensorDepthFrameMetadata& metadata) {
    ExposureTimes t;
    const double ts = metadata.timestamp;
    const double d = metadata.exposureDuration;
    switch (metadata.sensorKind) {
        case 0:
        case 2:
        case 3:
        case 4:
            // An unknown duration is taken as 33 ms. As NaN != 0.0 is true, the branch below then
            // counts the start back from ts.
            t.exposureDuration = std::isnan(d) ? 0.033 : d;
            t.timestamp = ts;
            if (d != 0.0) {
                t.exposureStart = ts - t.exposureDuration;
                t.kind = 1;
            } else {
                t.exposureStart = ts;
                t.kind = 2;
            }
            break;
        case 1:
            t.exposureStart = ts;
            // The duration stays NaN when unknown, although the timestamp is worked out with the
            // assumed 16 ms.
            t.exposureDuration = d;
            t.timestamp = centreOfExposure(ts, d);
            t.kind = 2;
            break;
        default:
            break;
    }
    return t;
}

bool usesSeparateChromaPlane(const CameraImageInfo& info) {
    const std::uint8_t m = info.cameraModelCode;
    return m == 2 || m == 7 || m == 8;
}

}  // namespace kv
