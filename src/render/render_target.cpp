/*
 * Creates an off-screen framebuffer, runs drawing passes on it and turns colour-coded depth back
 * into a float image. A pass runs from beginDrawing, which saves the caller's state, to
 * endDrawing, which restores it; readDepth belongs between the two, while the target is still
 * bound. With a sample count other than 1, drawing goes to multisampled renderbuffers and resolve
 * copies the result into a second framebuffer backed by the colour texture. The resolved_ flag
 * ties these steps together: a new pass clears it and a resolve sets it.
 */
#include "render/render_target.h"

#include <GL/glew.h>

#include <cstring>

#include "core/math/nan.h"
#include "render/gl_context_registry.h"

namespace kv {

namespace {

// Attaches to whatever framebuffer is bound at GL_FRAMEBUFFER, so the caller binds its own first.
// The new renderbuffer stays bound afterwards.
GLuint makeRenderbuffer(GLenum internalFormat, GLsizei width, GLsizei height, GLenum attachment) {
    GLuint name = 0;
    glGenRenderbuffers(1, &name);
    glBindRenderbuffer(GL_RENDERBUFFER, name);
    glRenderbufferStorage(GL_RENDERBUFFER, internalFormat, width, height);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, attachment, GL_RENDERBUFFER, name);
    return name;
}

// Setting the name to 0 turns a repeated release into a no-op and lets a later create start from
// an empty state.
void deleteRenderbuffer(std::uint32_t& name) {
    if (name == 0) return;
    const GLuint n = name;
    glDeleteRenderbuffers(1, &n);
    name = 0;
}

void deleteFramebuffer(std::uint32_t& name) {
    if (name == 0) return;
    const GLuint n = name;
    glDeleteFramebuffers(1, &n);
    name = 0;
}

}  // namespace

void RenderTarget::create(std::int32_t width, std::int32_t height, std::int32_t colorKind,
                          std::int32_t depthKind, std::int32_t sampleCount) {
    // Recognises an application's context on first sight, which loads the entry points used below.
    WindowsOpenGLContextWrapper::current();
    depthKind_ = depthKind;
    sampleCount_ = sampleCount;
    width_ = width;
    height_ = height;
    colorKind_ = colorKind;

    GLint activeUnit = GL_TEXTURE0, texture = 0, framebuffer = 0;
    glGetIntegerv(GL_ACTIVE_TEXTURE, &activeUnit);
    // Texture work is done on unit 2, so the 2D binding has to be read after this switch; read
    // earlier, it would be that of the caller's active unit.
    glActiveTexture(GL_TEXTURE2);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &framebuffer);

    GLuint fbo = 0;
    glGenFramebuffers(1, &fbo);
    framebuffer_ = fbo;
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    // A negative size converted straight to unsigned would become enormous, so it is taken as 0
    // for the textures.
    const auto w = static_cast<std::uint64_t>(width < 0 ? 0 : width);
    const auto h = static_cast<std::uint64_t>(height < 0 ? 0 : height);

    if (sampleCount == 1) {
        GLTexture* attached = nullptr;
        switch (colorKind) {
            case kColorNone:
                colorTexture_.release();
                break;
            case kColorRGBA8:
                colorTexture_.createRGBA8(w, h, GL_LINEAR);
                attached = &colorTexture_;
                break;
            case kColorRGBAFloat:
                colorTexture_.createRGBAFloat(w, h, GL_LINEAR);
                attached = &colorTexture_;
                break;
            case kColorRenderbuffer:
                colorRenderbuffer_ = makeRenderbuffer(GL_RGBA, width, height, GL_COLOR_ATTACHMENT0);
                break;
            case kColorR8:
                colorTexture_.createR8(w, h, GL_LINEAR);
                attached = &colorTexture_;
                break;
            default:
                break;
        }
        if (attached != nullptr)
            glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, attached->glName(),
                                   0);
        switch (depthKind) {
            case 0:
                depthRenderbuffer_ =
                    makeRenderbuffer(GL_DEPTH_COMPONENT16, width, height, GL_DEPTH_ATTACHMENT);
                break;
            case 1:
                depthTexture_.createDepth24(w, h);
                glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D,
                                       depthTexture_.glName(), 0);
                break;
            case 2:
                // One packed renderbuffer serves depth and stencil, so the same name is attached
                // at both points.
                depthRenderbuffer_ =
                    makeRenderbuffer(GL_DEPTH24_STENCIL8, width, height, GL_DEPTH_ATTACHMENT);
                glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_STENCIL_ATTACHMENT, GL_RENDERBUFFER,
                                          depthRenderbuffer_);
                break;
            default:
                break;
        }
    } else {
        // The colour and depth kinds are not consulted on this path: it uses RGBA8 colour and
        // 16-bit depth, with an RGBA8 texture to receive the resolved pixels.
        GLuint rb = 0;
        glGenRenderbuffers(1, &rb);
        multisampledDepthRenderbuffer_ = rb;
        glBindRenderbuffer(GL_RENDERBUFFER, rb);
        glRenderbufferStorageMultisample(GL_RENDERBUFFER, sampleCount, GL_DEPTH_COMPONENT16, width, height);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, rb);
        glGenRenderbuffers(1, &rb);
        multisampledColorRenderbuffer_ = rb;
        glBindRenderbuffer(GL_RENDERBUFFER, rb);
        glRenderbufferStorageMultisample(GL_RENDERBUFFER, sampleCount, GL_RGBA8, width, height);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rb);
        GLuint resolveFbo = 0;
        glGenFramebuffers(1, &resolveFbo);
        resolveFramebuffer_ = resolveFbo;
        glBindFramebuffer(GL_FRAMEBUFFER, resolveFbo);
        colorTexture_.createRGBA8(w, h, GL_LINEAR);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colorTexture_.glName(),
                               0);
    }
    glCheckFramebufferStatus(GL_FRAMEBUFFER);

    glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(framebuffer));
    // Must come before the active unit is restored, because the saved texture belongs to unit 2.
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture));
    glActiveTexture(static_cast<GLenum>(activeUnit));
    created_ = true;
}

