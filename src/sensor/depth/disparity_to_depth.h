#pragma once

#include <cstdint>
#include <vector>

#include "sensor/frames/depth_image_info.h"
#include "sensor/frames/disparity_frame_header.h"
#include "sensor/image/image.h"

namespace kv {

// Disparity of every packed sample (integer part + sixteenths), NaN for integer parts outside
// 2..239 (0xFFF0 included) and for confidences below floor(minimumConfidence x 15).
std::vector<float> disparityLookupTable(float minimumConfidence);

// The resolution factor of the nearest of the widths 0, 320, 640 and 1280 (NaN, 4, 2, 1); on a
// tie the smaller width wins, so widths below 160 have no factor (NaN).
float resolutionFactorForWidth(std::int32_t width);

// Depth of each packed sample from the header's stereo geometry:
// z = m b l / ((j - cx / phi)(l - m) + delta l), NaN unless finite with delta >= 0.
// sampleStride and depthStride are in elements.
void depthFromDisparitySamples(const std::uint16_t* samples, std::int32_t width, std::int32_t height,
                               std::int64_t sampleStride, const DisparityFrameHeader& header,
                               const float* table, bool useFocalOverrides, float* depth,
                               std::int64_t depthStride);

// Sizes the depth image to the plane and fills it.
void depthFromDisparityPlane(const DisparityPlane& plane, Image<float, DepthImageInfo>& depth,
                             const float* table, bool useFocalOverrides);

// Disparity-to-depth state of the calling thread: the lookup table and the speckle scratch.
struct DisparityThreadState {
    std::vector<float> table;
    ByteBuffer scratch;
};

// The state of DisparitySensorFrame's conversion on this thread, its table built for the
// minimum confidence 0.5.
DisparityThreadState& disparityFrameThreadState();

// Depth (same unit as the header's baseline) of a packed disparity image produced elsewhere:
// speckles of at most window x window pixels are removed from a copy first. out is resized to
// width x height.
void decodePackedDisparityImage(const std::uint16_t* samples, std::int32_t width, std::int32_t height,
                                std::int64_t sampleStride, const DisparityFrameHeader& header,
                                std::vector<float>& out, std::int32_t window);

template <class I>
void decodePackedDisparityImage(const Image<std::uint16_t, I>& samples, const DisparityFrameHeader& header,
                                Image<float, NoImageInfo>& output, std::int32_t window) {
    std::vector<float> depth;
    decodePackedDisparityImage(reinterpret_cast<const std::uint16_t*>(samples.pixels.data), samples.width,
                               samples.height, samples.stride / 2, header, depth, window);
    if (!output.allocate(samples.width, samples.height)) return;
    if (!depth.empty()) std::copy(depth.begin(), depth.end(), reinterpret_cast<float*>(output.pixels.data));
}

}  // namespace kv
