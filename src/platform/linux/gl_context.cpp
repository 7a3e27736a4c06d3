/*
 * Wraps EGL so that desktop GL contexts can be made and bound with no window. The usual path runs
 * from the display through a config to a context, which is then bound to a thread; what was bound
 * before can be read first and put back afterwards. Failures come back as null or false, and the
 * reason is read separately from EGL's error state. The binding, the error state and the selected
 * API belong to the calling thread, while the display is shared by the process.
 */
#include "platform/gl_context.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstring>
#include <cstdio>

namespace kv::platform {

namespace {

// Contexts are looked up and bound for the API selected on each thread; ours is desktop GL.
void selectDesktopGL() noexcept {
    // EGL keeps the selected API per thread, hence the thread_local flag; it stays false after a
    // failure, so the next call tries again.
    thread_local bool selected = false;
    if (!selected) selected = eglBindAPI(EGL_OPENGL_API) == EGL_TRUE;
}

bool hasExtension(const char* list, const char* name) noexcept {
    if (list == nullptr) return false;
    const std::size_t length = std::strlen(name);
    // A bare substring match is not enough: in EGL_KHR_create_context_no_error the name
    // EGL_KHR_create_context is found but followed by an underscore, so the search moves on past
    // it.
    for (const char* p = list; (p = std::strstr(p, name)) != nullptr; p += length) {
        const bool startsWord = p == list || p[-1] == ' ';
        const bool endsWord = p[length] == ' ' || p[length] == '\0';
        if (startsWord && endsWord) return true;
    }
    return false;
}

}  // namespace

GLDisplayHandle defaultGLDisplay() noexcept {
    // The static's initialiser runs once even when threads race for it, and a failure is kept too:
    // later calls return the same null.
    static EGLDisplay display = [] {
        // Never the default display: without a window system it may pick a platform that needs one.
        auto getPlatformDisplay =
            reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (getPlatformDisplay == nullptr) return EGLDisplay(EGL_NO_DISPLAY);
        EGLDisplay d = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (d == EGL_NO_DISPLAY) return d;
        EGLint major = 0, minor = 0;
        if (eglInitialize(d, &major, &minor) != EGL_TRUE) return EGLDisplay(EGL_NO_DISPLAY);
        return d;
    }();
    return display;
}

GLConfigHandle chooseGLConfig(GLDisplayHandle display) noexcept {
    if (display == nullptr) return nullptr;
    // Without a surface type the driver reports success and hands back no config.
    const EGLint attributes[] = {EGL_SURFACE_TYPE,
                                 EGL_PBUFFER_BIT,
                                 EGL_RENDERABLE_TYPE,
                                 EGL_OPENGL_BIT,
                                 EGL_RED_SIZE,
                                 8,
                                 EGL_GREEN_SIZE,
                                 8,
                                 EGL_BLUE_SIZE,
                                 8,
                                 EGL_DEPTH_SIZE,
                                 16,
                                 EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    // EGL reports success with a count of zero when nothing matches, so the count is checked as
    // well.
    if (eglChooseConfig(display, attributes, &config, 1, &count) != EGL_TRUE || count < 1) return nullptr;
    return config;
}

GLConfigHandle configOfGLContext(GLDisplayHandle display, GLContextHandle context) noexcept {
    EGLint id = 0;
    if (eglQueryContext(display, context, EGL_CONFIG_ID, &id) != EGL_TRUE) return nullptr;
    // A config ID names one config, and EGL ignores other attributes when it is given, so at most
    // one comes back.
    const EGLint attributes[] = {EGL_CONFIG_ID, id, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    if (eglChooseConfig(display, attributes, &config, 1, &count) != EGL_TRUE || count < 1) return nullptr;
    return config;
}

bool glContextVersionRequestSupported(GLDisplayHandle display) noexcept {
    if (display == nullptr) return false;
    const char* version = eglQueryString(display, EGL_VERSION);
    int major = 0, minor = 0;
    // EGL 1.5 took the version attributes into its core; an older display, such as 1.4, must list
    // the extension.
    if (version != nullptr && std::sscanf(version, "%d.%d", &major, &minor) == 2 &&
        (major > 1 || (major == 1 && minor >= 5)))
        return true;
    return hasExtension(eglQueryString(display, EGL_EXTENSIONS), "EGL_KHR_create_context");
}

GLContextHandle createDefaultGLContext(GLDisplayHandle display, GLConfigHandle config) noexcept {
    selectDesktopGL();
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, nullptr);
    return context == EGL_NO_CONTEXT ? nullptr : context;
}

GLContextHandle createGLContext(GLDisplayHandle display, GLConfigHandle config,
                                GLContextHandle share) noexcept {
    selectDesktopGL();
    // The version attributes need a display for which glContextVersionRequestSupported returns
    // true.
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 2, EGL_CONTEXT_MINOR_VERSION, 1, EGL_NONE};
    EGLContext context =
        eglCreateContext(display, config, share == nullptr ? EGL_NO_CONTEXT : share, attributes);
    return context == EGL_NO_CONTEXT ? nullptr : context;
}

void destroyGLContext(GLDisplayHandle display, GLContextHandle context) noexcept {
    if (display != nullptr && context != nullptr) eglDestroyContext(display, context);
}

GLBinding currentGLBinding() noexcept {
    selectDesktopGL();
    GLBinding binding;
    binding.context = eglGetCurrentContext();
    // With no context the result is all null, display included, and bindGLContext would refuse it.
    if (binding.context == EGL_NO_CONTEXT) return GLBinding{};
    binding.display = eglGetCurrentDisplay();
    binding.drawSurface = eglGetCurrentSurface(EGL_DRAW);
    binding.readSurface = eglGetCurrentSurface(EGL_READ);
    return binding;
}

bool bindGLContext(const GLBinding& binding) noexcept {
    selectDesktopGL();
    if (binding.display == nullptr) return false;
    // EGL demands that both surfaces be absent when the context is, so any surfaces in the binding
    // are ignored here.
    if (binding.context == nullptr)
        return eglMakeCurrent(binding.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT) == EGL_TRUE;
    return eglMakeCurrent(binding.display, binding.drawSurface, binding.readSurface, binding.context) ==
           EGL_TRUE;
}

std::uint32_t takeGLContextError() noexcept {
    // EGL overwrites this state with each call on the thread, so it has to be read straight after
    // the failure, before another function here is used.
    return static_cast<std::uint32_t>(eglGetError());
}

const char* glContextErrorName(std::uint32_t code) noexcept {
    switch (code) {
        case EGL_SUCCESS:
            return "EGL_SUCCESS";
        case EGL_NOT_INITIALIZED:
            return "EGL_NOT_INITIALIZED";
        case EGL_BAD_ACCESS:
            return "EGL_BAD_ACCESS";
        case EGL_BAD_ALLOC:
            return "EGL_BAD_ALLOC";
        case EGL_BAD_ATTRIBUTE:
            return "EGL_BAD_ATTRIBUTE";
        case EGL_BAD_CONFIG:
            return "EGL_BAD_CONFIG";
        case EGL_BAD_CONTEXT:
            return "EGL_BAD_CONTEXT";
        case EGL_BAD_CURRENT_SURFACE:
            return "EGL_BAD_CURRENT_SURFACE";
        case EGL_BAD_DISPLAY:
            return "EGL_BAD_DISPLAY";
        case EGL_BAD_MATCH:
            return "EGL_BAD_MATCH";
        case EGL_BAD_NATIVE_PIXMAP:
            return "EGL_BAD_NATIVE_PIXMAP";
        case EGL_BAD_NATIVE_WINDOW:
            return "EGL_BAD_NATIVE_WINDOW";
        case EGL_BAD_PARAMETER:
            return "EGL_BAD_PARAMETER";
        case EGL_BAD_SURFACE:
            return "EGL_BAD_SURFACE";
        case EGL_CONTEXT_LOST:
            return "EGL_CONTEXT_LOST";
        default:
            return "unknown error";
    }
}

}  // namespace kv::platform
