#pragma once

#include "sensor/frames/sensor_frame.h"

namespace kv {

// The header of a depth sensor frame is the metadata's leading 216 bytes; the rest of this record
// stays at its defaults.
using DepthSensorHeader = SensorDepthFrameMetadata;

// 11-bit shifts of a calibrated depth sensor (kinds 0 and 2), converted through the pooled
// shift-to-depth tables. Its header travels in the depth metadata, its record is the coded
// samples alone.
class DepthSensorFrame final : public SensorFrame {
  public:
    std::uint64_t serialize(SerializationBuffer& buffer) const override;
    std::uint64_t serializedSize() const override;
    void fillTestPattern(const SensorDepthFrameMetadata& metadata) override;
    void resetFromMetadata(const SensorDepthFrameMetadata& metadata) override;
    void exportMetadata(SensorDepthFrameMetadata& metadata) const override;
    std::unique_ptr<SensorFrame> clone() const override;
    std::unique_ptr<SensorFrame> cloneBlank() const override;
    std::unique_ptr<SensorFrame> downsampled() const override;
    void reset() override;
    void addTimeOffset(double seconds) override;
    void computeDepth(const SensorDepthFrameMetadata& metadata, DepthImage& depth, DepthImage& shift,
                      int mode) override;
    void copyFrom(const SensorFrame& other) override;
    std::uint64_t deserializeFrom(const SensorDepthFrameMetadata& metadata, const ByteBuffer& bytes,
                                  std::uint64_t offset) override;

    Image<std::uint16_t, DepthSensorHeader> image;
};

// The header of a depth sensor frame: the metadata's leading 216 bytes over defaults.
DepthSensorHeader depthSensorHeaderOf(const SensorDepthFrameMetadata& metadata);

}  // namespace kv
