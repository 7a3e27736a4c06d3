#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "VL/PlainMathTypes.h"

// Plain twins of the session records, with exactly their layouts (the bytes cross the channel
// as they are). Only the fields named below are set by default construction.

struct alignas(16) VL_XRTrackingStatus {
    std::uint8_t trackingState = 0;
    std::uint8_t trackingSubstate = 0;
    std::uint8_t reserved0[2];
    // Unlike QV::XRTrackingStatus, the twin starts with an unknown confidence.
    float trackingConfidence = -std::numeric_limits<float>::quiet_NaN();
    std::uint8_t isMapping = 0;
    std::uint8_t isRelocalized = 0;
    std::uint8_t reserved1[6];
    VL_Matrix4 cameraMatrices[4];
    std::uint8_t hasDeviceFromWorld;
    std::uint8_t reserved2[15];
    VL_Matrix4 deviceFromWorld;
    std::int32_t mapId;
    std::uint8_t reserved3[12];
};

struct alignas(16) VL_XRPose {
    VL_XRTrackingStatus status;
    double timestamp;
    double predictionTimestamp;
    double exposureTimestamp;
    double arrivalTimestamp;
    VL_Matrix4 worldFromCamera;
    float motion[12];
};

struct alignas(16) VL_XRSessionSettings {
    std::int32_t trackingMode;
    std::uint32_t options;
    std::uint8_t reserved[8];
    VL_Matrix4 matrix;
};

struct VL_XRPerformanceMetrics {
    std::uint32_t values[18];
};

static_assert(sizeof(VL_XRTrackingStatus) == 368 && offsetof(VL_XRTrackingStatus, deviceFromWorld) == 288 &&
                  offsetof(VL_XRTrackingStatus, mapId) == 352,
              "layout of QV::XRTrackingStatus");
static_assert(sizeof(VL_XRPose) == 512 && offsetof(VL_XRPose, timestamp) == 368 &&
                  offsetof(VL_XRPose, motion) == 464,
              "layout of QV::XRPose");
static_assert(sizeof(VL_XRSessionSettings) == 80 && offsetof(VL_XRSessionSettings, matrix) == 16,
              "layout of QV::XRSessionSettings");
static_assert(sizeof(VL_XRPerformanceMetrics) == 72, "layout of QV::PerformanceMetrics");
