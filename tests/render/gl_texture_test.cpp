/*
 * Checks a texture wrapper against GL itself: textures are created in several formats, filled
 * through upload, and read back or queried with plain GL calls. Creation has to come before
 * upload, which returns false while there is no texture, and release takes the object back to that
 * state. The tests also pin what the wrapper leaves behind in the context, namely the unpack
 * settings and the 2D binding.
 */
#include "render/gl_texture.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <vector>

#include "gl_test_support.h"

namespace kv {
namespace {

using GLTextureTest = test::GLTest;

TEST_F(GLTextureTest, OddWidthPlaneUploadsUnskewedAndKeepsTheCallersUnpackState) {
    constexpr int w = 641, h = 5;
    std::vector<unsigned char> plane(w * h);
    for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<unsigned char>(i * 7 + i / w);
    // If the upload honoured these two settings it would step 704 bytes per row, 700 rounded up to
    // a multiple of 8, while the plane's rows are 641 bytes apart.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 8);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 700);
    GLTexture texture;
    texture.createR8(w, h, GL_LINEAR);
    EXPECT_EQ(texture.byteSize(), static_cast<std::uint64_t>(w * h));
    ASSERT_TRUE(texture.upload(plane.data()));
    GLint alignment = 0, rowLength = 0;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    glGetIntegerv(GL_UNPACK_ROW_LENGTH, &rowLength);
    EXPECT_EQ(alignment, 8);
    EXPECT_EQ(rowLength, 700);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);

    std::vector<unsigned char> back(plane.size());
    // The default pack alignment of 4 would pad the first four rows to 644 bytes and write 3217
    // bytes in all, past the end of the 3205-byte vector.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glBindTexture(GL_TEXTURE_2D, texture.glName());
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_UNSIGNED_BYTE, back.data());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    EXPECT_EQ(back, plane);
}

TEST_F(GLTextureTest, FloatTextureKeepsValuesAboveOne) {
    GLTexture texture;
    texture.createRGBAFloat(2, 1, GL_NEAREST);
    EXPECT_EQ(texture.byteSize(), 2u * 1u * 16u);
    GLint internalFormat = 0;
    // Nothing is bound here first, so the query relies on creation leaving the texture bound,
    // unlike the depth texture below.
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &internalFormat);
    EXPECT_EQ(internalFormat, GL_RGBA32F);
    const float pixels[8] = {1500.5f, -2.0f, 0.25f, 1.0f, 3.0f, 4.0f, 5.0f, 6.0f};
    ASSERT_TRUE(texture.upload(pixels));
    float back[8] = {};
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_FLOAT, back);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(back[i], pixels[i]);
}

TEST_F(GLTextureTest, RecreatingReplacesAndReleaseForgets) {
    GLTexture texture;
    const unsigned char pixel[4] = {};
    EXPECT_FALSE(texture.upload(pixel));
    texture.createRGBA8(4, 4, GL_LINEAR);
    const GLuint first = texture.glName();
    EXPECT_EQ(glIsTexture(first), GL_TRUE);
    texture.createRG8(3, 2, GL_NEAREST);
    // Creating again deletes the earlier name, so a copy of it must not be used after this call.
    EXPECT_EQ(glIsTexture(first), GL_FALSE);
    EXPECT_EQ(texture.byteSize(), 12u);
    EXPECT_EQ(texture.format(), static_cast<std::uint32_t>(GL_RG));
    const GLuint second = texture.glName();
    texture.release();
    EXPECT_EQ(texture.glName(), 0u);
    EXPECT_EQ(texture.width(), 0u);
    EXPECT_EQ(glIsTexture(second), GL_FALSE);
    EXPECT_FALSE(texture.upload(pixel));
}

TEST_F(GLTextureTest, DepthTextureComparesAndIsUnbound) {
    GLTexture texture;
    texture.createDepth24(8, 8);
    GLint bound = -1;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(bound, 0);
    glBindTexture(GL_TEXTURE_2D, texture.glName());
    GLint mode = 0;
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_MODE, &mode);
    EXPECT_EQ(mode, GL_COMPARE_REF_TO_TEXTURE);
}

}  // namespace
}  // namespace kv
