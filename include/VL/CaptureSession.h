#pragma once

#include <cstdint>

#include "VL/ColorFrame.h"
#include "VL/DepthFrame.h"
#include "VL/Export.h"
#include "VL/InertialEvents.h"
#include "VL/InfraredFrame.h"

namespace VL {

// Settings of a capture session that delivers synchronised sensor samples to a delegate. Data
// holders only: nothing in the library reads them.
struct VL_EXPORT CaptureSessionSettings {
    struct VL_EXPORT VeltraCoreSettings {
        VeltraCoreSettings();

        bool enableColorCamera;
        bool enableDepthCamera;
        bool enableInfraredCamera;
        bool enableTrackingCameras;
        std::int32_t colorCameraIndex;
        std::int32_t colorStreamMode;
        std::int32_t colorResolution;
        std::int32_t depthStreamMode;
        std::int32_t infraredStreamMode;
        std::int32_t trackingStreamMode;
        bool enableAutoExposure;
        bool enableManualExposure;
        std::int32_t whiteBalanceMode;
        std::int32_t focusMode;
        std::int32_t powerLineFrequency;
        std::uint64_t colorDeviceHandle;
        std::uint64_t depthDeviceHandle;
        std::int32_t connectionTimeoutMs;
        float colorFrameRate;
        float depthFrameRate;
        float infraredFrameRate;
        float exposureDuration;
        float analogGain;
        float readoutDuration;
        std::int32_t frameQueueLength;
        bool enableAccelerometer;
        bool enableGyroscope;
        bool enableTimestampSync;
        std::int32_t inertialRateMode;
        std::int64_t deviceSerialFilter;
    };

    struct VL_EXPORT KVCPlaybackSettings {
        KVCPlaybackSettings();

        const char* recordingPath;
        bool loopPlayback;
        bool realTimePlayback;
        std::int32_t playbackQueueLength;
        float playbackFrameRate;
    };

    CaptureSessionSettings();

    std::int32_t sourceKind;
    bool synchronizeSensors;
    bool deliverEarlySamples;
    bool deliverPartialSamples;
    bool dropLateSamples;
    std::uint64_t sessionFlags;
    VeltraCoreSettings veltraCore;
    KVCPlaybackSettings kvcPlayback;
    std::int32_t synchronizationMode;
    std::uint64_t userData;
};

// What a capture session tells of one of its sensors.
struct VL_EXPORT CaptureSessionSensorInfo {
    CaptureSessionSensorInfo();

    bool connected;
    std::uint64_t deviceHandle;
    std::int32_t sensorKind;
    bool streaming;
    std::uint64_t streamHandle;
    std::int32_t width;
    std::int32_t height;
    std::uint8_t cameraModelCode;
    std::uint8_t sensorModeCode;
    float calibration[24];
    char name[256];
};

// One synchronised set of samples. Assignment shares the events' attachments and the frames'
// data instead of copying them.
struct VL_EXPORT CaptureSessionSample {
    std::int32_t sampleKind = 0;
    AccelerometerEvent accelerometerEvent;
    GyroscopeEvent gyroscopeEvent;
    DepthFrame depthFrame;
    InfraredFrame infraredFrame;
    ColorFrame colorFrame;
    ColorFrame secondColorFrame;
    InfraredFrame secondInfraredFrame;
    std::uint64_t sampleIndex = 0;
};

enum CaptureSessionEventId : std::int32_t {
    CaptureSessionEventStarted = 0,
    CaptureSessionEventStopped = 1,
    CaptureSessionEventDeviceDisconnected = 2,
    CaptureSessionEventDeviceReconnected = 3,
    CaptureSessionEventError = 4,
};

class CaptureSession;

// What an application implements to receive a capture session's samples.
class VL_EXPORT CaptureSessionDelegate {
  public:
    CaptureSessionDelegate() = default;
    CaptureSessionDelegate(const CaptureSessionDelegate&) = default;
    CaptureSessionDelegate& operator=(const CaptureSessionDelegate&) = default;
    virtual ~CaptureSessionDelegate();

    virtual void captureSessionDidOutputSample(CaptureSession* session,
                                               const CaptureSessionSample& sample) = 0;
    virtual void captureSessionEventDidOccur(CaptureSession* session, CaptureSessionEventId eventId);
    virtual void captureSessionDidOutputEarlySample(CaptureSession* session,
                                                    const CaptureSessionSample& sample);
    virtual void captureSessionDidDropPartiallySynchronizedSample(CaptureSession* session,
                                                                  const CaptureSessionSample& sample);
};

// A capture session's handle; no capture session that fills the values above is part of this
// library.
class VL_EXPORT CaptureSession {
  public:
    struct That;

    // Adopts the record, which the session then owns.
    explicit CaptureSession(That* that);
    ~CaptureSession();
    CaptureSession(const CaptureSession&) = delete;
    CaptureSession& operator=(const CaptureSession&) = delete;

  private:
    That* that_;
};

}  // namespace VL
