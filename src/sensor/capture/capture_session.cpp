/*
 * Supplies the starting values of the capture settings and sensor info, the delegate's default
 * callbacks and the session's ownership of its implementation. A caller constructs a settings
 * object and changes just what differs from the defaults.
 */
#include "VL/CaptureSession.h"

#include <cstring>

#include "core/math/nan.h"

// Complete before the destructor below, which deletes a That through its pointer.
struct VL::CaptureSession::That {};

namespace VL {

// Color is the one camera switched on; the others already carry a stream mode and, for depth and
// infrared, a frame rate of 30. Exposure and gain are set too, although auto exposure starts on.
CaptureSessionSettings::VeltraCoreSettings::VeltraCoreSettings()
    : enableColorCamera(true),
      enableDepthCamera(false),
      enableInfraredCamera(false),
      enableTrackingCameras(false),
      colorCameraIndex(0),
      colorStreamMode(1),
      colorResolution(7),
      depthStreamMode(0),
      infraredStreamMode(0),
      trackingStreamMode(2),
      enableAutoExposure(true),
      enableManualExposure(false),
      whiteBalanceMode(2),
      focusMode(2),
      powerLineFrequency(0),
      colorDeviceHandle(0),
      depthDeviceHandle(0),
      connectionTimeoutMs(15000),
      colorFrameRate(30.0f),
      depthFrameRate(30.0f),
      infraredFrameRate(30.0f),
      exposureDuration(0.016f),
      analogGain(2.0f),
      readoutDuration(0.0146f),
      frameQueueLength(3),
      enableAccelerometer(true),
      enableGyroscope(true),
      enableTimestampSync(true),
      inertialRateMode(0),
      deviceSerialFilter(-1) {}

CaptureSessionSettings::KVCPlaybackSettings::KVCPlaybackSettings()
    : recordingPath(nullptr),
      loopPlayback(false),
      realTimePlayback(true),
      playbackQueueLength(2),
      playbackFrameRate(30.0f) {}

CaptureSessionSettings::CaptureSessionSettings()
    : sourceKind(-1),
      synchronizeSensors(true),
      deliverEarlySamples(false),
      deliverPartialSamples(false),
      dropLateSamples(false),
      sessionFlags(0),
      synchronizationMode(1),
      userData(0) {}

CaptureSessionSensorInfo::CaptureSessionSensorInfo()
    : connected(false),
      deviceHandle(0),
      sensorKind(0),
      streaming(false),
      streamHandle(0),
      width(0),
      height(0),
      cameraModelCode(0),
      sensorModeCode(255) {
    for (float& value : calibration) value = kv::unknownFloat();
    // Clearing must come before the copy, which it would otherwise erase. It also zeroes the bytes
    // after the text; name needs room for at least 8 bytes, terminator included.
    std::memset(name, 0, sizeof name);
    std::strcpy(name, "unknown");
}

CaptureSessionDelegate::~CaptureSessionDelegate() = default;
// These callbacks do nothing unless a delegate overrides them.
void CaptureSessionDelegate::captureSessionEventDidOccur(CaptureSession*, CaptureSessionEventId) {}
void CaptureSessionDelegate::captureSessionDidOutputEarlySample(CaptureSession*,
                                                                const CaptureSessionSample&) {}
void CaptureSessionDelegate::captureSessionDidDropPartiallySynchronizedSample(CaptureSession*,
                                                                              const CaptureSessionSample&) {}

// Takes ownership of that, which the destructor deletes.
CaptureSession::CaptureSession(That* that) : that_(that) {}
CaptureSession::~CaptureSession() {
    delete that_;
}

}  // namespace VL
