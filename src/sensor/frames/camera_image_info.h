#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "VL/Intrinsics.h"
#include "sensor/camera/extrinsics_values.h"
#include "sensor/camera/kb_intrinsics_block.h"
#include "core/math/nan.h"

namespace kv {

// Metadata of a camera image: calibration, timestamps (seconds) and sensor codes of the camera
// that took it. Its 376-byte form travels between processes (colour-frame shared memory), written
// and read by writeCameraImageInfoBytes and readCameraImageInfoBytes. The fields named after a
// record tag, and those named "reserved", are carried unchanged without being interpreted here.
struct CameraImageInfo {
    static constexpr std::size_t kByteSize = 376;
    // Where the attachment sits in the byte form; always written as zeros.
    static constexpr std::size_t kAttachmentOffset = 288;
    static constexpr std::size_t kAttachmentSize = 16;

    VL::Intrinsics intrinsics;
    VL::Intrinsics secondIntrinsics;
    VL::Intrinsics thirdIntrinsics;
    VL::Intrinsics fourthIntrinsics;
    float tag2Float = unknownFloat();
    std::uint8_t padding180[4] = {};
    double presentationTimestamp = unknownDouble();
    double arrivalTimestamp = unknownDouble();
    double exposureDuration = unknownDouble();
    // Red, green, blue.
    float whiteBalanceGains[3] = {unknownFloat(), unknownFloat(), unknownFloat()};
    float tag11Float = unknownFloat();
    double endOfPreprocessingTimestamp = unknownDouble();
    std::uint8_t cameraModelCode = 255;
    std::uint8_t padding233[3] = {};
    std::int32_t sensorModeCode = -1;
    std::int32_t sensorWidth = -1;
    std::int32_t sensorHeight = -1;
    float tag22Float = unknownFloat();
    std::uint8_t croppedReadout = 0;
    std::uint8_t zeroExposure = 255;
    std::uint8_t padding254[2] = {};
    std::int32_t reserved256 = -1;
    std::int32_t tag29Integer = -1;
    std::int32_t tag30Integer = -1;
    std::uint8_t padding268[4] = {};
    std::int64_t tag6Integer = -1;
    std::int32_t tag7Integer = 0;
    std::uint8_t padding284[4] = {};
    // An object of any kind that travels with the image inside this process only.
    std::shared_ptr<void> attachment;
    ExtrinsicsValues extrinsics;
    KBIntrinsicsBlock kbIntrinsics;
    std::uint8_t padding372[4] = {};

    // A frame is valid when its pinhole intrinsics are.
    bool isValid() const { return intrinsics.isValid(); }
};

static_assert(sizeof(CameraImageInfo) == CameraImageInfo::kByteSize,
              "the in-memory record mirrors its bytes");

// Writes the 376-byte form to out. The attachment's bytes are zeros: a live shared pointer never
// leaves the process.
void writeCameraImageInfoBytes(const CameraImageInfo& info, std::uint8_t* out);
// Reads the 376-byte form; false, leaving info unchanged, when fewer bytes are given. The
// attachment's bytes are ignored and info keeps its own attachment.
bool readCameraImageInfoBytes(CameraImageInfo& info, const std::uint8_t* bytes, std::uint64_t size);

}  // namespace kv
