/*
 * Manages one GL buffer for pixel uploads, from storage made on demand to deletion on a context
 * that shares it. The group given to reserve is what the destructor later uses to find such a
 * context. After a context switch the group's mutex is locked in bindGroupContext and unlocked in
 * the destructor, so the two must be changed together.
 */
#include "render/pixel_buffer_object.h"

#include <GL/glew.h>

#include "platform/thread_id.h"
#include "render/gl_context_group.h"
#include "render/gl_context_registry.h"

namespace kv {

PixelBufferObject::~PixelBufferObject() {
    if (name_ != 0) {
        bindGroupContext();
        const GLuint name = name_;
        glDeleteBuffers(1, &name);
        name_ = 0;
        if (switched_) {
            if (previousContext_ != nullptr) WindowsOpenGLContextWrapper::makeCurrent(previousContext_);
            switched_ = false;
            group_->mutex_.unlock();
        }
    }
    group_.reset();
}

void PixelBufferObject::reserve(std::uint64_t byteSize, std::uint32_t usage,
                                std::shared_ptr<GLContextGroup> group) {
    // After 4096 bytes, a request for 1024 with the same usage returns here and keeps the earlier
    // group.
    if (name_ != 0 && capacity_ >= byteSize && usage_ == usage) return;
    capacity_ = byteSize;
    usage_ = usage;
    group_ = std::move(group);
    GLuint name = name_;
    if (name != 0) glDeleteBuffers(1, &name);
    glGenBuffers(1, &name);
    name_ = name;
    GLint previous = 0;
    glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &previous);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, name_);
    glBufferData(GL_PIXEL_UNPACK_BUFFER, static_cast<GLsizeiptr>(capacity_), nullptr, usage_);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, static_cast<GLuint>(previous));
}

void PixelBufferObject::bindGroupContext() {
    WindowsOpenGLContextWrapper* c = WindowsOpenGLContextWrapper::current();
    switched_ = false;
    if (!group_ || c == group_->baseContext()) return;
    group_->mutex_.lock();
    const std::int64_t thread = platform::currentThreadId();
    auto it = group_->perThread_.find(thread);
    if (it == group_->perThread_.end())
        it = group_->perThread_.emplace(thread, WindowsOpenGLContextWrapper::create(group_->baseContext()))
                 .first;
    WindowsOpenGLContextWrapper* w = it->second;
    // The thread's own group context is already current, so nothing is switched and the lock ends
    // here instead of in the destructor.
    if (c == w) {
        group_->mutex_.unlock();
        return;
    }
    previousContext_ = c;
    switched_ = true;
    WindowsOpenGLContextWrapper::makeCurrent(w);
}

}  // namespace kv
