/*
 * Converts the image metadata record to and from its fixed little-endian byte form by copying
 * fields one at a time. One list of offsets drives both directions, so writer and reader cannot
 * disagree, and compile-time checks tie those offsets to the structure's memory layout. The shared
 * pointer is left out of the list, because copying its raw bytes would bypass reference counting.
 */
#include "sensor/frames/camera_image_info.h"

#include <cstring>
#include <type_traits>

namespace kv {

namespace {

// The in-memory record keeps the byte form's layout, so offsets read the same in both.
static_assert(
    offsetof(CameraImageInfo, secondIntrinsics) == 44 && offsetof(CameraImageInfo, thirdIntrinsics) == 88 &&
        offsetof(CameraImageInfo, fourthIntrinsics) == 132 && offsetof(CameraImageInfo, tag2Float) == 176 &&
        offsetof(CameraImageInfo, presentationTimestamp) == 184 &&
        offsetof(CameraImageInfo, arrivalTimestamp) == 192 &&
        offsetof(CameraImageInfo, exposureDuration) == 200 &&
        offsetof(CameraImageInfo, whiteBalanceGains) == 208 && offsetof(CameraImageInfo, tag11Float) == 220 &&
        offsetof(CameraImageInfo, endOfPreprocessingTimestamp) == 224 &&
        offsetof(CameraImageInfo, cameraModelCode) == 232 &&
        offsetof(CameraImageInfo, sensorModeCode) == 236 && offsetof(CameraImageInfo, sensorWidth) == 240 &&
        offsetof(CameraImageInfo, sensorHeight) == 244 && offsetof(CameraImageInfo, tag22Float) == 248 &&
        offsetof(CameraImageInfo, croppedReadout) == 252 && offsetof(CameraImageInfo, zeroExposure) == 253 &&
        offsetof(CameraImageInfo, reserved256) == 256 && offsetof(CameraImageInfo, tag29Integer) == 260 &&
        offsetof(CameraImageInfo, tag30Integer) == 264 && offsetof(CameraImageInfo, tag6Integer) == 272 &&
        offsetof(CameraImageInfo, tag7Integer) == 280 &&
        offsetof(CameraImageInfo, attachment) == CameraImageInfo::kAttachmentOffset &&
        offsetof(CameraImageInfo, extrinsics) == 304 && offsetof(CameraImageInfo, kbIntrinsics) == 332,
    "camera image info layout");
// The attachment fills bytes 288 to 303, and the extrinsics follow at 304. A library with a
// different pointer size would shift everything behind it.
static_assert(sizeof(std::shared_ptr<void>) == CameraImageInfo::kAttachmentSize,
              "a shared pointer is 16 bytes");

// Numbers are copied without byte swapping, which gives the right form only on a little-endian
// machine.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the byte form is little-endian, as memory is here");

// Every field with its place in the byte form: each writer and reader below walks the same list.
template <class Visit, class Info>
void forEachField(Info& i, Visit&& visit) {
    // Info is deduced as const for writing and mutable for reading, so one list serves both. A
    // field added to the record must be added here too, or it is written as zeros and ignored on
    // reading. The four intrinsics take 44 bytes each, which puts the next field at 176.
    visit(0, i.intrinsics);
    visit(44, i.secondIntrinsics);
    visit(88, i.thirdIntrinsics);
    visit(132, i.fourthIntrinsics);
    visit(176, i.tag2Float);
    visit(184, i.presentationTimestamp);
    visit(192, i.arrivalTimestamp);
    visit(200, i.exposureDuration);
    visit(208, i.whiteBalanceGains);
    visit(220, i.tag11Float);
    visit(224, i.endOfPreprocessingTimestamp);
    visit(232, i.cameraModelCode);
    visit(236, i.sensorModeCode);
    visit(240, i.sensorWidth);
    visit(244, i.sensorHeight);
    visit(248, i.tag22Float);
    visit(252, i.croppedReadout);
    visit(253, i.zeroExposure);
    visit(256, i.reserved256);
    visit(260, i.tag29Integer);
    visit(264, i.tag30Integer);
    visit(272, i.tag6Integer);
    visit(280, i.tag7Integer);
    // Jumps from 284, the end of the previous field, to 304, passing over padding and the
    // attachment.
    visit(304, i.extrinsics);
    visit(332, i.kbIntrinsics);
}

}  // namespace

void writeCameraImageInfoBytes(const CameraImageInfo& info, std::uint8_t* out) {
    // Padding and the attachment's place are zeros.
    std::memset(out, 0, CameraImageInfo::kByteSize);
    forEachField(info, [out](std::size_t offset, const auto& field) {
        // Copying raw bytes is defined only for such types, so listing the attachment by mistake
        // would fail to compile.
        static_assert(std::is_trivially_copyable<std::remove_reference_t<decltype(field)>>::value,
                      "plain field");
        // The field arrives by reference, so an array keeps its full size: the three gains copy 12
        // bytes, from 208 up to 220.
        std::memcpy(out + offset, &field, sizeof(field));
    });
}

bool readCameraImageInfoBytes(CameraImageInfo& info, const std::uint8_t* bytes, std::uint64_t size) {
    // Checked before the first copy, so a short buffer cannot leave a half-filled record. Bytes
    // beyond the record are ignored, and values are taken over without range checks.
    if (bytes == nullptr || size < CameraImageInfo::kByteSize) return false;
    forEachField(info, [bytes](std::size_t offset, auto& field) {
        std::memcpy(&field, bytes + offset, sizeof(field));
    });
    return true;
}

}  // namespace kv
