#pragma once

#include "VL/Intrinsics.h"
#include "core/math/rigid_transform.h"
#include "sensor/frames/color_frame_data.h"
#include "sensor/image/image.h"

namespace norvik {

using WarpDepthImage = kv::Image<float, kv::NoImageInfo>;

// Moves source depth (millimetres, 0 or NaN = none) into target, another pose of the same camera,
// through targetFromSource (metres); where several points land on one pixel the nearest stays. The
// caller clears target first. The two outermost rows and columns of the source are not moved, and
// points that land on or behind the target camera are dropped. targetConfidence, when given, is
// cleared and receives confidenceValue wherever a point's depth was kept.
void forwardWarpDepth(const WarpDepthImage& source, WarpDepthImage& target, const VL::Intrinsics& camera,
                      const kv::Affine3x4& targetFromSource, WarpDepthImage* targetConfidence,
                      float confidenceValue);
void forwardWarpDepth(const WarpDepthImage& source, WarpDepthImage& target, const kv::GrayCameraImage& camera,
                      const kv::Affine3x4& targetFromSource, WarpDepthImage* targetConfidence,
                      float confidenceValue);

// As forwardWarpDepth, but confidence travels with its depth: confidence holds the source's values
// on entry and, on return, the value of the source point whose depth each target pixel kept (0
// where none).
void forwardWarpDepthCarryingConfidence(const WarpDepthImage& source, WarpDepthImage& target,
                                        const VL::Intrinsics& camera, const kv::Affine3x4& targetFromSource,
                                        WarpDepthImage& confidence);

}  // namespace norvik
