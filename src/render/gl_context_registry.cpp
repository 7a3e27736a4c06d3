/*
 * Creates, recognises, binds and destroys OpenGL contexts, and keeps a process-wide list that
 * leads from a context handle back to its wrapper. create makes two contexts per wrapper, once
 * ensureGlewInitialised has loaded the GL entry points on a context kept for that. makeCurrent and
 * destroy compare their argument with current, which looks up the thread's bound handle and wraps
 * one it does not know. The registry mutex is not recursive, so it is released before a call that
 * locks it. create, wrapForeignContext and ensureGlewInitialised save the thread's binding first
 * and restore it last.
 */
#include "render/gl_context_registry.h"

#include <GL/glew.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/files/logging.h"
#include "platform/thread_id.h"

namespace kv {

namespace {

using platform::GLBinding;
using platform::GLConfigHandle;
using platform::GLContextHandle;
using platform::GLDisplayHandle;

// One instance serves the process, reached through registry(). The setup fields stay filled once
// set, so a GLEW setup that failed resumes at the step where it stopped.
struct GLContextRegistry {
    std::mutex mutex;
    bool glewReady = false;
    // The registry's own "window" (its label), display and config, and the context glewInit runs on.
    bool hasWindow = false;
    std::string windowLabel;
    GLDisplayHandle display = nullptr;
    GLConfigHandle config = nullptr;
    GLContextHandle legacyContext = nullptr;
    // Goes up with each label given out, even if making the context then fails, so labels can have
    // gaps. If create is the first call in the process, it gets "Window_0" and the registry's own
    // window, labelled during the GLEW setup inside that call, gets "Window_1".
    std::int32_t windowCounter = 0;
    bool displayOpened = false;
    // Owns the records: destroy removes and deletes one, and the destructor deletes what is left.
    std::vector<WindowsOpenGLContextWrapper*> list;

