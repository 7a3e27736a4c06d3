/*
 * Allocates 2D textures in fixed layouts and fills them later. The creators pass their formats to
 * create, which allocates storage without pixels and records the format and type that upload
 * needs. A nonzero width_ is the mark that a texture exists: upload and release return at once
 * when it is zero. The calls need a context of the texture's share group to be current.
 */
#include "render/gl_texture.h"

#include <GL/glew.h>

namespace kv {

void GLTexture::create(std::uint64_t width, std::uint64_t height, std::uint64_t byteSize,
                       std::uint32_t format, std::uint32_t internalFormat, std::uint32_t type,
                       std::uint32_t filter) {
    release();
    width_ = width;
    height_ = height;
    byteSize_ = byteSize;
    format_ = format;
    type_ = type;
    GLuint name = 0;
    glGenTextures(1, &name);
    name_ = name;
    glBindTexture(GL_TEXTURE_2D, name_);
    // The default minifying filter expects mipmaps, and only level 0 is allocated, so without a
    // filter set here the texture would be incomplete and could not be sampled.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(filter));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(filter));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internalFormat), static_cast<GLsizei>(width),
                 static_cast<GLsizei>(height), 0, format, type, nullptr);
}

void GLTexture::createRGBA8(std::uint64_t width, std::uint64_t height, std::uint32_t filter) {
    create(width, height, width * height * 4, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE, filter);
}

void GLTexture::createRGBAFloat(std::uint64_t width, std::uint64_t height, std::uint32_t filter) {
    // Four channels of 4 bytes give 16 bytes per pixel, so 640 x 480 makes 4,915,200 bytes.
    create(width, height, width * height * 16, GL_RGBA, GL_RGBA32F, GL_FLOAT, filter);
}

void GLTexture::createR8(std::uint64_t width, std::uint64_t height, std::uint32_t filter) {
    create(width, height, width * height, GL_RED, GL_R8, GL_UNSIGNED_BYTE, filter);
}

void GLTexture::createRG8(std::uint64_t width, std::uint64_t height, std::uint32_t filter) {
    create(width, height, width * height * 2, GL_RG, GL_RG8, GL_UNSIGNED_BYTE, filter);
}

void GLTexture::createDepth24(std::uint64_t width, std::uint64_t height) {
    // Counts 4 bytes per pixel because depth is transferred as GL_UNSIGNED_INT, although 24 bits
    // are requested for storage.
    create(width, height, width * height * 4, GL_DEPTH_COMPONENT, GL_DEPTH_COMPONENT24, GL_UNSIGNED_INT,
           GL_LINEAR);
    // These settings reach the new texture because create leaves it bound. A shadow sampler then
    // returns the comparison, not the depth: a reference of 0.4 against a stored 0.5 passes.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_FUNC, GL_LEQUAL);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);
    glBindTexture(GL_TEXTURE_2D, 0);
}

bool GLTexture::upload(const void* pixels) {
    if (width_ == 0) return false;
    // Planes are packed: a row of an odd-width R8 plane is not a multiple of 4 bytes, and the
    // default alignment would skew every row and read past the end of the plane.
    GLint alignment = 4, rowLength = 0, skipPixels = 0, skipRows = 0;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    glGetIntegerv(GL_UNPACK_ROW_LENGTH, &rowLength);
    glGetIntegerv(GL_UNPACK_SKIP_PIXELS, &skipPixels);
    glGetIntegerv(GL_UNPACK_SKIP_ROWS, &skipRows);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // A row length or skips left over from another image would make GL step by that image's width
    // or start inside the data.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
    glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
    glBindTexture(GL_TEXTURE_2D, name_);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(width_), static_cast<GLsizei>(height_),
                    format_, type_, pixels);
    glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, rowLength);
    glPixelStorei(GL_UNPACK_SKIP_PIXELS, skipPixels);
    glPixelStorei(GL_UNPACK_SKIP_ROWS, skipRows);
    return true;
}

void GLTexture::release() {
    // Makes a second call harmless, such as the destructor's after an explicit release.
    if (width_ == 0) return;
    width_ = 0;
    height_ = 0;
    byteSize_ = 0;
    const GLuint name = name_;
    glDeleteTextures(1, &name);
    name_ = 0;
}

}  // namespace kv
