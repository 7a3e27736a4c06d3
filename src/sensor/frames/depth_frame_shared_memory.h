#pragma once

#include <cstdint>

#include "sensor/frames/depth_frame_data.h"

namespace kv {

// A depth frame in shared memory: tag 2 with the 608 metadata bytes, tag 1 with the int32 byte
// count n of the depth image, tag 0 with its n bytes (float32 millimetres, rows of 4 x width).
constexpr std::uint32_t kDepthFramePixelsTag = 0;
constexpr std::uint32_t kDepthFrameByteCountTag = 1;
constexpr std::uint32_t kDepthFrameMetadataTag = 2;
constexpr std::uint64_t kDepthFrameHeaderBytes = 8 + SensorDepthFrameMetadata::kByteSize + 8 + 4 + 8;
static_assert(kDepthFrameHeaderBytes == 636, "header fields of the depth-frame layout");

// With a null destination, the size; otherwise the bytes written, or 0 when they do not fit. The
// depth image is computed first when it has no bytes.
std::uint64_t writeDepthFrameToSharedMemory(DepthFrameData& data, std::uint8_t* destination,
                                            std::uint64_t available);
// Reads into the record, reusing its depth image when the size is unchanged; returns the bytes
// consumed. Depth the bytes do not carry is NaN.
std::uint64_t readDepthFrameFromSharedMemory(DepthFrameData& data, const std::uint8_t* source,
                                             std::uint64_t available);

}  // namespace kv
