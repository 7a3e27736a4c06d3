/*
 * Writes a multi-camera frame into memory supplied by the caller and reads it back. The form is an
 * eight-byte camera count, then for each camera an eight-byte length and its record, with gaps
 * from the second camera on. Measuring, writing and reading each step through the same positions
 * with their own loop, so a change to the placement has to be made in all three. Writing measures
 * first, and reading checks every length before using it.
 */
#include "sensor/frames/multi_camera_color_frame_shared_memory.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "VL/MultiCameraColorFrame.h"
#include "sensor/frames/color_frame_shared_memory.h"
#include "sensor/frames/color_frame_that.h"
#include "sensor/frames/multi_camera_color_frame_that.h"

namespace kv {

namespace {

int32_t camerasToSend(const MultiCameraColorFrame* frame, int maxCameras) {
    if (!frame || maxCameras <= 0) return 0;
    return std::min<int32_t>(maxCameras, static_cast<int32_t>(frame->cameras.size()));
}

// A camera that is not valid travels as a frame without data.
uint64_t writeCamera(const MultiCameraColorFrame& frame, int32_t k, uint8_t* destination, uint64_t available,
                     VL::RequestedImage requested) {
    const ColorFrameData* data = frame.cameraOrNull(k);
    if (data && data->info.isValid())
        return writeColorFrameToSharedMemory(*data, destination, available, requested);
    const ColorFrameData empty;
    return writeColorFrameToSharedMemory(empty, destination, available, requested);
}

uint64_t readU64(const uint8_t* at) {
    uint64_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

void writeU64(uint8_t* at, uint64_t v) {
    std::memcpy(at, &v, sizeof v);
}

}  // namespace

MultiCameraSharedMemorySize measureMultiCameraSharedMemory(const MultiCameraColorFrame* frame, int maxCameras,
                                                           VL::RequestedImage requested) {
    MultiCameraSharedMemorySize size;
    const int32_t n = camerasToSend(frame, maxCameras);
    uint64_t lengthAt = 8;
    for (int32_t k = 0; k < n; ++k) {
        // A null destination asks only for the record's length.
        const uint64_t length = writeCamera(*frame, k, nullptr, 0, requested);
        const uint64_t recordAt = lengthAt + 8;
        size.reported += 8 + length;
        size.extent = recordAt + length;
        // With records of 100 and 50 bytes, the first length is at 8 and its record at 16, making
        // reported 116. The next length is at 16 + 116 = 132 and its record at 140, so reported
        // ends at 174 and extent at 190.
        lengthAt = recordAt + size.reported;
    }
    return size;
}

}  // namespace kv

namespace VL {

std::uint64_t MultiCameraColorFrame::serializeToSharedMemory(std::uint8_t* destination,
                                                             std::uint64_t availableBytes, int maxCameras,
                                                             RequestedImage requestedImage) const {
    const kv::MultiCameraColorFrame* frame = that_->frame.get();
    const kv::MultiCameraSharedMemorySize size =
        kv::measureMultiCameraSharedMemory(frame, maxCameras, requestedImage);
    if (!destination) return size.reported;
    // Compared with the extent, because that is where the last byte lands; the smaller reported
    // size would let the final record run past the end.
    if (size.extent > availableBytes) return 0;
    const int32_t n = kv::camerasToSend(frame, maxCameras);
    kv::writeU64(destination, static_cast<uint64_t>(n));
    uint64_t running = 8;
    uint64_t lengthAt = 8;
    for (int32_t k = 0; k < n; ++k) {
        const uint64_t length = kv::writeCamera(*frame, k, nullptr, 0, requestedImage);
        const uint64_t recordAt = lengthAt + 8;
        kv::writeU64(destination + lengthAt, length);
        // A record whose written size differs from the measured one would contradict the length
        // field just stored, so the whole write reports 0.
        if (kv::writeCamera(*frame, k, destination + recordAt, length, requestedImage) != length) return 0;
        running += 8 + length;
        lengthAt = recordAt + running;
    }
    return running;
}

std::uint64_t MultiCameraColorFrame::deserializeFromSharedMemory(const std::uint8_t* source,
                                                                 std::uint64_t availableBytes,
                                                                 Ownership ownership) {
    auto frame = std::make_shared<kv::MultiCameraColorFrame>();
    // The handle gets a new frame before any check, so a failed read leaves it with no cameras,
    // and other holders of the previous frame keep theirs unchanged.
    that_->frame = frame;
    if (!source || availableBytes < 8) return 0;
    const uint64_t n = kv::readU64(source);
    // Every camera needs at least its length field.
    if (n > (availableBytes - 8) / 8) return 0;
    std::vector<std::shared_ptr<kv::ColorFrameData>> cameras;
    uint64_t running = 8;
    uint64_t lengthAt = 8;
    for (uint64_t k = 0; k < n; ++k) {
        // The gaps can carry lengthAt past the end, so it is compared before the unsigned
        // subtraction.
        if (lengthAt > availableBytes || availableBytes - lengthAt < 8) return 0;
        const uint64_t length = kv::readU64(source + lengthAt);
        const uint64_t recordAt = lengthAt + 8;
        // The check above guarantees that recordAt is within the available bytes, so this
        // subtraction cannot wrap.
        if (length > availableBytes - recordAt) return 0;
        ColorFrame camera(new ColorFrame::That);
        camera.deserializeFromSharedMemory(source + recordAt, length, ownership);
        // The handle lasts for one pass of the loop; the shared pointer keeps its data alive.
        cameras.push_back(camera.that()->data);
        running += 8 + length;
        // Both stay within the available bytes, so the sum cannot wrap.
        lengthAt = recordAt + running;
    }
    // Added only once every record has passed its checks, so no partly read list is left behind.
    for (auto& camera : cameras) frame->addCamera(std::move(camera));
    return running;
}

}  // namespace VL
