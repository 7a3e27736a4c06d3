#pragma once

#include <cstdint>

namespace kv {

// One 2D texture on the calling thread's current context, in one of a few fixed pixel layouts.
class GLTexture {
  public:
    GLTexture() = default;
    GLTexture(const GLTexture&) = delete;
    GLTexture& operator=(const GLTexture&) = delete;
    ~GLTexture() { release(); }

    // Each creator replaces an existing texture and leaves the new one bound on the active unit.
    void createRGBA8(std::uint64_t width, std::uint64_t height, std::uint32_t filter);
    // 32-bit float channels, so values are not clamped to 8 bits.
    void createRGBAFloat(std::uint64_t width, std::uint64_t height, std::uint32_t filter);
    void createR8(std::uint64_t width, std::uint64_t height, std::uint32_t filter);
    void createRG8(std::uint64_t width, std::uint64_t height, std::uint32_t filter);
    // Linear filtering with depth comparison; unbound afterwards.
    void createDepth24(std::uint64_t width, std::uint64_t height);
    void create(std::uint64_t width, std::uint64_t height, std::uint64_t byteSize, std::uint32_t format,
                std::uint32_t internalFormat, std::uint32_t type, std::uint32_t filter);

    // Replaces the whole image from tightly packed rows in the texture's format and type, whatever
    // the caller's unpack state (which is left as it was). False when there is no texture.
    bool upload(const void* pixels);

    void release();

    std::uint32_t glName() const { return name_; }
    std::uint64_t width() const { return width_; }
    std::uint64_t height() const { return height_; }
    std::uint64_t byteSize() const { return byteSize_; }
    std::uint32_t format() const { return format_; }
    std::uint32_t type() const { return type_; }

  private:
    std::uint32_t name_ = 0;
    std::uint64_t width_ = 0;
    std::uint64_t height_ = 0;
    std::uint64_t byteSize_ = 0;
    std::uint32_t format_ = 0;
    std::uint32_t type_ = 0;
};

}  // namespace kv
