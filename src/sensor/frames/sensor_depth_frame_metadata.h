#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "VL/Intrinsics.h"
#include "sensor/camera/extrinsics_values.h"
#include "sensor/frames/shift_to_depth_config.h"
#include "core/math/nan.h"

namespace kv {

// One extrinsics entry of the depth metadata, 29 bytes without padding: whether the depth is
// registered to the camera of that camera-model code, and where that camera sits.
struct __attribute__((packed)) SensorDepthFrameMetadataExtrinsicsFullInfo {
    std::uint8_t registered = 0;
    float tx = unknownFloat();
    float ty = unknownFloat();
    float tz = unknownFloat();
    float qx = unknownFloat();
    float qy = unknownFloat();
    float qz = unknownFloat();
    float qw = unknownFloat();

    ExtrinsicsValues values() const { return ExtrinsicsValues{tx, ty, tz, qx, qy, qz, qw}; }
    void setValues(const ExtrinsicsValues& v) {
        tx = v.tx, ty = v.ty, tz = v.tz, qx = v.qx, qy = v.qy, qz = v.qz, qw = v.qw;
    }
};

static_assert(sizeof(SensorDepthFrameMetadataExtrinsicsFullInfo) == 29, "extrinsics entries are packed");

// The 608-byte description of one depth frame. Its bytes travel in shared memory and open every
// depth image info, so every byte is a member (padding included, zeroed) and the record can be
// copied as bytes. Fields named "reserved" are carried unchanged without being interpreted.
struct SensorDepthFrameMetadata {
    static constexpr std::size_t kByteSize = 608;
    static constexpr int kExtrinsicsEntryCount = 9;

    VL::Intrinsics sensorIntrinsics;
    std::uint8_t padding44[4] = {};
    double sensorTimestamp = unknownDouble();
    double sensorExposureDuration = unknownDouble();
    ShiftToDepthConfig shiftToDepthConfig;
    std::int32_t depthFormatCode = -1;
    std::int32_t reserved140 = -1;
    std::uint8_t registered = 0;
    std::uint8_t padding145[3] = {};
    ExtrinsicsValues registrationExtrinsics;
    // Emitter distance, reference distance and reference pixel size of the shift model.
    float depthParameters[3] = {unknownFloat(), unknownFloat(), unknownFloat()};
    std::uint8_t parameterPairFlag = 0;
    std::uint8_t perColumnCorrectionFlag = 0;
    std::uint8_t padding190[2] = {};
    // Intercept, then slope, of the per-column shift correction.
    float parameterPair[2] = {unknownFloat(), unknownFloat()};
    float depthUnitValue = unknownFloat();
    std::int16_t reserved204 = -1;
    std::uint8_t reserved206 = 0;
    std::uint8_t padding207 = 0;
    std::int32_t reserved208 = 0;
    std::uint8_t padding212[4] = {};
    VL::Intrinsics depthIntrinsics;
    VL::Intrinsics reservedIntrinsics;
    // 0 or 2 depth sensor, 1 disparity sensor, 4 shift sensor, 255 unknown.
    std::uint8_t sensorKind = 255;
    std::uint8_t padding305[7] = {};
    double timestamp = unknownDouble();
    double exposureDuration = unknownDouble();
    double arrivalTimestamp = unknownDouble();
    std::int64_t tag11Integer = -1;
    // Numbered by camera-model code.
    SensorDepthFrameMetadataExtrinsicsFullInfo extrinsicsEntries[kExtrinsicsEntryCount];
    std::uint8_t padding605[3] = {};
};

static_assert(std::is_trivially_copyable<SensorDepthFrameMetadata>::value, "copied as bytes");
static_assert(sizeof(SensorDepthFrameMetadata) == SensorDepthFrameMetadata::kByteSize, "608 bytes");
static_assert(offsetof(SensorDepthFrameMetadata, sensorTimestamp) == 48 &&
                  offsetof(SensorDepthFrameMetadata, sensorExposureDuration) == 56 &&
                  offsetof(SensorDepthFrameMetadata, shiftToDepthConfig) == 64 &&
                  offsetof(SensorDepthFrameMetadata, depthFormatCode) == 136 &&
                  offsetof(SensorDepthFrameMetadata, reserved140) == 140 &&
                  offsetof(SensorDepthFrameMetadata, registered) == 144 &&
                  offsetof(SensorDepthFrameMetadata, registrationExtrinsics) == 148 &&
                  offsetof(SensorDepthFrameMetadata, depthParameters) == 176 &&
                  offsetof(SensorDepthFrameMetadata, parameterPairFlag) == 188 &&
                  offsetof(SensorDepthFrameMetadata, perColumnCorrectionFlag) == 189 &&
                  offsetof(SensorDepthFrameMetadata, parameterPair) == 192 &&
                  offsetof(SensorDepthFrameMetadata, depthUnitValue) == 200 &&
                  offsetof(SensorDepthFrameMetadata, reserved204) == 204 &&
                  offsetof(SensorDepthFrameMetadata, reserved206) == 206 &&
                  offsetof(SensorDepthFrameMetadata, reserved208) == 208 &&
                  offsetof(SensorDepthFrameMetadata, depthIntrinsics) == 216 &&
                  offsetof(SensorDepthFrameMetadata, reservedIntrinsics) == 260 &&
                  offsetof(SensorDepthFrameMetadata, sensorKind) == 304 &&
                  offsetof(SensorDepthFrameMetadata, timestamp) == 312 &&
                  offsetof(SensorDepthFrameMetadata, exposureDuration) == 320 &&
                  offsetof(SensorDepthFrameMetadata, arrivalTimestamp) == 328 &&
                  offsetof(SensorDepthFrameMetadata, tag11Integer) == 336 &&
                  offsetof(SensorDepthFrameMetadata, extrinsicsEntries) == 344 &&
                  offsetof(SensorDepthFrameMetadata, padding605) == 605,
              "depth frame metadata layout");

// The depth sensor's raw frame header is the metadata's leading 216 bytes, field for field.
constexpr std::size_t kDepthSensorHeaderSize = 216;
static_assert(offsetof(SensorDepthFrameMetadata, depthIntrinsics) == kDepthSensorHeaderSize,
              "header ends there");

// What a depth sensor frame exports: its header becomes the leading 216 bytes, and the depth
// camera, timestamps and extrinsics entry 0 are taken from it.
void exportDepthSensorHeader(SensorDepthFrameMetadata& metadata, const std::uint8_t* header);

// The depth of a shift value r is a / (r + b) + c; d is 40 p q / e as a float.
struct ShiftToDepthCoefficients {
    double a;
    double b;
    double c;
    float d;
    float emitterDistance;
    float referenceDistance;
    float referencePixelSize;
    std::int32_t pixelSizeFactor;
};

// Coefficients of the shift model from (emitter distance p, reference distance q, reference pixel
// size s), the pixel-size factor n (the depth format code) and the depth offset c. Without a
// usable factor (n <= 0, so unset or a zero divisor) the coefficients are unknown (NaN).
void computeShiftToDepthCoefficients(ShiftToDepthCoefficients& out, const float depthParameters[3],
                                     std::int32_t pixelSizeFactor, double depthOffset);

}  // namespace kv
