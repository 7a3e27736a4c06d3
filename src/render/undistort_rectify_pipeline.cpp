/*
 * Builds, draws with and tears down the GL objects that warp camera images into rectified views.
 * create picks the context, then makes one texture, one mesh and one pixel buffer per camera,
 * while cameras of equal output size share a render target pair. Mesh numbers equal camera
 * indices, which is what drawWarpMesh relies on. destroy releases the objects while the pipeline's
 * context is current, and only then gives up a private context.
 */
#include "render/undistort_rectify_pipeline.h"

#include <GL/glew.h>

#include <algorithm>

#include "render/gl_context_group.h"
#include "render/gl_context_registry.h"
#include "sensor/image/rectification_mesh.h"

namespace kv {

namespace {

// 64-bit FNV-1a over the value's two bytes, low byte first.
std::uint64_t fnv1a(std::int16_t value) {
    // The unsigned copy keeps the shift free of sign extension. 640 is 0x0280, so 0x80 is hashed
    // first and 0x02 second.
    const auto bits = static_cast<std::uint16_t>(value);
    std::uint64_t hash = 14695981039346656037ull;
    for (int shift : {0, 8}) {
        hash ^= (bits >> shift) & 0xFFu;
        hash *= 1099511628211ull;
    }
    return hash;
}

}  // namespace

std::size_t RenderTargetKeyHash::operator()(const RenderTargetKey& key) const {
    // Shifting one hash makes the order count: without it 640x480 and 480x640 would collide, and
    // every square size would hash to 0.
    return static_cast<std::size_t>(fnv1a(key.width) ^ (fnv1a(key.height) << 1));
}

UndistortRectifyPipeline* UndistortRectifyPipeline::create(
    const std::vector<std::shared_ptr<RectificationMesh>>& cameras,
    const UndistortRectifyPipelineSettings& settings) {
    auto* p = new UndistortRectifyPipeline;
    p->settings = settings;
    p->renderTargets.max_load_factor(1.0f);
    p->renderTargets.rehash(8);
    p->pixelBufferPool = std::make_unique<ObjectPool<PixelBufferObject>>(settings.poolSize, true);
    p->cameraPixelBuffers.resize(cameras.size());
    p->warpShader = std::make_unique<WarpMeshShader>();
    p->cameras = cameras;

    if (settings.useCurrentContext) {
        p->context = WindowsOpenGLContextWrapper::current();
    } else {
        p->context = WindowsOpenGLContextWrapper::create(nullptr);
        p->previousContext = WindowsOpenGLContextWrapper::current();
        WindowsOpenGLContextWrapper::makeCurrent(p->context);
    }
    p->contextGroup = std::make_shared<GLContextGroup>(p->context);
    if (!p->warpShader->ready) p->warpShader->initialise();
    glUseProgram(p->warpShader->program);

    std::int32_t maxWidth = 0, maxHeight = 0;
    for (const auto& camera : p->cameras) {
        // A missing camera takes its place with no output and no mesh.
        const std::int32_t w = camera ? std::max(camera->rectifiedIntrinsics.width, 0) : 0;
        const std::int32_t h = camera ? std::max(camera->rectifiedIntrinsics.height, 0) : 0;
        auto texture = std::make_unique<GLTexture>();
        texture->createR8(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), GL_LINEAR);
        p->textures.push_back(std::move(texture));
        auto& pair =
            p->renderTargets[RenderTargetKey{static_cast<std::int16_t>(w), static_cast<std::int16_t>(h)}];
        // operator[] leaves a null pointer for a new size, so a second 640x480 camera finds the
        // first one's pair and builds nothing.
        if (!pair) {
            pair = std::make_unique<RenderTargetPair>();
            pair->full = std::make_shared<RenderTarget>();
            pair->full->create(w, h, RenderTarget::kColorR8, 0, 1);
            if (settings.halfSizeTargets) {
                pair->half = std::make_shared<RenderTarget>();
                pair->half->create(w / 2, h / 2, RenderTarget::kColorR8, 0, 1);
            }
        }
        maxWidth = std::max(maxWidth, w);
        maxHeight = std::max(maxHeight, h);
    }
    // A missing camera still adds an empty mesh; skipping it would shift the numbers of the
    // cameras after it.
    for (const auto& camera : p->cameras) {
        if (camera)
            p->warpShader->addMesh(camera->vertices, camera->textureCoordinates, camera->triangles);
        else
            p->warpShader->addMesh({}, {}, {});
    }

    // The two maxima are taken separately: 640x480 and 400x800 give 640 * 800 = 512000 bytes,
    // enough for either at one byte per pixel. The casts make the product 64-bit.
    const auto bytes = static_cast<std::uint64_t>(maxWidth) * static_cast<std::uint64_t>(maxHeight);
    {
        // Holds the acquired buffers until the block ends, so that none returns to the pool and is
        // handed out again before the rest are reserved.
        std::vector<std::shared_ptr<PixelBufferObject>> warm;
        for (int i = 0; i < settings.poolSize; ++i) {
            warm.push_back(p->pixelBufferPool->acquire());
            warm.back()->reserve(bytes, GL_DYNAMIC_READ, p->contextGroup);
        }
    }
    for (auto& slot : p->cameraPixelBuffers) {
        slot = std::make_shared<PixelBufferObject>();
        slot->reserve(bytes, GL_DYNAMIC_DRAW, p->contextGroup);
    }
    if (!settings.useCurrentContext) WindowsOpenGLContextWrapper::makeCurrent(p->previousContext);
    return p;
}

void UndistortRectifyPipeline::drawWarpMesh(UndistortRectifyPipeline* pipeline, std::uint32_t texture,
                                            std::size_t meshNumber) {
    WarpMeshShader& shader = *pipeline->warpShader;
    if (!shader.ready) shader.initialise();
    // drawMesh sets the sampler with glUniform1i, which acts on the current program, so this comes
    // first.
    glUseProgram(shader.program);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture);
    shader.drawMesh(0, meshNumber);
    glBindTexture(GL_TEXTURE_2D, 0);
}

void UndistortRectifyPipeline::destroy(UndistortRectifyPipeline* p) {
    if (p == nullptr) return;
    WindowsOpenGLContextWrapper* remembered = nullptr;
    if (!p->settings.useCurrentContext) {
        // Buffers that outlive the pipeline are then deleted on a context of the same group.
        p->contextGroup->switchToFallback();
        remembered = WindowsOpenGLContextWrapper::current();
        WindowsOpenGLContextWrapper::makeCurrent(p->context);
    }
    // The targets are shared pointers, and another holder could keep one alive past the clear
    // below. Releasing explicitly ties the GL deletion to this context.
    for (auto& entry : p->renderTargets) {
        if (entry.second->full) entry.second->full->releaseGL();
        if (entry.second->half) entry.second->half->releaseGL();
    }
    p->renderTargets.clear();
    p->renderTargets.rehash(8);
    p->contextGroup.reset();
    // Deletes the program and the meshes' vertex arrays, which belong to the context that drew
    // them.
    p->warpShader.reset();
    p->cameraPixelBuffers.clear();
    p->pixelBufferPool.reset();
    for (auto& texture : p->textures) texture->release();
    p->textures.clear();
    if (!p->settings.useCurrentContext) {
        WindowsOpenGLContextWrapper::makeCurrent(remembered);
        // The private context goes last, after the remembered one is current again; a borrowed
        // context is left alone.
        WindowsOpenGLContextWrapper::destroy(p->context);
    }
    delete p;
}

}  // namespace kv
