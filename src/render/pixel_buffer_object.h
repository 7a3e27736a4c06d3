#pragma once

#include <cstdint>
#include <memory>

namespace kv {

class GLContextGroup;
struct WindowsOpenGLContextWrapper;

// A GL buffer for pixel transfers. Its last holder may drop it on any thread: the destructor
// deletes the buffer on a context of the buffer's group, binding one of the group's contexts when
// the thread has none of them current.
class PixelBufferObject {
  public:
    PixelBufferObject() = default;
    PixelBufferObject(const PixelBufferObject&) = delete;
    PixelBufferObject& operator=(const PixelBufferObject&) = delete;
    ~PixelBufferObject();

    // Storage of at least byteSize bytes with that usage, on the current context; reallocated only
    // for more bytes or another usage (the group is taken only then).
    void reserve(std::uint64_t byteSize, std::uint32_t usage, std::shared_ptr<GLContextGroup> group);

    std::uint32_t name() const { return name_; }
    std::uint64_t capacity() const { return capacity_; }
    std::uint32_t usage() const { return usage_; }
    const std::shared_ptr<GLContextGroup>& group() const { return group_; }

  private:
    // Makes a context of the group current unless the base context or the thread's own context of
    // the group already is. After a switch the group's mutex stays locked until the deletion ends.
    void bindGroupContext();

    std::uint32_t name_ = 0;
    std::uint64_t capacity_ = 0;
    std::uint32_t usage_ = 0;
    std::shared_ptr<GLContextGroup> group_;
    WindowsOpenGLContextWrapper* previousContext_ = nullptr;
    bool switched_ = false;
};

}  // namespace kv
