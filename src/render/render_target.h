#pragma once

#include <cstdint>

#include "render/gl_texture.h"
#include "sensor/image/image.h"
#include "sensor/image/pixel_types.h"

namespace kv {

// An off-screen framebuffer with a colour and a depth attachment of selectable kinds, a drawing
// pass that puts the caller's framebuffer, viewport, scissor test and clear colour back, and a
// read-back that decodes a 16-bit depth code held in red and green.
class RenderTarget {
  public:
    // Colour kinds: 0 none (the colour texture released), 1 RGBA8 texture, 2 RGBA float texture,
    // 3 RGBA renderbuffer, 4 untouched, 5 R8 texture. Depth kinds: 0 16-bit renderbuffer, 1 24-bit
    // depth texture, 2 depth-stencil renderbuffer.
    static constexpr std::int32_t kColorNone = 0;
    static constexpr std::int32_t kColorRGBA8 = 1;
    static constexpr std::int32_t kColorRGBAFloat = 2;
    static constexpr std::int32_t kColorRenderbuffer = 3;
    static constexpr std::int32_t kColorUntouched = 4;
    static constexpr std::int32_t kColorR8 = 5;

    RenderTarget() = default;
    RenderTarget(const RenderTarget&) = delete;
    RenderTarget& operator=(const RenderTarget&) = delete;
    // Frees the textures; framebuffers and renderbuffers go only through releaseGL.
    ~RenderTarget() = default;

    // Does not release an earlier creation: owners call releaseGL first. Completeness is not enforced.
    void create(std::int32_t width, std::int32_t height, std::int32_t colorKind, std::int32_t depthKind,
                std::int32_t sampleCount);
    void beginDrawing(bool clear);
    void endDrawing();
    // Inside a pass: depth = ((red * 256 + green) * scale) * metresPerLevel, NaN where the code is 0,
    // top row first.
    void readDepth(float metresPerLevel, float scale);
    void releaseGL();

    std::uint32_t framebuffer() const { return framebuffer_; }
    GLTexture& colorTexture() { return colorTexture_; }
    const Image<float, NoImageInfo>& depthImage() const { return depthImage_; }
    bool created() const { return created_; }
    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }
    std::int32_t colorKind() const { return colorKind_; }
    std::int32_t depthKind() const { return depthKind_; }
    std::int32_t sampleCount() const { return sampleCount_; }

  private:
    void resolve();

    Image<float, NoImageInfo> depthImage_;
    Image<KVVector4<std::uint8_t>, NoImageInfo> readBack_;
    std::uint32_t framebuffer_ = 0;
    std::uint32_t depthRenderbuffer_ = 0;
    std::uint32_t colorRenderbuffer_ = 0;
    bool created_ = false;
    std::int32_t width_ = -1;
    std::int32_t height_ = -1;
    std::int32_t sampleCount_ = 1;
    std::int32_t colorKind_ = 1;
    std::int32_t depthKind_ = 0;
    GLTexture colorTexture_;
    GLTexture depthTexture_;
    std::uint32_t multisampledDepthRenderbuffer_ = 0;
    std::uint32_t multisampledColorRenderbuffer_ = 0;
    std::uint32_t resolveFramebuffer_ = 0;
    bool resolved_ = true;

    struct PassState {
        std::int32_t viewport[4] = {0, 0, 0, 0};
        std::int32_t framebuffer = 0;
        bool scissor = false;
        float clearColor[4] = {0, 0, 0, 0};
        bool clearColorSaved = false;
    } saved_;
};

}  // namespace kv