    // Contexts are left to the driver at exit (it may be gone already); the records go.
    ~GLContextRegistry() {
        for (WindowsOpenGLContextWrapper* wrapper : list) delete wrapper;
    }
};

GLContextRegistry& registry() {
    // Built on the first call; C++ makes concurrent first calls wait until it is ready.
    static GLContextRegistry instance;
    return instance;
}

// Caller holds the registry mutex. Opens the display when it is not open yet, then numbers the
// window. False when the display cannot be opened (the next call tries again).
bool createHiddenWindow(GLContextRegistry& r, std::string& label, GLDisplayHandle& display) {
    if (!r.displayOpened) {
        if (platform::defaultGLDisplay() == nullptr) return false;
        r.displayOpened = true;
    }
    label = "Window_" + std::to_string(r.windowCounter++);
    display = platform::defaultGLDisplay();
    return true;
}

GLConfigHandle setHiddenWindowPixelFormat(GLDisplayHandle display) {
    return platform::chooseGLConfig(display);
}

void unbindOnThread(GLDisplayHandle display) {
    platform::bindGLContext(GLBinding{display, nullptr, nullptr, nullptr});
}

// Puts back what the thread had bound; with nothing bound before, releases whatever is bound now.
void restoreBinding(const GLBinding& saved) {
    if (saved.context != nullptr) {
        platform::bindGLContext(saved);
        return;
    }
    const GLBinding now = platform::currentGLBinding();
    if (now.context != nullptr) unbindOnThread(now.display);
}

// Null on failure, with the reason logged. The caller must not hold the registry mutex, because
// ensureGlewInitialised locks it. Callers unbind the thread first, so share is not current here
// while a context is made against it.
GLContextHandle createRenderingContext(GLDisplayHandle display, GLConfigHandle config,
                                       GLContextHandle share) {
    if (!gl_registry::ensureGlewInitialised()) {
        logMessage(kLogError, "OpenGL context creation failed: %s",
                   gl_registry::lastErrorText(platform::takeGLContextError()).c_str());
        return nullptr;
    }
    if (!platform::glContextVersionRequestSupported(display)) {
        logMessage(kLogError, "wglCreateContextAttribsARB extension is not supported on your environment");
        return nullptr;
    }
    GLContextHandle context = platform::createGLContext(display, config, share);
    if (context != nullptr) return context;
    const std::uint32_t code = platform::takeGLContextError();
    logMessage(kLogError, "OpenGL context creation failed: %s, (%d)",
               gl_registry::lastErrorText(code).c_str(), static_cast<int>(code));
    return nullptr;
}

WindowsOpenGLContextWrapper* findByContext(GLContextRegistry& r, GLContextHandle context) {
    std::lock_guard<std::mutex> lock(r.mutex);
    // Searches from the newest record back. The mutex is released on return, so the pointer stays
    // valid only while no other thread destroys that wrapper.
    for (auto it = r.list.rbegin(); it != r.list.rend(); ++it)
        if ((*it)->renderingContext == context) return *it;
    return nullptr;
}

// Gives an application's context a wrapper, plus a sharing context made against it so that create
// can later take it as a parent. The wrapper is registered only when both are in place; otherwise
// it is deleted, null comes back and the next current() tries again.
WindowsOpenGLContextWrapper* wrapForeignContext(const GLBinding& foreign) {
    GLContextRegistry& r = registry();
    if (WindowsOpenGLContextWrapper* known = findByContext(r, foreign.context)) return known;
    const GLBinding saved = platform::currentGLBinding();
    auto* wrapper = new WindowsOpenGLContextWrapper;
    wrapper->display = foreign.display;
    wrapper->drawSurface = foreign.drawSurface;
    wrapper->readSurface = foreign.readSurface;
    wrapper->renderingContext = foreign.context;
    platform::bindGLContext(foreign);
    WindowsOpenGLContextWrapper* result = nullptr;
    if (gl_registry::ensureGlewInitialised()) {
        // From here nothing is bound on the thread while the new context is made to share with the
        // application's. restoreBinding binds that one again at the end.
        unbindOnThread(foreign.display);
        // The sharing context is created with the config of the application's context, not the
        // registry's; without a config no creation is tried.
        const GLConfigHandle config = platform::configOfGLContext(foreign.display, foreign.context);
        wrapper->sharingContext =
            config == nullptr ? nullptr : createRenderingContext(foreign.display, config, foreign.context);
        if (wrapper->sharingContext != nullptr) {
            std::lock_guard<std::mutex> lock(r.mutex);
            r.list.push_back(wrapper);
            result = wrapper;
        } else {
            logMessage(kLogError, "Could not create sharing-only OpenGL context: %s",
                       gl_registry::lastErrorText(platform::takeGLContextError()).c_str());
        }
    }
    if (result == nullptr) delete wrapper;
    restoreBinding(saved);
    return result;
}

}  // namespace

namespace gl_registry {

std::string lastErrorText(std::uint32_t code) {
    if (code == platform::kGLContextSuccess) return "NO_ERROR";
    return std::string(platform::glContextErrorName(code)) + " (error code " + std::to_string(code) + ")";
}

// The mutex is held throughout, so a second thread waits for the result instead of loading the
// same global function pointers at the same time. If glewInit fails, the window, config and
// context stay in the registry, and the next call only has to bind and load again.
bool ensureGlewInitialised() {
    GLContextRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.glewReady) return true;
    const GLBinding saved = platform::currentGLBinding();
    bool ok = false;
    // The lambda lets a failed step leave early with ok still false, while restoreBinding runs on
    // every path.
    [&] {
        if (!r.hasWindow) {
            if (!createHiddenWindow(r, r.windowLabel, r.display)) return;
            r.hasWindow = true;
        }
        if (r.config == nullptr) {
            r.config = setHiddenWindowPixelFormat(r.display);
            if (r.config == nullptr) return;
        }
        if (r.legacyContext == nullptr) {
            r.legacyContext = platform::createDefaultGLContext(r.display, r.config);
            if (r.legacyContext == nullptr) return;
        }
        platform::bindGLContext(GLBinding{r.display, nullptr, nullptr, r.legacyContext});
        // Asks GLEW to load entry points whether or not the driver lists their extension; it has
        // an effect only when set before glewInit.
        glewExperimental = GL_TRUE;
        const GLenum result = glewInit();
        // GLEW looks for a GLX display after it has loaded every entry point; there is none here.
        if (result == GLEW_OK || result == GLEW_ERROR_NO_GLX_DISPLAY) {
            r.glewReady = true;
            ok = true;
            return;
        }
        logMessage(kLogError, "glewInit failed: %s (%i)",
                   reinterpret_cast<const char*>(glewGetErrorString(result)), static_cast<int>(result));
    }();
    restoreBinding(saved);
    return ok;
}

// The context that GLEW was loaded on is a bare handle without a wrapper, so it is not counted.
std::size_t registeredCount() {
    GLContextRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.list.size();
}

}  // namespace gl_registry

