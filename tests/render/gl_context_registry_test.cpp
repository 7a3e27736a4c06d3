/*
 * Checks the context registry against real off-screen EGL contexts: lookup, wrapping of a context
 * made elsewhere, creation, binding, sharing, destruction and the failure when two threads want
 * the same context. The tests compare the wrapper's view, from current and ownerThread, with the
 * platform's own binding. What is current belongs to the thread, so the fixture unbinds before and
 * after each test, and a second thread releases its context before the main thread destroys it.
 */
#include "render/gl_context_registry.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "../support/log_recorder.h"
#include "gl_test_support.h"
#include "platform/thread_id.h"

namespace kv {
namespace {

using Wrapper = WindowsOpenGLContextWrapper;

// Compares the surfaces as well as the context, so a context bound again with other surfaces
// counts as a change.
bool sameBinding(const platform::GLBinding& a, const platform::GLBinding& b) {
    return a.display == b.display && a.context == b.context && a.drawSurface == b.drawSurface &&
           a.readSurface == b.readSurface;
}

class ContextRegistryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(platform::defaultGLDisplay(), nullptr) << "no off-screen EGL display";
        // Unbinding still needs the display; only the context and the surfaces are null.
        platform::bindGLContext({platform::defaultGLDisplay(), nullptr, nullptr, nullptr});
    }
    void TearDown() override {
        platform::bindGLContext({platform::defaultGLDisplay(), nullptr, nullptr, nullptr});
    }
};

TEST_F(ContextRegistryTest, NothingCurrentLooksUpNullAndRegistersNothing) {
    // Counts are compared with the value at the start, because earlier tests in the same process
    // may have left registrations behind.
    const std::size_t before = gl_registry::registeredCount();
    EXPECT_EQ(Wrapper::current(), nullptr);
    EXPECT_EQ(gl_registry::registeredCount(), before);
    // Binding nothing over nothing succeeds.
    EXPECT_TRUE(Wrapper::makeCurrent(nullptr));
}

TEST_F(ContextRegistryTest, ApplicationContextIsWrappedOnceAndKeptCurrent) {
    test::ApplicationContext app;
    ASSERT_NE(app.context, nullptr);
    ASSERT_TRUE(platform::bindGLContext(app.binding()));
    const std::size_t before = gl_registry::registeredCount();
    Wrapper* first = Wrapper::current();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(gl_registry::registeredCount(), before + 1);
    EXPECT_EQ(first->renderingContext, app.context);
    EXPECT_NE(first->sharingContext, nullptr);
    // An empty label tells a wrapped application context from the registry's own, which are named
    // Window_ and a number.
    EXPECT_TRUE(first->label.empty());
    EXPECT_TRUE(sameBinding(platform::currentGLBinding(), app.binding()));
    EXPECT_EQ(Wrapper::current(), first);
    EXPECT_EQ(gl_registry::registeredCount(), before + 1);

    // Our own context made while the application's is current leaves the application's current.
    Wrapper* ours = Wrapper::create(nullptr);
    ASSERT_NE(ours, nullptr);
    EXPECT_EQ(Wrapper::current(), first);
    EXPECT_TRUE(sameBinding(platform::currentGLBinding(), app.binding()));
    // Binding what is already current changes nothing.
    EXPECT_TRUE(Wrapper::makeCurrent(first));
    // The owner stays 0: binding a context that is already current does not claim it for this
    // thread.
    EXPECT_EQ(first->ownerThread.load(), 0);
    Wrapper::destroy(ours);
}

TEST_F(ContextRegistryTest, CreationLeavesNothingCurrentAndNumbersWindows) {
    // The first creation in a process also numbers the registry's own window, for GLEW.
    Wrapper* a = Wrapper::create(nullptr);
    Wrapper* b = Wrapper::create(a);
    Wrapper* c = Wrapper::create(nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Wrapper::current(), nullptr);
    EXPECT_EQ(platform::currentGLBinding().context, nullptr);
    for (Wrapper* w : {a, b, c}) ASSERT_EQ(w->label.rfind("Window_", 0), 0u);
    // substr(7) skips the prefix, so Window_12 gives 12. Between a and b only the order is
    // checked, because the registry's own window may take a number during the first creation; c
    // has to follow b directly.
    EXPECT_GT(std::stoi(b->label.substr(7)), std::stoi(a->label.substr(7)));
    EXPECT_EQ(std::stoi(c->label.substr(7)), std::stoi(b->label.substr(7)) + 1);
    EXPECT_EQ(a->ownerThread.load(), 0);
    Wrapper::destroy(c);
    Wrapper::destroy(b);
    Wrapper::destroy(a);
}

