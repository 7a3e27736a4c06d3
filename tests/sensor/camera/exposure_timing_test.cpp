/*
 * Checks the timing derived for colour and depth frames from a timestamp, an exposure duration and
 * a camera model or sensor kind. Each table row is copied into an input record, passed to the
 * compute function and compared field by field, with NaN meaning unknown for inputs and results
 * alike. Further tests cover the end of exposure and the camera models for which
 * usesSeparateChromaPlane holds.
 */
#include "sensor/camera/exposure_timing.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/math/nan.h"

namespace {

using kv::CameraImageInfo;
using kv::ExposureTimes;

const double kNan = kv::unknownDouble();

// The members up to zeroExposure are inputs and the rest are expected results. Rows fill them by
// position, so a reordered member changes the meaning of the whole table.
struct ColorCase {
    const char* name;
    int model;
    double presentation, exposure;
    int sensorMode, sensorWidth, sensorHeight;
    std::uint8_t cropped, zeroExposure;
    int kind;
    double timestamp, start, duration, readout;
};

// NaN never compares equal, so an expected NaN needs its own branch. The case name goes into the
// message because every row fails at the same source line.
void expectSame(double actual, double expected, const char* what, const char* name) {
    if (std::isnan(expected))
        EXPECT_TRUE(std::isnan(actual)) << name << ": " << what << " = " << actual;
    else
        EXPECT_NEAR(actual, expected, 1e-12) << name << ": " << what;
}

TEST(ExposureTiming, ColorFrameCases) {
    // Models 1, 3 and 8 take the presentation time as the exposure start and report the middle, as
    // in 10.0 + 0.02 / 2 = 10.01. With unknown exposure, model 1 adds 0.008 but model 3 reports
    // NaN. Model 0 takes it as the exposure end: the start is 5.0 - 0.01 = 4.99, and a readout of
    // 0.0196 gives 5.0 + (0.0196 - 0.01) / 2 = 5.0048. A zeroExposure byte of 1 forces the
    // duration to 0, whereas 255 does not.
    const ColorCase cases[] = {
        {"model 1, unknown exposure", 1, 10.0, kNan, -1, -1, -1, 0, 0, 2, 10.008, 10.0, kNan, kNan},
        {"model 1", 1, 10.0, 0.02, -1, -1, -1, 0, 0, 2, 10.01, 10.0, 0.02, kNan},
        {"model 8", 8, 10.0, 0.02, -1, -1, -1, 0, 0, 2, 10.01, 10.0, 0.02, kNan},
        {"model 3, unknown exposure", 3, 10.0, kNan, -1, -1, -1, 0, 0, 2, kNan, 10.0, kNan, kNan},
        {"model 3", 3, 10.0, 0.03, -1, -1, -1, 0, 0, 2, 10.015, 10.0, 0.03, kNan},
        {"model 4", 4, 10.0, 0.03, -1, -1, -1, 0, 0, 2, 10.0, kNan, 0.03, kNan},
        {"model 7", 7, 10.0, 0.03, -1, -1, -1, 0, 0, 1, 10.0, kNan, 0.03, kNan},
        {"model 0, 4:3, mode 18", 0, 5.0, 0.01, 18, 1600, 1200, 0, 0, 1, 5.0048, 4.99, 0.01, 0.0196},
        {"model 0, 4:3, mode 18, cropped", 0, 5.0, 0.01, 18, 1600, 1200, 1, 0, 1,
         5.0 + (0.0037 / 0.75 - 0.01) * 0.5, 4.99, 0.01, 0.0037 / 0.75},
        {"model 0, 16:9, mode 12", 0, 5.0, 0.01, 12, 1920, 1080, 0, 0, 1, 5.0 + (0.0148125 - 0.01) * 0.5,
         4.99, 0.01, 0.0148125},
        {"model 0, 16:9, mode 24, cropped", 0, 5.0, 0.01, 24, 1920, 1080, 1, 0, 1,
         5.0 + (0.00322 - 0.01) * 0.5, 4.99, 0.01, 0.00322},
        {"model 0, other mode", 0, 5.0, 0.01, 3, 1600, 1200, 0, 0, 1, 5.0 + (0.033 - 0.01) * 0.5, 4.99, 0.01,
         0.033},
        {"model 0, zero sensor height", 0, 5.0, 0.01, 3, 1600, 0, 0, 0, 1, 5.0 + (0.02475 - 0.01) * 0.5, 4.99,
         0.01, 0.02475},
        {"model 0, unknown sensor mode", 0, 5.0, 0.01, -1, 1600, 1200, 0, 0, 1, 5.0, 5.0, 0.01, kNan},
        {"model 0, unknown exposure", 0, 5.0, kNan, 18, 1600, 1200, 0, 0, 1, 5.0, 5.0, kNan, kNan},
        {"model 0, zero exposure", 0, 5.0, 0.01, 18, 1600, 1200, 0, 1, 2, 5.0, 5.0, 0.0, kNan},
        {"model 0, zero-exposure flag 255", 0, 5.0, 0.01, 18, 1600, 1200, 0, 255, 1, 5.0048, 4.99, 0.01,
         0.0196},
        {"model 255", 255, 5.0, 0.01, 18, 1600, 1200, 0, 0, 0, kNan, kNan, kNan, kNan},
        {"model 9", 9, 5.0, 0.01, 18, 1600, 1200, 0, 0, 0, kNan, kNan, kNan, kNan},
    };
    for (const ColorCase& c : cases) {
        CameraImageInfo info;
        info.cameraModelCode = static_cast<std::uint8_t>(c.model);
        info.presentationTimestamp = c.presentation;
        info.exposureDuration = c.exposure;
        info.sensorModeCode = c.sensorMode;
        info.sensorWidth = c.sensorWidth;
        info.sensorHeight = c.sensorHeight;
        info.croppedReadout = c.cropped;
        info.zeroExposure = c.zeroExposure;
        const ExposureTimes t = kv::computeColorFrameExposureTimes(info);
        EXPECT_EQ(t.kind, c.kind) << c.name;
        expectSame(t.timestamp, c.timestamp, "timestamp", c.name);
        expectSame(t.exposureStart, c.start, "exposure start", c.name);
        expectSame(t.exposureDuration, c.duration, "exposure duration", c.name);
        expectSame(t.readoutDuration, c.readout, "readout", c.name);
    }
}

TEST(ExposureTiming, EndOfExposure) {
    CameraImageInfo info;
    info.cameraModelCode = 1;
    info.presentationTimestamp = 10.0;
    info.exposureDuration = 0.02;
    EXPECT_NEAR(kv::computeColorFrameExposureTimes(info).endOfExposure(), 10.02, 1e-12);
    // The record is reused, so the timestamp 10.0 and exposure 0.02 still apply. Model 4 has no
    // known start, and the NaN carries through to the end.
    info.cameraModelCode = 4;
    EXPECT_TRUE(std::isnan(kv::computeColorFrameExposureTimes(info).endOfExposure()));
    // Camera model 0: the presentation time is the end of the exposure.
    info.cameraModelCode = 0;
    info.sensorModeCode = 18;
    info.sensorWidth = 1600;
    info.sensorHeight = 1200;
    info.zeroExposure = 0;
    EXPECT_NEAR(kv::computeColorFrameExposureTimes(info).endOfExposure(), 10.0, 1e-12);
}

struct DepthCase {
    const char* name;
    int sensorKind;
    double timestamp, exposure;
    int kind;
    double reported, start, duration;
};

TEST(ExposureTiming, DepthFrameCases) {
    // Kinds 0, 2 and 4 treat the timestamp as the exposure end, so 0.01 of exposure starts at
    // 2.99; an unknown exposure on kind 0 is replaced by 0.033. Kind 1 treats it as the start and
    // reports the middle, 3.005, or adds 0.008 when the exposure is unknown.
    const DepthCase cases[] = {
        {"depth sensor, no exposure", 0, 3.0, 0.0, 2, 3.0, 3.0, 0.0},
        {"depth sensor, unknown exposure", 0, 3.0, kNan, 1, 3.0, 3.0 - 0.033, 0.033},
        {"depth sensor", 2, 3.0, 0.01, 1, 3.0, 2.99, 0.01},
        {"shift sensor", 4, 3.0, 0.01, 1, 3.0, 2.99, 0.01},
        {"disparity sensor", 1, 3.0, 0.01, 2, 3.005, 3.0, 0.01},
        {"disparity sensor, unknown exposure", 1, 3.0, kNan, 2, 3.008, 3.0, kNan},
        {"unknown sensor", 255, 3.0, 0.01, 0, kNan, kNan, kNan},
        {"sensor kind 5", 5, 3.0, 0.01, 0, kNan, kNan, kNan},
    };
    for (const DepthCase& c : cases) {
        kv::SensorDepthFrameMetadata m;
        m.sensorKind = static_cast<std::uint8_t>(c.sensorKind);
        m.timestamp = c.timestamp;
        m.exposureDuration = c.exposure;
        const ExposureTimes t = kv::computeDepthFrameTimes(m);
        EXPECT_EQ(t.kind, c.kind) << c.name;
        expectSame(t.timestamp, c.reported, "timestamp", c.name);
        expectSame(t.exposureStart, c.start, "exposure start", c.name);
        expectSame(t.exposureDuration, c.duration, "exposure duration", c.name);
    }
}

TEST(ExposureTiming, SeparateChromaPlaneCameras) {
    CameraImageInfo info;
    // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would not
    // end.
    for (int code = 0; code < 256; ++code) {
        info.cameraModelCode = static_cast<std::uint8_t>(code);
        EXPECT_EQ(kv::usesSeparateChromaPlane(info), code == 2 || code == 7 || code == 8) << code;
    }
}

}  // namespace
