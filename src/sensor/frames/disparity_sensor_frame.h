#pragma once

#include "sensor/frames/disparity_frame_header.h"
#include "sensor/frames/sensor_frame.h"

namespace kv {

// Packed stereo disparity from the sensor (kind 1). The raw plane is serialised, exported and
// timed; the work plane receives the filtered copy the depth conversion reads.
class DisparitySensorFrame final : public SensorFrame {
  public:
    std::uint64_t serialize(SerializationBuffer& buffer) const override;
    std::uint64_t serializedSize() const override;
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

    DisparityPlane raw;
    DisparityPlane work;
};

}  // namespace kv
