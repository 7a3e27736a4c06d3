#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "VL/Intrinsics.h"
#include "sensor/frames/depth_image_info.h"
#include "sensor/frames/sensor_depth_frame_metadata.h"
#include "sensor/frames/shift_to_depth_config.h"
#include "sensor/image/image.h"

namespace kv {

struct RefinementData;

// The model of the reference sensor: reference pixel size 0.078, reference distance 90, emitter
// distance 6.5, cut-offs 10 and 10,000, 2,048 shift values.
ShiftToDepthConfig defaultShiftToDepthConfig();

// The defaults with the three model distances replaced (the reference distance truncated).
ShiftToDepthConfig makeShiftToDepthConfig(double emitterDistance, double referenceDistance,
                                          double referencePixelSize);

// Tables of one sensor model and camera, shared by every frame that has them.
struct DepthContext {
    std::shared_ptr<ShiftToDepthConfig> config;
    // Depth per shift value, maxShiftValue entries.
    std::vector<float> table;
    VL::Intrinsics intrinsics;
    // Filled the first time the expensive correction asks.
    std::unique_ptr<RefinementData> refinement;

    DepthContext();
    ~DepthContext();
};

// (Re)builds the context's table from its config.
void buildShiftTables(DepthContext& context);

// Process-wide pool of contexts; contexts live until the process ends.
class DepthContextPool {
  public:
    static DepthContextPool& instance();

    // The context of the header's model and sensor intrinsics (the leading 216 bytes of the
    // metadata). Null for a header without a usable model: an unknown (NaN) distance or offset, a
    // reference distance outside the integers, or a pixel-size factor that is not positive.
    DepthContext* get(const SensorDepthFrameMetadata& header, bool withRefinement);

    std::size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<DepthContext>> contexts_;
};

// Mode 0 of a depth sensor frame: shift samples (width x height, rows at sampleStride elements)
// to depth and shift images through the header's context.
void depthFromShiftSamples(const SensorDepthFrameMetadata& header, const std::uint16_t* samples,
                           std::int32_t width, std::int32_t height, std::int64_t sampleStride,
                           const SensorDepthFrameMetadata& metadata, Image<float, DepthImageInfo>& depth,
                           Image<float, DepthImageInfo>& shift);

// Sizes an image and sets every pixel to NaN.
void fillUnknown(Image<float, DepthImageInfo>& image, std::int32_t width, std::int32_t height);

}  // namespace kv
