/*
 * Carries dense left depth into the right view by building a mesh from it on the CPU and drawing
 * that mesh from the right camera's pose. warp() builds the mesh and makes the GL context on first
 * need; render() holds the steps that need that context current: upload, draw and read back. The
 * context and the renderer stay alive between calls, so later frames reuse them until release().
 * Whichever step fails, the caller gets two cleared images and false.
 */
#include "passthrough/views/gpu_depth_warp.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "VL/Matrix4.h"
#include "core/files/logging.h"
#include "mesh/depth_color_mesh.h"
#include "render/depth_mesh_renderer.h"
#include "render/gl_context_registry.h"
#include "render/gpu_mesh_buffers.h"
#include "sensor/camera/intrinsics_matrices.h"

namespace norvik {
namespace {

// Clears only the width of each row, so it does not rely on rows lying directly behind one
// another. All-zero bytes read as 0.0f.
void clear(GpuWarpImage& image) {
    for (int32_t r = 0; r < image.height; ++r) std::memset(image.row(r), 0, sizeof(float) * image.width);
}

// Binds a context for one GL step and gives the thread its previous one back.
class ContextScope {
  public:
    // saved_ is declared before bound_, so the old context is read before the new one replaces it.
    // With the members swapped, the destructor would restore the wrong context.
    explicit ContextScope(kv::WindowsOpenGLContextWrapper* context)
        : saved_(kv::WindowsOpenGLContextWrapper::current()),
          bound_(kv::WindowsOpenGLContextWrapper::makeCurrent(context)) {}
    ~ContextScope() { kv::WindowsOpenGLContextWrapper::makeCurrent(saved_); }
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;
    bool bound() const { return bound_; }

