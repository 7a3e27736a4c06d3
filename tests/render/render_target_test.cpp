/*
 * Tests an offscreen target that is created, drawn to between beginDrawing and endDrawing, and
 * read back as a depth image. Depth travels as a 16-bit code in the red and green channels;
 * readDepth multiplies it by both of its arguments, turns code 0 into NaN and flips the rows so
 * that GL's bottom row comes last. Creation and passes must give the caller's GL state back. GL
 * objects are freed by an explicit releaseGL, which the tests call while the context is still
 * there.
 */
#include "render/render_target.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "gl_test_support.h"

namespace kv {
namespace {

using RenderTargetTest = test::GLTest;

TEST_F(RenderTargetTest, ClearedTargetReadsBackAllUnknown) {
    RenderTarget target;
    target.create(7, 5, RenderTarget::kColorRGBA8, 0, 1);
    target.beginDrawing(true);
    // The cleared pixels hold code 0, which means unknown and not a distance of zero, hence NaN
    // throughout.
    target.readDepth(0.001f, 1000.0f);
    target.endDrawing();
    const auto& depth = target.depthImage();
    ASSERT_EQ(depth.width, 7);
    ASSERT_EQ(depth.height, 5);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x) EXPECT_TRUE(std::isnan(depth.row(y)[x]));
    target.releaseGL();
}

TEST_F(RenderTargetTest, CodesDecodeWithScaleAndBottomGLRowLandsLast) {
    RenderTarget target;
    target.create(4, 3, RenderTarget::kColorRGBA8, 0, 1);
    target.beginDrawing(true);
    // One pixel at GL's bottom row with red 1 and green 0 (code 256); one at the top row, code 2.
    glEnable(GL_SCISSOR_TEST);
    glScissor(1, 0, 1, 1);
    // An 8-bit channel stores 1/255 as exactly 1, so red 1 and green 0 make the code 1 x 256 + 0.
    glClearColor(1.0f / 255.0f, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    glScissor(2, 2, 1, 1);
    glClearColor(0, 2.0f / 255.0f, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
    target.readDepth(2.0f / 65536.0f, 1000.0f);
    target.endDrawing();
    const auto& depth = target.depthImage();
    // Code 256 gives 256 x 1000 x 2/65536 = 7.8125, and code 2 gives about 0.061. These factors
    // keep the arithmetic simple enough to compare floats exactly.
    EXPECT_EQ(depth.row(2)[1], 256.0f * 1000.0f * (2.0f / 65536.0f));
    EXPECT_EQ(depth.row(0)[2], 2.0f * 1000.0f * (2.0f / 65536.0f));
    // Without the row flip, the pixel of code 256 would have landed here.
    EXPECT_TRUE(std::isnan(depth.row(0)[1]));
    target.releaseGL();
}

TEST_F(RenderTargetTest, PassPutsTheCallersStateBack) {
    RenderTarget outer;
    outer.create(16, 16, RenderTarget::kColorRGBA8, 0, 1);
    glBindFramebuffer(GL_FRAMEBUFFER, outer.framebuffer());
    // Deliberately odd values, so that a pass that restored a default or the target's own size
    // would be noticed.
    glViewport(1, 2, 3, 4);
    glEnable(GL_SCISSOR_TEST);
    glClearColor(0.25f, 0.5f, 0.75f, 1.0f);
    RenderTarget target;
    target.create(8, 8, RenderTarget::kColorR8, 0, 1);
    GLint framebuffer = 0;
    // Creation alone, before any pass, must already leave the caller's framebuffer bound.
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &framebuffer);
    EXPECT_EQ(static_cast<GLuint>(framebuffer), outer.framebuffer());

    target.beginDrawing(true);
    GLint viewport[4] = {};
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[2], 8);
    // A scissor box left on by the caller would clip the pass, so beginDrawing turns it off and
    // endDrawing turns it on again.
    EXPECT_EQ(glIsEnabled(GL_SCISSOR_TEST), GL_FALSE);
    target.endDrawing();

    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &framebuffer);
    EXPECT_EQ(static_cast<GLuint>(framebuffer), outer.framebuffer());
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[0], 1);
    EXPECT_EQ(viewport[1], 2);
    EXPECT_EQ(viewport[2], 3);
    EXPECT_EQ(viewport[3], 4);
    EXPECT_EQ(glIsEnabled(GL_SCISSOR_TEST), GL_TRUE);
    float clear[4] = {};
    glGetFloatv(GL_COLOR_CLEAR_VALUE, clear);
    EXPECT_EQ(clear[1], 0.5f);
    glDisable(GL_SCISSOR_TEST);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    target.releaseGL();
    outer.releaseGL();
}

