#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/dispatch/object_pool.h"
#include "render/gl_texture.h"
#include "render/pixel_buffer_object.h"
#include "render/render_target.h"
#include "render/warp_mesh_shader.h"

namespace kv {

class GLContextGroup;
class RectificationMesh;
struct WindowsOpenGLContextWrapper;

struct UndistortRectifyPipelineSettings {
    // Pixel-buffer objects the pool starts with.
    std::int32_t poolSize = 0;
    // Build on the caller's current context (true) or on a private context of the pipeline's own.
    bool useCurrentContext = true;
    // Also make a half-size target for each output size.
    bool halfSizeTargets = false;
    // Carried as the stereo preprocessor sets them; the warp reads none of the five: it draws
    // only its meshes, into whatever target its caller binds.
    std::int32_t downsampledWidth = 0;
    bool firstFlag = false;
    bool secondFlag = false;
    std::int32_t reservedCount = 0;
    float scale = 1.0f;
};

struct RenderTargetPair {
    std::shared_ptr<RenderTarget> full;
    std::shared_ptr<RenderTarget> half;
};

// Output size of a camera, the key of the render targets.
struct RenderTargetKey {
    std::int16_t width;
    std::int16_t height;
    bool operator==(const RenderTargetKey& other) const {
        return width == other.width && height == other.height;
    }
};

struct RenderTargetKeyHash {
    std::size_t operator()(const RenderTargetKey& key) const;
};

// The GPU warp of the cameras' fisheye images into rectified pinhole views through their warp
// meshes, with a single-channel texture, render targets of each output size and pixel buffers
// kept for the cameras until teardown.
struct UndistortRectifyPipeline {
    // The caller owns the result. With useCurrentContext the caller has a context current, which
    // becomes the pipeline's, and the warp program is left current; otherwise the caller's context
    // is current again afterwards.
    static UndistortRectifyPipeline* create(const std::vector<std::shared_ptr<RectificationMesh>>& cameras,
                                            const UndistortRectifyPipelineSettings& settings);
    // Draws camera meshNumber's warp of the texture into the bound framebuffer and viewport; the
    // caller has the pipeline's context current. Throws std::out_of_range for a number that names
    // no camera.
    static void drawWarpMesh(UndistortRectifyPipeline* pipeline, std::uint32_t texture,
                             std::size_t meshNumber);
    // Null is ignored. With useCurrentContext the caller has the pipeline's context current.
    static void destroy(UndistortRectifyPipeline* pipeline);

    UndistortRectifyPipelineSettings settings;
    WindowsOpenGLContextWrapper* context = nullptr;
    WindowsOpenGLContextWrapper* previousContext = nullptr;
    std::vector<std::shared_ptr<RectificationMesh>> cameras;
    std::unordered_map<RenderTargetKey, std::unique_ptr<RenderTargetPair>, RenderTargetKeyHash> renderTargets;
    std::vector<std::unique_ptr<GLTexture>> textures;
    std::unique_ptr<ObjectPool<PixelBufferObject>> pixelBufferPool;
    std::vector<std::shared_ptr<PixelBufferObject>> cameraPixelBuffers;
    std::unique_ptr<WarpMeshShader> warpShader;
    std::shared_ptr<GLContextGroup> contextGroup;
};

}  // namespace kv
