/*
 * Replaces a group's main context with a new child and destroys the contexts that the group owns.
 */
#include "render/gl_context_group.h"

#include "render/gl_context_registry.h"

namespace kv {

GLContextGroup::~GLContextGroup() {
    for (auto& entry : perThread_) WindowsOpenGLContextWrapper::destroy(entry.second);
    perThread_.clear();
    if (fallbackContext_ != nullptr) WindowsOpenGLContextWrapper::destroy(fallbackContext_);
}

void GLContextGroup::switchToFallback() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Created before mainContext_ is cleared, because the parent's sharingContext is what puts the
    // child in the group.
    fallbackContext_ = WindowsOpenGLContextWrapper::create(mainContext_);
    mainContext_ = nullptr;
}

std::size_t GLContextGroup::perThreadContextCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return perThread_.size();
}

}  // namespace kv