// There is one saved_ record, so passes cannot be nested: a second begin would overwrite the
// caller's state with this target's own.
void RenderTarget::beginDrawing(bool clear) {
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &saved_.framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glGetIntegerv(GL_VIEWPORT, saved_.viewport);
    glViewport(0, 0, width_, height_);
    saved_.scissor = glIsEnabled(GL_SCISSOR_TEST) == GL_TRUE;
    // The scissor test also limits glClear, so leaving it on could keep old pixels outside the
    // caller's rectangle.
    if (saved_.scissor) glDisable(GL_SCISSOR_TEST);
    if (clear) {
        glGetFloatv(GL_COLOR_CLEAR_VALUE, saved_.clearColor);
        saved_.clearColorSaved = true;
        // Zero in red and green is depth code 0, so pixels that nothing is drawn on come out of
        // readDepth as NaN.
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    }
    if (sampleCount_ != 1) resolved_ = false;
}

void RenderTarget::endDrawing() {
    // Resolving changes the framebuffer bindings, so it has to happen before the caller's
    // framebuffer is put back.
    resolve();
    if (saved_.scissor) glEnable(GL_SCISSOR_TEST);
    glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(saved_.framebuffer));
    glViewport(saved_.viewport[0], saved_.viewport[1], saved_.viewport[2], saved_.viewport[3]);
    if (saved_.clearColorSaved)
        glClearColor(saved_.clearColor[0], saved_.clearColor[1], saved_.clearColor[2], saved_.clearColor[3]);
    // Clears clearColorSaved too; otherwise a later pass without a clear would restore an outdated
    // clear colour.
    saved_ = PassState{};
}

void RenderTarget::resolve() {
    // Does nothing for a single-sampled target, nor for a second call within a pass, such as
    // endDrawing after readDepth.
    if (sampleCount_ == 1 || resolved_) return;
    const GLenum discard = GL_DEPTH_ATTACHMENT;
    glInvalidateFramebuffer(GL_READ_FRAMEBUFFER, 1, &discard);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer_);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, resolveFramebuffer_);
    glBlitFramebuffer(0, 0, width_, height_, 0, 0, width_, height_, GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT,
                      GL_NEAREST);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    // Leaves the single-sampled framebuffer bound, because glReadPixels in readDepth cannot read
    // from a multisampled one.
    glBindFramebuffer(GL_FRAMEBUFFER, resolveFramebuffer_);
    resolved_ = true;
}

void RenderTarget::readDepth(float metresPerLevel, float scale) {
    resolve();
    // Emptied first, so a target without area leaves an empty image instead of the depths of an
    // earlier read.
    depthImage_.allocate(0, 0);
    if (readBack_.width != width_ || readBack_.height != height_) readBack_.allocate(width_, height_);
    if (width_ <= 0 || height_ <= 0) return;
    glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, readBack_.pixels.data);
    depthImage_.allocate(width_, height_);
    std::uint32_t unknownBits;
    const float unknown = unknownFloat();
    std::memcpy(&unknownBits, &unknown, sizeof unknownBits);
    // Locals: a store through out could otherwise change the bounds as far as the compiler knows.
    const std::int32_t width = width_, height = height_;
    const float factor = scale;
    const float levelSize = metresPerLevel;
    for (std::int32_t y = 0; y < height; ++y) {
        const unsigned char* in = reinterpret_cast<const unsigned char*>(readBack_.row(y));
        // GL returns the bottom row first. With a height of 480, input row 0 goes to output row
        // 479, which puts the top row first.
        float* out = depthImage_.row(height - 1 - y);
        // Whole pixels as words (red in the low byte) and a select by mask, so the loop runs on vectors.
        for (std::int32_t x = 0; x < width; ++x) {
            std::uint32_t pixel;
            std::memcpy(&pixel, in + 4 * x, sizeof pixel);
            // Red is the high byte and green the low one: red 3 and green 232 give 3 * 256 + 232 =
            // 1000.
            const std::uint32_t code = ((pixel & 0xFFu) << 8) | ((pixel >> 8) & 0xFFu);
            const float value = static_cast<float>(static_cast<std::int32_t>(code)) * factor * levelSize;
            std::uint32_t valueBits;
            std::memcpy(&valueBits, &value, sizeof valueBits);
            // Code 0 gives 0 - 1, a mask of all ones that selects the NaN bits; any other code
            // gives 0 and keeps the computed value.
            const std::uint32_t empty = 0u - static_cast<std::uint32_t>(code == 0);
            const std::uint32_t bits = (valueBits & ~empty) | (unknownBits & empty);
            std::memcpy(out + x, &bits, sizeof bits);
        }
    }
}

void RenderTarget::releaseGL() {
    // Expects a current GL context that shares these objects. Without an earlier create it makes
    // no GL call.
    if (!created_) return;
    deleteRenderbuffer(depthRenderbuffer_);
    deleteRenderbuffer(colorRenderbuffer_);
    deleteFramebuffer(framebuffer_);
    deleteRenderbuffer(multisampledDepthRenderbuffer_);
    deleteRenderbuffer(multisampledColorRenderbuffer_);
    deleteFramebuffer(resolveFramebuffer_);
    colorTexture_.release();
    depthTexture_.release();
    created_ = false;
}

}  // namespace kv
