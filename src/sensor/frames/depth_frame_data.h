#pragma once

#include <cstdint>
#include <memory>

#include "sensor/frames/depth_image_info.h"
#include "sensor/frames/sensor_depth_frame_metadata.h"
#include "sensor/frames/sensor_frame.h"
#include "sensor/serialization/serializable.h"

namespace kv {

// The record behind a depth frame: its metadata, the raw sensor frame the depth is measured from,
// and the raw-value and depth (millimetres, NaN for none) images, computed on demand.
class DepthFrameData final : public SerializableData {
  public:
    // Size of the fixed fields of the record, with the header of its extrinsics-entry list.
    static constexpr std::uint64_t kFixedFieldBytes = 297;

    DepthFrameData() = default;
    DepthFrameData(const DepthFrameData& other);
    DepthFrameData& operator=(const DepthFrameData&) = delete;
    ~DepthFrameData() override = default;

    // Metadata to its defaults, both images emptied, the raw frame reset; the flags are kept.
    void reset();
    // Asks the raw frame for the depth and raw-value images (mode 0 normal, 2 the expensive
    // correction); without a raw frame nothing changes.
    void computeDepthImage(int mode);
    bool canApplyExpensiveCorrection() const;

    bool serialize(ByteBuffer& out) const override;
    // False only for invalid depth intrinsics under tag 1.
    bool deserialize(const ByteBuffer& bytes) override;

    SensorDepthFrameMetadata metadata;
    std::unique_ptr<SensorFrame> rawFrame;
    DepthImage rawValueImage;
    DepthImage depthImage;
    bool hasRawValueImage = false;
    bool hasDepthImage = false;
};

}  // namespace kv
