#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/gl_context.h"

namespace kv {

// One OpenGL context the library owns or has recognised. Ours are bound without surfaces; a wrapped
// application context keeps the surfaces it was current with. The sharing-only context belongs to
// the same share group and is never bound: contexts that must share with this one are made against
// it, so they can be created while this one is current on another thread.
struct WindowsOpenGLContextWrapper {
    platform::GLDisplayHandle display = nullptr;
    platform::GLSurfaceHandle drawSurface = nullptr;
    platform::GLSurfaceHandle readSurface = nullptr;
    platform::GLContextHandle renderingContext = nullptr;
    platform::GLContextHandle sharingContext = nullptr;
    // Thread that last bound the wrapper through makeCurrent; 0 when not bound that way. Read by
    // other threads only to warn about a context bound twice.
    std::atomic<std::int64_t> ownerThread{0};
    // "Window_n" for ours, in creation order; empty for an application context.
    std::string label;

    // A new registered context sharing with parent's group (with nobody for null), or null. The
    // calling thread's binding is the same afterwards.
    static WindowsOpenGLContextWrapper* create(WindowsOpenGLContextWrapper* parent);
    // Unbinds the wrapper if it is the caller's current one, deletes its contexts, unregisters and
    // frees it; wrapper becomes null.
    static void destroy(WindowsOpenGLContextWrapper*& wrapper);
    // The wrapper of the thread's current context, wrapping an application context on first sight;
    // null when nothing is current.
    static WindowsOpenGLContextWrapper* current();
    // Binds target on the calling thread, or unbinds the current context for null.
    static bool makeCurrent(WindowsOpenGLContextWrapper* target);
};

namespace gl_registry {

// "NO_ERROR" for success, else the error's name and " (error code N)".
std::string lastErrorText(std::uint32_t code);
// Loads the GL entry points once, on a context of the registry's own; retried until it succeeds.
bool ensureGlewInitialised();
// Wrappers now registered.
std::size_t registeredCount();

}  // namespace gl_registry

}  // namespace kv
