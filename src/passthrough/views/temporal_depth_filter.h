#pragma once

#include <cstdint>
#include <memory>

#include "VL/Intrinsics.h"
#include "core/math/rigid_transform.h"
#include "sensor/frames/color_frame_data.h"
#include "sensor/image/image.h"

namespace norvik {

using FilterDepthImage = kv::Image<float, kv::NoImageInfo>;

// Fused depth and weight per pixel of the left view. A pixel is empty (depth 0, weight NaN or 0),
// started (the first measurement, weight 0) or fused (depth and weight above 0).
struct TemporalFusionState {
    int32_t width = -1;
    int32_t height = -1;
    VL::Intrinsics camera;
    FilterDepthImage fusedDepth;
    FilterDepthImage weights;

    TemporalFusionState(int32_t width, int32_t height, const VL::Intrinsics& camera);
    // Moves the state by relative (previous camera to current camera, metres).
    void warp(const kv::Affine3x4& relative);
    // Fuses one sparse depth of the state's size.
    void update(const FilterDepthImage& depth);
};

// Steadies sparse depth over time: each run moves the fused state into the current view and fuses
// the run's measurements; after 20 runs the fused depth replaces the sparse depth where it is
// trusted.
class TemporalDepthFilter {
  public:
    static constexpr int32_t kRunsBeforeOutput = 20;

    // depth: the run's sparse depth; cameraImage: the view whose camera model the state takes when
    // it is created; pose: the camera in the world. A depth of another size than the state's
    // starts a new state.
    void warp(const FilterDepthImage& depth, const kv::GrayCameraImage& cameraImage,
              const kv::Affine3x4& pose);
    // Replaces depth (and confidence, when not empty) by the fused result once enough runs are
    // fused, then fills the two outermost rows and columns. A confidence image of another size
    // than depth is left alone.
    void filter(FilterDepthImage& depth, FilterDepthImage& confidence);
    // Copies the nearest value inwards into the two outermost rows and columns.
    static void fillBorder(FilterDepthImage& depth, FilterDepthImage& confidence);

    const TemporalFusionState* fusion() const { return fusion_.get(); }
    int32_t fusedRuns() const { return fusedRuns_; }

  private:
    kv::Affine3x4 previousPose_;
    bool initialised_ = false;
    int32_t fusedRuns_ = 0;
    std::unique_ptr<TemporalFusionState> fusion_;
};

}  // namespace norvik
