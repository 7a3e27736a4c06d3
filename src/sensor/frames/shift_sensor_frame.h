/*
 * Declares the frame type for shift samples, which keeps its samples and header together in one
 * image that reading fills and depth conversion, cloning and metadata export only read.
 */
#pragma once

#include "sensor/frames/sensor_frame.h"
#include "sensor/frames/shift_frame_header.h"

namespace kv {

// 11-bit structured-light shifts (kind 4), converted to depth by the model's closed formula.
class ShiftSensorFrame final : public SensorFrame {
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
    std::uint64_t deserializeFrom(const SensorDepthFrameMetadata& metadata, const ByteBuffer& bytes,
                                  std::uint64_t offset) override;

    // Owned by the frame and copied deeply by clone. Its info is lost when the image is given
    // another size, so set the header after sizing.
    Image<std::uint16_t, ShiftFrameHeader> image;
};

}  // namespace kv
