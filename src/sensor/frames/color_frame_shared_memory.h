#pragma once

#include <cstdint>

#include "VL/ColorFrame.h"
#include "sensor/frames/color_frame_data.h"

namespace kv {

// A colour frame in shared memory is a sequence of tagged fields: the camera image info, the luma
// row stride, the luma rows, and optionally the rectification mesh as a nested record.
constexpr uint32_t kColorFramePixelsTag = 0;
constexpr uint32_t kColorFrameInfoTag = 1;
constexpr uint32_t kColorFrameStrideTag = 2;
constexpr uint32_t kColorFrameMeshTag = 3;
// Three field headers, the info and the stride.
constexpr uint64_t kColorFrameHeaderBytes = 8 + CameraImageInfo::kByteSize + 8 + 4 + 8;
static_assert(kColorFrameHeaderBytes == 404, "header fields of the colour-frame layout");

// With a null destination, the size; otherwise the bytes written, or 0 when they do not fit.
uint64_t writeColorFrameToSharedMemory(const ColorFrameData& data, uint8_t* destination, uint64_t available,
                                       VL::RequestedImage requested);
// Moves the pixel memory the library allocated for from's planes, with their sizes, into to's
// (whose planes must be empty), leaving from's planes empty; memory attached from outside stays.
void reusePlaneMemory(YCbCrImage& from, YCbCrImage& to);
// Reads into a new, empty record; returns the bytes consumed.
uint64_t readColorFrameFromSharedMemory(ColorFrameData& data, const uint8_t* source, uint64_t available,
                                        VL::Ownership ownership);

}  // namespace kv
