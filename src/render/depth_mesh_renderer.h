#pragma once

#include <memory>

#include "VL/Matrix4.h"
#include "render/double_buffered_gpu_mesh.h"
#include "render/render_target.h"
#include "render/shader_family.h"

namespace kv {

struct WindowsOpenGLContextWrapper;

// Renders the front set of a GPU mesh into a float depth image: view depth packed into 16 bits by
// a depth encoder, read back and decoded.
class DepthMeshRenderer {
  public:
    // Makes no GL call.
    DepthMeshRenderer();
    DepthMeshRenderer(const DepthMeshRenderer&) = delete;
    DepthMeshRenderer& operator=(const DepthMeshRenderer&) = delete;
    // When set up: releases the GL objects on the renderer's context, then binds the caller's again.
    ~DepthMeshRenderer();

    // Shares the given mesh pair, or makes and initialises one of its own. Makes no GL call.
    void setup(WindowsOpenGLContextWrapper* context, std::shared_ptr<DoubleBufferedGpuMesh> mesh);

    // The target holding depth x scale where the mesh covers a pixel and NaN elsewhere (top row
    // first), or null when nothing was drawn. millimetres selects the millimetre encoder; else
    // range (metres) is spread over 65536 levels. A null target draws into defaultTarget. The
    // caller has the renderer's context current. Null, touching nothing, before setup.
    RenderTarget* renderDepth(const VL::Matrix4& projection, const VL::Matrix4& modelView, float scale,
                              bool millimetres, float range, RenderTarget* target);

    // Draws the set with the chosen encoder; false when the set has nothing to draw or the encoder
    // has no program. Leaves polygon offset (0, 0), GL_LESS and depth writes on.
    static bool depthPass(ShaderLibrary& shaders, GpuMeshBuffers* set, const VL::Matrix4& projection,
                          const VL::Matrix4& modelView, bool millimetres, float range, float& metresPerLevel,
                          bool depthTest, bool cull);

    RenderTarget defaultTarget;
    const std::shared_ptr<DoubleBufferedGpuMesh>& mesh() const { return mesh_; }
    bool ready() const { return ready_; }

  private:
    bool cull_ = true;
    bool depthTest_ = true;
    bool ready_ = false;
    WindowsOpenGLContextWrapper* context_ = nullptr;
    std::unique_ptr<ShaderLibrary> shaders_;
    std::shared_ptr<DoubleBufferedGpuMesh> mesh_;
};

}  // namespace kv
