#pragma once

#include <cstdint>

namespace kv::platform {

// Desktop OpenGL contexts without a window system: one off-screen display for the process, contexts
// made current without surfaces. Handles are opaque; null is "none" for every kind.
using GLDisplayHandle = void*;
using GLConfigHandle = void*;
using GLSurfaceHandle = void*;
using GLContextHandle = void*;

// What a thread has bound: the display, its draw and read surfaces and the context.
struct GLBinding {
    GLDisplayHandle display = nullptr;
    GLSurfaceHandle drawSurface = nullptr;
    GLSurfaceHandle readSurface = nullptr;
    GLContextHandle context = nullptr;
};

// The process's off-screen display, opened and initialised on first use; null when it cannot be.
GLDisplayHandle defaultGLDisplay() noexcept;

// A config that renders desktop GL off-screen with a colour and a 16-bit depth buffer; null when
// the display offers none.
GLConfigHandle chooseGLConfig(GLDisplayHandle display) noexcept;

// The config a context was made with; null when it cannot be found.
GLConfigHandle configOfGLContext(GLDisplayHandle display, GLContextHandle context) noexcept;

// Whether contexts can be asked for a version (the display speaks the context-creation attributes).
bool glContextVersionRequestSupported(GLDisplayHandle display) noexcept;

// A context of the driver's default version, made without attributes.
GLContextHandle createDefaultGLContext(GLDisplayHandle display, GLConfigHandle config) noexcept;

// A context of desktop GL 2.1 or later without a profile, sharing objects with `share` (or nobody).
GLContextHandle createGLContext(GLDisplayHandle display, GLConfigHandle config,
                                GLContextHandle share) noexcept;

void destroyGLContext(GLDisplayHandle display, GLContextHandle context) noexcept;

// The calling thread's binding; all null when no context is current.
GLBinding currentGLBinding() noexcept;

// Binds the context with its surfaces on the calling thread; a null context unbinds whatever the
// thread has on that display. False when the driver refuses.
bool bindGLContext(const GLBinding& binding) noexcept;

// The thread's last error code of these calls, cleared by reading it.
std::uint32_t takeGLContextError() noexcept;

// The code that means no error.
constexpr std::uint32_t kGLContextSuccess = 0x3000;

// The name of an error code ("EGL_BAD_ACCESS"); "unknown error" for codes without a name.
const char* glContextErrorName(std::uint32_t code) noexcept;

}  // namespace kv::platform