TEST_F(ContextRegistryTest, BindingMovesTheOwnerAndDestroyingTheCurrentUnbinds) {
    Wrapper* a = Wrapper::create(nullptr);
    Wrapper* b = Wrapper::create(nullptr);
    ASSERT_TRUE(Wrapper::makeCurrent(a));
    EXPECT_EQ(a->ownerThread.load(), platform::currentThreadId());
    ASSERT_TRUE(Wrapper::makeCurrent(b));
    // Binding b replaces a on this thread, so a loses its owner without a call of its own.
    EXPECT_EQ(a->ownerThread.load(), 0);
    EXPECT_EQ(b->ownerThread.load(), platform::currentThreadId());
    EXPECT_EQ(Wrapper::current(), b);
    Wrapper::destroy(b);
    // destroy clears the caller's pointer. It also leaves nothing current: a does not come back in
    // place of b.
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(Wrapper::current(), nullptr);
    ASSERT_TRUE(Wrapper::makeCurrent(a));
    EXPECT_TRUE(Wrapper::makeCurrent(nullptr));
    EXPECT_EQ(a->ownerThread.load(), 0);
    EXPECT_EQ(Wrapper::current(), nullptr);
    Wrapper::destroy(a);
}

TEST_F(ContextRegistryTest, ChildSeesTextureMadeOnParentGroup) {
    Wrapper* parent = Wrapper::create(nullptr);
    Wrapper* child = Wrapper::create(parent);
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(Wrapper::makeCurrent(child));
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    const unsigned char pixels[4] = {10, 20, 30, 40};
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    // Completes the upload before the parent reads the texture, since commands issued in two
    // contexts have no guaranteed order otherwise.
    glFinish();
    ASSERT_TRUE(Wrapper::makeCurrent(parent));
    EXPECT_EQ(glIsTexture(texture), GL_TRUE);
    unsigned char back[4] = {};
    // The texture's name is shared but the binding belongs to each context, so the parent has to
    // bind it again.
    glBindTexture(GL_TEXTURE_2D, texture);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, back);
    EXPECT_EQ(back[2], 30);
    glDeleteTextures(1, &texture);
    Wrapper::makeCurrent(nullptr);
    Wrapper::destroy(child);
    Wrapper::destroy(parent);
}

TEST_F(ContextRegistryTest, BindingAContextCurrentOnAnotherThreadWarnsAndFails) {
    Wrapper* shared = Wrapper::create(nullptr);
    ASSERT_NE(shared, nullptr);
    std::mutex mutex;
    std::condition_variable changed;
    // Both flags are used under the mutex: bound tells this thread that the holder has tried to
    // take the context, done tells the holder to let go. As wait predicates they also cover a
    // notification sent before the wait begins.
    bool bound = false, done = false;
    std::thread holder([&] {
        Wrapper::makeCurrent(shared);
        {
            std::lock_guard<std::mutex> lock(mutex);
            bound = true;
        }
        changed.notify_all();
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return done; });
        lock.unlock();
        // The holder has to release the context itself, because the main thread cannot unbind it
        // from here; destroy follows after the join.
        Wrapper::makeCurrent(nullptr);
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return bound; }));
    }
    // Starts once the holder has reported, so the first recorded line comes from the attempt
    // below.
    test::LogRecorder log;
    EXPECT_FALSE(Wrapper::makeCurrent(shared));
    EXPECT_EQ(platform::takeGLContextError(), 0x3002u);  // EGL_BAD_ACCESS
    ASSERT_FALSE(log.lines().empty());
    // Matches the text exactly as logged, so a change to its wording or spacing has to be made in
    // both places.
    EXPECT_NE(log.lines().front().find("WGL requires that OpenGL contexts being bound to a threadmust not"),
              std::string::npos);
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    changed.notify_all();
    holder.join();
    Wrapper::destroy(shared);
}

TEST(ContextErrorText, NamesTheErrorAndItsCode) {
    EXPECT_EQ(gl_registry::lastErrorText(platform::kGLContextSuccess), "NO_ERROR");
    // The code is printed in decimal: 0x3002 is 3 * 4096 + 2 = 12290.
    EXPECT_EQ(gl_registry::lastErrorText(0x3002), "EGL_BAD_ACCESS (error code 12290)");
}

}  // namespace
}  // namespace kv
