#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "VL/Export.h"
#include "VL/Matrix4.h"

namespace QV {

// The result of every session call.
enum XRStatus : std::int32_t {
    XRStatusSuccess = 0,
    XRStatusNotImplemented = 1,
    // The service is not running, the client could not start, or tracking could not start.
    XRStatusServiceUnavailable = 2,
    XRStatusNotConnected = 3,
    // A status the service reports without wanting its text printed.
    XRStatusQuietServiceStatus = 5,
    // The request could not be sent, no reply came, or the reply could not be read.
    XRStatusInternalError = 6,
};

// Passed to the service unchanged with the pose calls; its values are the service's.
enum XRFrameOfReference : std::uint32_t {
    XRFrameOfReferenceDefault = 0,
};

enum XRNumericalProperty : std::uint32_t {
    // Three values: visible-camera exposure, gain, and a flag (0 or 1).
    VisibleExposureAndGain = 0,
    // One value: an XRAppUsageHint.
    AppUsageHint = 1,
};

// Sent as the float value of the AppUsageHint property; its values are the service's.
enum XRAppUsageHint : std::uint32_t {
    XRAppUsageHintDefault = 0,
};

// The tracking status as the service fills it. Its bytes cross the channel as they are in
// memory, so sizes and offsets are a wire format; the padding is kept and copied.
struct alignas(16) XRTrackingStatus {
    std::uint8_t trackingState = 0;
    std::uint8_t trackingSubstate = 0;
    std::uint8_t reserved0[2] = {};
    float trackingConfidence = 0.f;
    std::uint8_t isMapping = 0;
    std::uint8_t isRelocalized = 0;
    std::uint8_t reserved1[6] = {};
    VL::Matrix4 cameraMatrices[4];
    std::uint8_t hasDeviceFromWorld = 0;
    std::uint8_t reserved2[15] = {};
    VL::Matrix4 deviceFromWorld;
    std::int32_t mapId = -1;
    std::uint8_t reserved3[12] = {};
};

// A pose of the headset with the tracking status it was taken under. A raw wire record.
struct alignas(16) XRPose {
    XRTrackingStatus status;
    // Seconds on the clock of XRSession::currentTime; NaN marks a pose that is not valid.
    double timestamp = -std::numeric_limits<double>::quiet_NaN();
    double predictionTimestamp = -std::numeric_limits<double>::quiet_NaN();
    double exposureTimestamp = -std::numeric_limits<double>::quiet_NaN();
    double arrivalTimestamp = -std::numeric_limits<double>::quiet_NaN();
    VL::Matrix4 worldFromCamera;
    float motion[12] = {-std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                        -std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                        -std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                        -std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                        -std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                        -std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN()};

    // Infinity counts as a valid timestamp.
    bool isValid() const { return timestamp == timestamp; }
};

// What tracking starts with. A raw wire record; the tracking mode is also kept between runs.
struct alignas(16) XRSessionSettings {
    // 0, 1 or 2.
    std::int32_t trackingMode = 0;
    std::uint32_t options = 0;
    std::uint8_t reserved[8] = {};
    VL::Matrix4 matrix = VL::Matrix4::identity();

    // Stores the tracking mode in the settings file of the user's documents, keeping the
    // file's other keys.
    VL_EXPORT void persistXRSessionSettings();
    // Loads the tracking mode from that file; a missing or unreadable file changes nothing.
    // Throws kv's missing-value exception when the file holds a null tracking mode.
    VL_EXPORT void readSavedXRSessionSettings();
};

// Eighteen 32-bit fields, filled by the service.
struct PerformanceMetrics {
    std::uint32_t values[18] = {};
};

// The service's internal state, carried as an opaque 1,344-byte record.
class VL_EXPORT QorvaneInternalState {
  public:
    struct That {
        std::uint8_t bytes[1344] = {};
    };

    // Adopts the record (null gives a new, zeroed one).
    explicit QorvaneInternalState(That* record);
    ~QorvaneInternalState();
    QorvaneInternalState(const QorvaneInternalState&) = delete;
    QorvaneInternalState& operator=(const QorvaneInternalState&) = delete;

    That* that() const { return that_; }

  private:
    That* that_;
};

static_assert(sizeof(XRTrackingStatus) == 368 && alignof(XRTrackingStatus) == 16,
              "tracking status wire size");
static_assert(offsetof(XRTrackingStatus, trackingConfidence) == 4 &&
                  offsetof(XRTrackingStatus, isMapping) == 8 &&
                  offsetof(XRTrackingStatus, cameraMatrices) == 16 &&
                  offsetof(XRTrackingStatus, hasDeviceFromWorld) == 272 &&
                  offsetof(XRTrackingStatus, deviceFromWorld) == 288 &&
                  offsetof(XRTrackingStatus, mapId) == 352,
              "tracking status wire offsets");
static_assert(sizeof(XRPose) == 512 && alignof(XRPose) == 16, "pose wire size");
static_assert(offsetof(XRPose, timestamp) == 368 && offsetof(XRPose, worldFromCamera) == 400 &&
                  offsetof(XRPose, motion) == 464,
              "pose wire offsets");
static_assert(sizeof(XRSessionSettings) == 80 && offsetof(XRSessionSettings, matrix) == 16,
              "settings wire layout");
static_assert(sizeof(PerformanceMetrics) == 72, "metrics wire size");
static_assert(sizeof(QorvaneInternalState::That) == 1344, "internal state wire size");

}  // namespace QV
