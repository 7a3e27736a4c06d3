/*
 * Passes a depth frame through a caller's memory block as three tagged fields: metadata, byte
 * count and pixels. The writer computes missing depth first and can be called with a null
 * destination to learn the size. The reader takes the fields in the same order and fills depth
 * that did not arrive with NaN. The DepthFrame methods at the end wrap this pair for handles, and
 * reading gives the handle a new record.
 */
#include "sensor/frames/depth_frame_shared_memory.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "sensor/frames/depth_frame_that.h"
#include "sensor/serialization/serialization_fields.h"

namespace kv {

namespace {

// Works in 64 bits so that a large height times stride does not overflow, and treats negative
// dimensions as 0.
std::uint64_t depthBytesOf(const DepthImage& image) {
    return static_cast<std::uint64_t>(std::max(image.height, 0)) *
           static_cast<std::uint64_t>(std::max<std::int64_t>(image.stride, 0));
}

}  // namespace

std::uint64_t writeDepthFrameToSharedMemory(DepthFrameData& data, std::uint8_t* destination,
                                            std::uint64_t available) {
    // Done before the size query is answered, so the size reported to a caller already includes
    // the pixels. A 640 x 480 packed image needs 636 + 1,228,800 = 1,229,436 bytes.
    if (data.depthImage.pixels.size == 0) data.computeDepthImage(0);
    const DepthImage& image = data.depthImage;
    const std::uint64_t n = depthBytesOf(image);
    const std::uint64_t total = kDepthFrameHeaderBytes + n;
    if (!destination) return total;
    // The byte count travels as a signed 32-bit integer, so a larger image cannot be described and
    // is refused.
    if (available < total || n > INT32_MAX) return 0;

    ByteBuffer block;
    block.attachExternal(destination, available, false);
    MemoryBlockBuffer buffer(block);
    RecordWriter writer(buffer, total);
    writer.field(kDepthFrameMetadataTag, &data.metadata, SensorDepthFrameMetadata::kByteSize);
    writer.value(kDepthFrameByteCountTag, static_cast<std::int32_t>(n));
    if (image.pixels.size >= n) {
        writer.field(kDepthFramePixelsTag, image.pixels.data, n);
    } else {
        // Rows the image says it has but does not hold go out as no depth.
        std::vector<float> padded(n / 4 + 1, unknownFloat());
        // Fits because this branch runs only when the image holds fewer than n bytes, and the
        // vector's extra element covers an n that is not a multiple of 4.
        if (image.pixels.size) std::memcpy(padded.data(), image.pixels.data, image.pixels.size);
        writer.field(kDepthFramePixelsTag, padded.data(), n);
    }
    return writer.ok() ? writer.written() : 0;
}

std::uint64_t readDepthFrameFromSharedMemory(DepthFrameData& data, const std::uint8_t* source,
                                             std::uint64_t available) {
    OrderedFieldReader reader(source, source ? available : 0, 0);
    // Read into a fresh object, so that no value of the record's earlier metadata survives.
    SensorDepthFrameMetadata metadata;
    reader.read(kDepthFrameMetadataTag, &metadata, SensorDepthFrameMetadata::kByteSize);
    data.metadata = metadata;

    const std::int32_t w = metadata.depthIntrinsics.width, h = metadata.depthIntrinsics.height;
    DepthImage& image = data.depthImage;
    // A size the bytes given could not have carried gets no image.
    const bool plausible =
        w >= 0 && h >= 0 && static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) * 4 <= available;
    // An implausible size, an empty one or a failed allocation all end with an empty image, so old
    // pixels cannot pass for new ones.
    if (!plausible || (w == 0 && h == 0) || !image.allocate(w, h)) image.allocate(0, 0);
    image.info = DepthImageInfo{};
    std::int32_t byteCount = 0;
    // The count is read to keep the reader in step with the field order; the pixel field's own
    // length decides how much is copied.
    reader.read(kDepthFrameByteCountTag, byteCount);
    TaggedField pixels;
    std::uint64_t copied = 0;
    if (reader.read(kDepthFramePixelsTag, pixels) && image.pixels.size) {
        // Rounded down to whole floats, so 10 bytes would copy 8 and the fill below starts at the
        // third value.
        copied = std::min<std::uint64_t>(pixels.length, image.pixels.size) / 4 * 4;
        std::memcpy(image.pixels.data, pixels.value, copied);
    }
    // Depth the peer did not send is no depth, never unset memory.
    float* values = reinterpret_cast<float*>(image.pixels.data);
    std::fill(values + copied / 4, values + image.pixels.size / 4, unknownFloat());
    return reader.consumed();
}

}  // namespace kv

namespace VL {

std::uint64_t DepthFrame::serializeToSharedMemory(std::uint8_t* destination, std::uint64_t availableBytes,
                                                  RequestedImage) const {
    // A handle without data sends a default record, so the other side still receives well-formed
    // fields.
    if (!that_->data) {
        kv::DepthFrameData empty;
        return kv::writeDepthFrameToSharedMemory(empty, destination, availableBytes);
    }
    return kv::writeDepthFrameToSharedMemory(*that_->data, destination, availableBytes);
}

std::uint64_t DepthFrame::deserializeFromSharedMemory(const std::uint8_t* source,
                                                      std::uint64_t availableBytes, Ownership) {
    // A new record is made instead of filling the current one, which other handles may share.
    // setData also starts new caches, so conversions of the old depth are not returned.
    auto data = std::make_shared<kv::DepthFrameData>();
    that_->setData(data);
    return kv::readDepthFrameFromSharedMemory(*data, source, availableBytes);
}

}  // namespace VL
