#pragma once

#include <cstdint>
#include <map>
#include <mutex>

namespace kv {

struct WindowsOpenGLContextWrapper;

// An owner's context plus one private context per thread that needed one, all in the owner's share
// group, so that GL objects of the group can be deleted from any thread.
class GLContextGroup {
  public:
    explicit GLContextGroup(WindowsOpenGLContextWrapper* mainContext) : mainContext_(mainContext) {}
    GLContextGroup(const GLContextGroup&) = delete;
    GLContextGroup& operator=(const GLContextGroup&) = delete;
    // Destroys the per-thread contexts (in ascending thread id) and the fallback; never the main one.
    ~GLContextGroup();

    // Called by the owner before it destroys its main context: a child of it takes its place.
    void switchToFallback();

    // The main context while there is one, else the fallback.
    WindowsOpenGLContextWrapper* baseContext() const {
        return mainContext_ != nullptr ? mainContext_ : fallbackContext_;
    }
    std::size_t perThreadContextCount();

  private:
    friend class PixelBufferObject;

    // Guards the map and, during a deletion, the use of a per-thread context.
    std::mutex mutex_;
    std::map<std::int64_t, WindowsOpenGLContextWrapper*> perThread_;
    WindowsOpenGLContextWrapper* mainContext_;
    WindowsOpenGLContextWrapper* fallbackContext_ = nullptr;
};

}  // namespace kv