// Works in stages, and a null from one skips those after it: display and label, config, rendering
// context, sharing context, wrapper.
WindowsOpenGLContextWrapper* WindowsOpenGLContextWrapper::create(WindowsOpenGLContextWrapper* parent) {
    GLContextRegistry& r = registry();
    const GLBinding saved = platform::currentGLBinding();
    std::string label;
    GLDisplayHandle display = nullptr;
    GLConfigHandle config = nullptr;
    GLContextHandle rendering = nullptr;
    GLContextHandle sharing = nullptr;
    WindowsOpenGLContextWrapper* wrapper = nullptr;
    bool windowMade;
    {
        // Held just for the display and label, because createRenderingContext locks the same
        // mutex.
        std::lock_guard<std::mutex> lock(r.mutex);
        windowMade = createHiddenWindow(r, label, display);
    }
    if (windowMade) config = setHiddenWindowPixelFormat(display);
    if (config != nullptr) {
        unbindOnThread(display);
        // Joins the parent's group through its sharingContext. The sharing context below is made
        // against rendering, and as sharing is transitive it lands in that group too.
        rendering =
            createRenderingContext(display, config, parent != nullptr ? parent->sharingContext : nullptr);
    }
    if (rendering != nullptr) {
        unbindOnThread(display);
        // Made in the rendering context's share group at creation.
        sharing = createRenderingContext(display, config, rendering);
    }
    if (sharing != nullptr) {
        wrapper = new WindowsOpenGLContextWrapper;
        wrapper->display = display;
        wrapper->renderingContext = rendering;
        wrapper->sharingContext = sharing;
        wrapper->label = label;
        std::lock_guard<std::mutex> lock(r.mutex);
        r.list.push_back(wrapper);
    } else {
        // Without a sharing context no wrapper takes over rendering, so it is released here
        // instead of leaking.
        platform::destroyGLContext(display, rendering);
    }
    restoreBinding(saved);
    return wrapper;
}

void WindowsOpenGLContextWrapper::destroy(WindowsOpenGLContextWrapper*& wrapper) {
    if (wrapper == nullptr) return;
    // Asked before the lock further down, since current() locks the registry mutex itself. Only
    // the calling thread's binding is released; one on another thread is left alone.
    if (current() == wrapper) {
        wrapper->ownerThread.store(0);
        unbindOnThread(wrapper->display);
    }
    platform::destroyGLContext(wrapper->display, wrapper->sharingContext);
    platform::destroyGLContext(wrapper->display, wrapper->renderingContext);
    {
        GLContextRegistry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        const GLContextHandle context = wrapper->renderingContext;
        auto it = std::find_if(r.list.begin(), r.list.end(), [context](WindowsOpenGLContextWrapper* w) {
            return w->renderingContext == context;
        });
        if (it != r.list.end()) r.list.erase(it);
    }
    delete wrapper;
    wrapper = nullptr;
}

// Asks the platform on each call rather than a cached value, so bindings the application made by
// itself are noticed. Null can also mean that a context is bound but could not be wrapped.
WindowsOpenGLContextWrapper* WindowsOpenGLContextWrapper::current() {
    const GLBinding binding = platform::currentGLBinding();
    if (binding.context == nullptr) return nullptr;
    if (WindowsOpenGLContextWrapper* known = findByContext(registry(), binding.context)) return known;
    return wrapForeignContext(binding);
}

bool WindowsOpenGLContextWrapper::makeCurrent(WindowsOpenGLContextWrapper* target) {
    WindowsOpenGLContextWrapper* c = current();
    // Also covers a null target with nothing current, so further down a null target implies that c
    // is not null.
    if (target == c) return true;
    const std::int64_t self = platform::currentThreadId();
    if (target != nullptr) {
        const std::int64_t owner = target->ownerThread.load();
        // This only warns: the bind is still tried and the platform's answer is returned. An owner
        // of 0 proves nothing, since a binding made outside makeCurrent is not recorded.
        if (owner != 0 && owner != self)
            logMessage(
                kLogError,
                "WGL requires that OpenGL contexts being bound to a threadmust not be bound on any other "
                "thread. The OpenGL context you tried to bind is current on a different thread. We do not "
                "have aseamless, programmatic way around this yet.");
    }
    if (c != nullptr) c->ownerThread.store(0);
    if (target == nullptr) return platform::bindGLContext(GLBinding{c->display, nullptr, nullptr, nullptr});
    target->ownerThread.store(self);
    return platform::bindGLContext(
        GLBinding{target->display, target->drawSurface, target->readSurface, target->renderingContext});
}

}  // namespace kv
