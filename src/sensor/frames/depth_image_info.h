#pragma once

#include <cstdint>
#include <memory>

#include "core/math/nan.h"
#include "sensor/image/image.h"
#include "sensor/frames/sensor_depth_frame_metadata.h"

namespace kv {

// Metadata of a depth image: the frame's depth metadata, with copies of the values the depth
// conversion used.
struct DepthImageInfo {
    SensorDepthFrameMetadata metadata;
    float depthParameters[3] = {unknownFloat(), unknownFloat(), unknownFloat()};
    std::int32_t depthFormatCode = -1;
    float depthUnitValue = unknownFloat();
    // An object of any kind that travels with the image inside this process only.
    std::shared_ptr<void> attachment;
    // Bits set by the depth processing of the raw frame.
    std::int32_t processingFlags = 0;
};

template <class T>
void setDepthImageInfo(Image<T, DepthImageInfo>& image, const SensorDepthFrameMetadata& metadata,
                       const float depthParameters[3], std::int32_t depthFormatCode, float depthUnitValue,
                       std::shared_ptr<void> attachment) {
    DepthImageInfo& info = image.info;
    info.metadata = metadata;
    for (int i = 0; i < 3; ++i) info.depthParameters[i] = depthParameters[i];
    info.depthFormatCode = depthFormatCode;
    info.depthUnitValue = depthUnitValue;
    info.attachment = std::move(attachment);
}

}  // namespace kv
