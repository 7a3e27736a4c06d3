/*
 * Pins the default values of the capture session structs, the copying of a sample and the
 * behaviour of delegate callbacks that are not overridden. No session is started: the delegate is
 * called directly with a null session pointer. Code that relies on an untouched settings object
 * depends on these numbers, so changing a default means changing the tables here too.
 */
#include "VL/CaptureSession.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "sensor/frames/color_frame_that.h"

namespace {

TEST(CaptureSessionValues, Defaults) {
    const VL::CaptureSessionSettings settings;
    EXPECT_EQ(settings.sourceKind, -1);
    EXPECT_TRUE(settings.synchronizeSensors);
    // The three delivery options are joined, so a failure says that one of them is on but not
    // which.
    EXPECT_FALSE(settings.deliverEarlySamples || settings.deliverPartialSamples || settings.dropLateSamples);
    EXPECT_EQ(settings.sessionFlags, 0u);
    EXPECT_EQ(settings.synchronizationMode, 1);
    EXPECT_EQ(settings.userData, 0u);

    const VL::CaptureSessionSettings::VeltraCoreSettings& core = settings.veltraCore;
    // The fields are gathered by type and compared by position. Keep both tables in the same
    // order: a failure prints only the index, so 9 means connectionTimeoutMs, expected to be
    // 15000.
    const int ints[] = {core.colorCameraIndex,    core.colorStreamMode,    core.colorResolution,
                        core.depthStreamMode,     core.infraredStreamMode, core.trackingStreamMode,
                        core.whiteBalanceMode,    core.focusMode,          core.powerLineFrequency,
                        core.connectionTimeoutMs, core.frameQueueLength,   core.inertialRateMode};
    const int expectedInts[] = {0, 1, 7, 0, 0, 2, 2, 2, 0, 15000, 3, 0};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(ints[i], expectedInts[i]) << i;
    const bool flags[] = {core.enableColorCamera,     core.enableDepthCamera,  core.enableInfraredCamera,
                          core.enableTrackingCameras, core.enableAutoExposure, core.enableManualExposure,
                          core.enableAccelerometer,   core.enableGyroscope,    core.enableTimestampSync};
    const bool expectedFlags[] = {true, false, false, false, true, false, true, true, true};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(flags[i], expectedFlags[i]) << i;
    // Exact comparison works because the expected values are float literals too; 0.0146 as a
    // double would differ from the stored float.
    const float floats[] = {core.colorFrameRate,   core.depthFrameRate, core.infraredFrameRate,
                            core.exposureDuration, core.analogGain,     core.readoutDuration};
    const float expectedFloats[] = {30.0f, 30.0f, 30.0f, 0.016f, 2.0f, 0.0146f};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(floats[i], expectedFloats[i]) << i;
    EXPECT_EQ(core.colorDeviceHandle, 0u);
    EXPECT_EQ(core.depthDeviceHandle, 0u);
    EXPECT_EQ(core.deviceSerialFilter, -1);

    const VL::CaptureSessionSettings::KVCPlaybackSettings& playback = settings.kvcPlayback;
    EXPECT_EQ(playback.recordingPath, nullptr);
    EXPECT_FALSE(playback.loopPlayback);
    EXPECT_TRUE(playback.realTimePlayback);
    EXPECT_EQ(playback.playbackQueueLength, 2);
    EXPECT_EQ(playback.playbackFrameRate, 30.0f);

    VL::CaptureSessionSensorInfo info;
    EXPECT_STREQ(info.name, "unknown");
    for (float v : info.calibration) EXPECT_TRUE(std::isnan(v));
    EXPECT_EQ(info.cameraModelCode, 0);
    EXPECT_EQ(info.sensorModeCode, 255);
    VL::CaptureSessionSensorInfo other;
    // The default text "unknown" already takes eight bytes with its terminator, so "depth" with
    // six fits.
    std::strcpy(other.name, "depth");
    // The text must arrive through plain assignment of the whole struct.
    info = other;
    EXPECT_STREQ(info.name, "depth");
}

TEST(CaptureSessionValues, SampleAssignmentSharesFrameData) {
    VL::CaptureSessionSample a;
    a.sampleKind = 3;
    a.sampleIndex = 42;
    a.accelerometerEvent.setAccelEvent(1, 2, 3, 4, "azu", 5);
    // Constructed first and assigned afterwards, so the assignment operator runs and not the copy
    // constructor.
    VL::CaptureSessionSample b;
    b = a;
    EXPECT_EQ(b.sampleKind, 3);
    EXPECT_EQ(b.sampleIndex, 42u);
    // The second argument given to setAccelEvent comes back as y, which shows that the event's
    // contents travel with the assignment.
    EXPECT_EQ(b.accelerometerEvent.acceleration().y, 2.0);
    // Frames share their data: both samples see the same frame record.
    EXPECT_EQ(b.colorFrame.that()->data, a.colorFrame.that()->data);
}

// Overrides a single callback and can still be instantiated, so the others must keep default
// bodies in the base class. Making one of them pure virtual would stop this test from compiling.
struct CountingDelegate : VL::CaptureSessionDelegate {
    void captureSessionDidOutputSample(VL::CaptureSession*, const VL::CaptureSessionSample&) override {
        ++samples;
    }
    int samples = 0;
};

TEST(CaptureSessionValues, DelegateDefaultsDoNothing) {
    CountingDelegate delegate;
    // Calls go through the base reference, as a session would make them, so virtual dispatch picks
    // the override or the default.
    VL::CaptureSessionDelegate& base = delegate;
    const VL::CaptureSessionSample sample;
    base.captureSessionEventDidOccur(nullptr, VL::CaptureSessionEventStarted);
    base.captureSessionDidOutputEarlySample(nullptr, sample);
    base.captureSessionDidDropPartiallySynchronizedSample(nullptr, sample);
    // Still 0 after the event, early and dropped callbacks: none of the defaults forwards to the
    // output callback. The call that follows proves that the counter works.
    EXPECT_EQ(delegate.samples, 0);
    base.captureSessionDidOutputSample(nullptr, sample);
    EXPECT_EQ(delegate.samples, 1);
}

}  // namespace