TEST_F(RenderTargetTest, ColourKindsAttachReleaseOrKeep) {
    RenderTarget target;
    target.create(4, 4, RenderTarget::kColorR8, 0, 1);
    const std::uint32_t r8 = target.colorTexture().glName();
    ASSERT_NE(r8, 0u);
    GLint attached = 0;
    glBindFramebuffer(GL_FRAMEBUFFER, target.framebuffer());
    glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                          GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &attached);
    EXPECT_EQ(static_cast<std::uint32_t>(attached), r8);
    EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // Creating again does not release: the owner does that first (here the framebuffer leaks by design).
    const std::uint32_t firstFramebuffer = target.framebuffer();
    // kColorUntouched leaves the existing colour texture alone while a new framebuffer is made.
    // The old framebuffer is still alive, which is why its name was saved and is deleted by hand.
    target.create(4, 4, RenderTarget::kColorUntouched, 0, 1);
    EXPECT_EQ(target.colorTexture().glName(), r8);
    EXPECT_EQ(glIsFramebuffer(firstFramebuffer), GL_TRUE);
    glDeleteFramebuffers(1, &firstFramebuffer);
    target.releaseGL();
    target.create(4, 4, RenderTarget::kColorR8, 0, 1);
    // In contrast to kColorUntouched, kColorNone releases the colour texture that the previous
    // call made.
    target.create(4, 4, RenderTarget::kColorNone, 0, 1);
    EXPECT_EQ(target.colorTexture().glName(), 0u);
    target.releaseGL();
    EXPECT_FALSE(target.created());
}

TEST_F(RenderTargetTest, CreationPutsTheCallersTextureUnitAndBindingsBack) {
    GLuint mine = 0;
    glGenTextures(1, &mine);
    // The binding is on unit 2 while unit 5 is active, so both the active unit and a binding on
    // another unit are covered.
    glActiveTexture(GL_TEXTURE2);
    glBindTexture(GL_TEXTURE_2D, mine);
    glActiveTexture(GL_TEXTURE5);
    RenderTarget target;
    target.create(8, 8, RenderTarget::kColorRGBA8, 1, 1);
    GLint value = 0;
    glGetIntegerv(GL_ACTIVE_TEXTURE, &value);
    EXPECT_EQ(value, GL_TEXTURE5);
    glActiveTexture(GL_TEXTURE2);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &value);
    EXPECT_EQ(static_cast<GLuint>(value), mine);
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &value);
    EXPECT_EQ(value, 0);
    glActiveTexture(GL_TEXTURE0);
    target.releaseGL();
    glDeleteTextures(1, &mine);
}

TEST_F(RenderTargetTest, MultisampledPassResolvesIntoItsColourTexture) {
    RenderTarget target;
    // The last argument is 4 where the other tests pass 1, which makes this target multisampled.
    // Its samples cannot be read directly and have to be resolved into the colour texture.
    target.create(8, 4, RenderTarget::kColorRGBA8, 0, 4);
    ASSERT_NE(target.colorTexture().glName(), 0u);
    target.beginDrawing(true);
    glClearColor(0, 3.0f / 255.0f, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    // The read resolves first and reads the resolved image.
    target.readDepth(1.0f, 1.0f);
    // Green 3 and red 0 form code 3, and both factors are 1, so the depth is 3.
    EXPECT_EQ(target.depthImage().row(0)[0], 3.0f);
    target.endDrawing();
    // Rows are 8 x 4 = 32 bytes, a multiple of the default pack alignment, so no padding is
    // written. Index 1 is the green byte of the first pixel.
    std::vector<unsigned char> rgba(8 * 4 * 4);
    glBindTexture(GL_TEXTURE_2D, target.colorTexture().glName());
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    EXPECT_EQ(rgba[1], 3);
    GLint framebuffer = -1;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &framebuffer);
    EXPECT_EQ(framebuffer, 0);
    target.releaseGL();
}

}  // namespace
}  // namespace kv
