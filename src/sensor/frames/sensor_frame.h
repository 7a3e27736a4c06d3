#pragma once

#include <cstdint>
#include <memory>

#include "core/files/byte_buffer.h"
#include "sensor/frames/depth_image_info.h"
#include "sensor/frames/sensor_depth_frame_metadata.h"
#include "sensor/image/image.h"
#include "sensor/serialization/serializable.h"

namespace kv {

using DepthImage = Image<float, DepthImageInfo>;

// The raw frame a depth sensor delivered, behind the depth frame's computed images. The record
// reader of Serializable is not used (it reads nothing); frames are read with deserializeFrom,
// which also sees the depth metadata.
class SensorFrame : public Serializable {
  public:
    std::uint64_t deserialize(const ByteBuffer&, std::uint64_t) override { return 0; }

    virtual void fillTestPattern(const SensorDepthFrameMetadata&) {}
    virtual void resetFromMetadata(const SensorDepthFrameMetadata&) {}
    virtual void exportMetadata(SensorDepthFrameMetadata& metadata) const = 0;
    virtual std::unique_ptr<SensorFrame> clone() const = 0;
    // Same header and size, every sample "no measurement".
    virtual std::unique_ptr<SensorFrame> cloneBlank() const = 0;
    // Every second row and column.
    virtual std::unique_ptr<SensorFrame> downsampled() const = 0;
    virtual void reset() = 0;
    virtual void addTimeOffset(double seconds) = 0;
    // Mode 0 is the normal conversion, 2 the expensive correction.
    virtual void computeDepth(const SensorDepthFrameMetadata& metadata, DepthImage& depth, DepthImage& shift,
                              int mode) = 0;
    virtual bool isSerializable() const { return true; }
    virtual void copyFrom(const SensorFrame&) {}
    virtual std::uint64_t deserializeFrom(const SensorDepthFrameMetadata& metadata, const ByteBuffer& bytes,
                                          std::uint64_t offset) = 0;
};

// The frame class of a sensor kind: 0 and 2 depth sensor, 1 disparity, 4 shift; null otherwise.
std::unique_ptr<SensorFrame> makeSensorFrame(std::uint8_t sensorKind);

// Sizes a 16-bit sensor image; unchanged sizes keep everything, other sizes reset the header. A
// negative size gives an empty image.
template <class I>
bool sizeSensorImage(Image<std::uint16_t, I>& image, std::int32_t width, std::int32_t height) {
    if (width == image.width && height == image.height) return true;
    if (width < 0 || height < 0) width = height = 0;
    return image.allocate(width, height);
}

// Sets every sample of a 16-bit image.
template <class I>
void fillSamples(Image<std::uint16_t, I>& image, std::uint16_t value) {
    auto* s = reinterpret_cast<std::uint16_t*>(image.pixels.data);
    const std::uint64_t n = image.pixels.size / 2;
    for (std::uint64_t i = 0; i < n; ++i) s[i] = value;
}

// Back to the empty state: header at its defaults, no size, no pixels, no actions.
template <class I>
void resetSensorImage(Image<std::uint16_t, I>& image) {
    image.info = I{};
    image.width = image.height = 0;
    image.stride = 0;
    image.pixels.clear();
    image.auxiliaryAction = nullptr;
    image.prepareAction = nullptr;
}

// Whether a plane of width x height samples could come from `bytes` of record: refuses sizes no
// coded payload of that length can fill, so a record cannot make the reader allocate without
// bound.
bool plausibleSampleCount(std::int32_t width, std::int32_t height, std::uint64_t bytes);

}  // namespace kv