  private:
    kv::WindowsOpenGLContextWrapper* saved_;
    bool bound_;
};

}  // namespace

GpuDepthWarp::GpuDepthWarp() = default;

GpuDepthWarp::~GpuDepthWarp() {
    release();
}

void GpuDepthWarp::release() {
    // Without a context there is no renderer either, because render() makes it only after binding
    // the context.
    if (!context_) return;
    {
        // The renderer's GL objects can only be deleted while their context is current. The inner
        // block ends before the destroy call, so the thread already has its previous context back
        // by then.
        ContextScope scope(context_);
        renderer_.reset();
    }
    kv::WindowsOpenGLContextWrapper::destroy(context_);
    contextFailed_ = false;
}

bool GpuDepthWarp::warp(const kv::GrayCameraImage& leftImage, const GpuWarpImage& leftDepth,
                        const kv::Affine3x4& rightFromLeft, GpuWarpImage& rightSparse,
                        GpuWarpImage& rightConfidence) {
    const int32_t w = leftImage.width, h = leftImage.height;
    const VL::Intrinsics& K = leftImage.info.intrinsics;

    // leftDepth carries no camera data, while the mesh builder takes a depth image with metadata;
    // hence the copy.
    kv::DepthImage depth;
    depth.allocate(leftDepth.width, leftDepth.height);
    for (int32_t r = 0; r < leftDepth.height; ++r)
        std::memcpy(depth.row(r), leftDepth.row(r), sizeof(float) * leftDepth.width);
    depth.info.metadata.depthIntrinsics = K;
    // The colour comes from the left camera itself: no offset between the two.
    const uint8_t camera = leftImage.info.cameraModelCode;
    // A code beyond the table falls back to entry 0. The colour image below gets the same index,
    // so its code names the entry registered here.
    const uint8_t entry = camera < kv::SensorDepthFrameMetadata::kExtrinsicsEntryCount ? camera : 0;
    depth.info.metadata.extrinsicsEntries[entry].registered = 1;
    depth.info.metadata.extrinsicsEntries[entry].setValues(kv::ExtrinsicsValues{0, 0, 0, 0, 0, 0, 0});

    auto colour = std::make_shared<kv::MeshTexture>();
    colour->allocate(w, h);
    colour->info = leftImage.info;
    colour->info.cameraModelCode = entry;
    for (int32_t r = 0; r < h; ++r) {
        const uint8_t* g = leftImage.row(r);
        kv::KVVector4<uint8_t>* c = colour->row(r);
        for (int32_t x = 0; x < w; ++x) c[x] = {g[x], g[x], g[x], 255};
    }
    kv::MeshData mesh;
    kv::buildMeshFromDepthAndColor(mesh, depth, colour, 1, 0.01f);

    // A failed creation is remembered, so the error is logged once and not again for each frame.
    if (!context_ && !contextFailed_) {
        context_ = kv::WindowsOpenGLContextWrapper::create(nullptr);
        if (!context_) {
            contextFailed_ = true;
            kv::logMessage("ERROR",
                           "Right view: no OpenGL context could be made; the GPU warp draws nothing");
        }
    }
    if (context_ && render(mesh, K, w, h, rightFromLeft, rightSparse, rightConfidence)) return true;
    // Stale or undefined pixels must not reach the densifier.
    clear(rightSparse);
    clear(rightConfidence);
    return false;
}

bool GpuDepthWarp::render(const kv::MeshData& mesh, const VL::Intrinsics& K, int32_t w, int32_t h,
                          const kv::Affine3x4& rightFromLeft, GpuWarpImage& rightSparse,
                          GpuWarpImage& rightConfidence) {
    ContextScope scope(context_);
    // If the context could not be bound, GL calls would go to another context or to none.
    if (!scope.bound()) return false;
    if (!renderer_) {
        renderer_ = std::make_unique<kv::DepthMeshRenderer>();
        renderer_->setup(context_, nullptr);
    }
    kv::RenderTarget& target = renderer_->defaultTarget;
    // The target follows the view's size.
    if (!target.created() || target.width() != w || target.height() != h) {
        if (target.created()) target.releaseGL();
        target.create(w, h, kv::RenderTarget::kColorRGBA8, 0, 1);
    }
    // Upload fills the back set and the swap brings it to the front; without the swap this frame's
    // mesh would not be drawn.
    kv::GpuMeshBuffers* back = renderer_->mesh()->lockBackForWrite();
    renderer_->mesh()->upload(back, mesh, kv::kGpuMeshVertices | kv::kGpuMeshFaces, 0);
    // The renderer draws the front set.
    renderer_->mesh()->swap(back);
    // The left intrinsics serve the right view too, so both cameras are taken to share one model.
    const VL::Matrix4 projection = kv::glProjectionMatrixFromIntrinsics(K, 0.05f, 20.0f);
    const float* R = rightFromLeft.rotation();
    const float* t = rightFromLeft.translation();
    // Column by column: R[0] to R[2] are the first column of the rotation, and the translation
    // fills elements 12 to 14.
    const float m[16] = {R[0], R[1], R[2], 0, R[3], R[4], R[5], 0, R[6], R[7], R[8], 0, t[0], t[1], t[2], 1};
    kv::RenderTarget* rendered =
        renderer_->renderDepth(projection, VL::Matrix4(m), 1000.0f, false, 4.0f, &target);
    if (!rendered) return false;
    const kv::Image<float, kv::NoImageInfo>& image = rendered->depthImage();
    // Limits the copy to the area that all the images share; pixels outside it keep the 0 from the
    // clears below.
    const int32_t rows = std::min({h, image.height, rightSparse.height, rightConfidence.height});
    const int32_t cols = std::min({w, image.width, rightSparse.width, rightConfidence.width});
    clear(rightSparse);
    clear(rightConfidence);
    for (int32_t r = 0; r < rows; ++r) {
        const float* v = image.row(r);
        float* d = rightSparse.row(r);
        float* c = rightConfidence.row(r);
        for (int32_t x = 0; x < cols; ++x) {
            // NaN marks a pixel the mesh does not cover; it stays 0 in both images.
            if (std::isnan(v[x])) continue;
            d[x] = v[x];
            c[x] = kConfidence;
        }
    }
    return true;
}

}  // namespace norvik
