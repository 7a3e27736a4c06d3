#pragma once

#include <memory>

#include "VL/Intrinsics.h"
#include "core/math/rigid_transform.h"
#include "sensor/frames/color_frame_data.h"
#include "sensor/image/image.h"

namespace kv {
class DepthMeshRenderer;
class MeshData;
struct WindowsOpenGLContextWrapper;
}  // namespace kv

namespace norvik {

using GpuWarpImage = kv::Image<float, kv::NoImageInfo>;

// Carries dense left depth into the right camera by rendering it as a mesh on a private GL context.
// Its GL objects belong to the thread that first warps; release them there.
class GpuDepthWarp {
  public:
    static constexpr float kConfidence = 10.0f;

    GpuDepthWarp();
    ~GpuDepthWarp();
    GpuDepthWarp(const GpuDepthWarp&) = delete;
    GpuDepthWarp& operator=(const GpuDepthWarp&) = delete;

    // rightSparse and rightConfidence have the left image's size. Where the mesh covers a right
    // pixel: its depth (millimetres, up to 4 m) and confidence 10; elsewhere 0. When nothing can be
    // rendered both are cleared and false is returned. The thread's GL binding is kept.
    bool warp(const kv::GrayCameraImage& leftImage, const GpuWarpImage& leftDepth,
              const kv::Affine3x4& rightFromLeft, GpuWarpImage& rightSparse, GpuWarpImage& rightConfidence);
    void release();
    bool inUse() const { return context_ != nullptr; }

  private:
    bool render(const kv::MeshData& mesh, const VL::Intrinsics& K, int32_t w, int32_t h,
                const kv::Affine3x4& rightFromLeft, GpuWarpImage& rightSparse, GpuWarpImage& rightConfidence);

    kv::WindowsOpenGLContextWrapper* context_ = nullptr;
    std::unique_ptr<kv::DepthMeshRenderer> renderer_;
    bool contextFailed_ = false;
};

}  // namespace norvik
