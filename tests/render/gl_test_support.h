#pragma once

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "platform/gl_context.h"
#include "render/gl_context_registry.h"

namespace kv::test {

// Each test runs on a private context of its own, current on the test's thread. Without the
// off-screen display the test fails: a machine that cannot run these must not pass them.
class GLTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(platform::defaultGLDisplay(), nullptr) << "no off-screen EGL display";
        context = WindowsOpenGLContextWrapper::create(nullptr);
        ASSERT_NE(context, nullptr);
        ASSERT_TRUE(WindowsOpenGLContextWrapper::makeCurrent(context));
    }
    void TearDown() override {
        WindowsOpenGLContextWrapper::makeCurrent(nullptr);
        WindowsOpenGLContextWrapper::destroy(context);
    }
    WindowsOpenGLContextWrapper* context = nullptr;
};

// A context made the way an application would, outside the registry.
struct ApplicationContext {
    ApplicationContext() {
        display = platform::defaultGLDisplay();
        context = platform::createGLContext(display, platform::chooseGLConfig(display), nullptr);
    }
    ~ApplicationContext() { platform::destroyGLContext(display, context); }
    platform::GLBinding binding() const { return {display, nullptr, nullptr, context}; }
    platform::GLDisplayHandle display = nullptr;
    platform::GLContextHandle context = nullptr;
};

// Counts the calls made through a set of GLEW entry points while it lives: the entry points are
// replaced by stubs that count and do nothing.
class GLCallCounter {
  public:
    GLCallCounter();
    ~GLCallCounter();
    int calls() const;
};

}  // namespace kv::test
