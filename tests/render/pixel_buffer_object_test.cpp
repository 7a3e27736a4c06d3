/*
 * Exercises a GL buffer object that grows on demand and can be released from any of several
 * threads. Reserving ties the buffer to a context group, and on destruction that group supplies a
 * context to delete the name in when the current thread has none. The tests compare the object's
 * own record with what GL reports, and check which context is current after a release. A last test
 * covers pooling of such buffers without touching GL.
 */
#include "render/pixel_buffer_object.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/dispatch/object_pool.h"
#include "gl_test_support.h"
#include "render/gl_context_group.h"

namespace kv {
namespace {

using PixelBufferObjectTest = test::GLTest;

// Asks GL for the size instead of trusting the object's record. It leaves the unpack binding at 0,
// whatever was bound before; -1 comes back if the query writes nothing.
GLint storageSize(std::uint32_t name) {
    GLint size = -1;
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, name);
    glGetBufferParameteriv(GL_PIXEL_UNPACK_BUFFER, GL_BUFFER_SIZE, &size);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    return size;
}

TEST_F(PixelBufferObjectTest, ReserveReallocatesOnlyForMoreBytesOrAnotherUsage) {
    auto group = std::make_shared<GLContextGroup>(context);
    PixelBufferObject buffer;
    buffer.reserve(200, GL_DYNAMIC_DRAW, group);
    const std::uint32_t first = buffer.name();
    EXPECT_EQ(storageSize(first), 200);
    // 100 bytes fit in the 200 already held, so name and storage stay. The next call asks for
    // another usage, which forces new storage of just 100 bytes even though the old one was
    // larger.
    buffer.reserve(100, GL_DYNAMIC_DRAW, group);
    EXPECT_EQ(buffer.name(), first);
    EXPECT_EQ(buffer.capacity(), 200u);
    buffer.reserve(100, GL_DYNAMIC_READ, group);
    EXPECT_EQ(buffer.capacity(), 100u);
    EXPECT_EQ(storageSize(buffer.name()), 100);
    EXPECT_EQ(buffer.usage(), static_cast<std::uint32_t>(GL_DYNAMIC_READ));
    // The caller's unpack binding stays.
    GLint bound = -1;
    glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &bound);
    EXPECT_EQ(bound, 0);
}

TEST_F(PixelBufferObjectTest, ReleasedOnTheBaseContextCreatesNoContext) {
    auto group = std::make_shared<GLContextGroup>(context);
    auto buffer = std::make_unique<PixelBufferObject>();
    buffer->reserve(64, GL_DYNAMIC_DRAW, group);
    const std::uint32_t name = buffer->name();
    buffer.reset();
    // The base context is already current on this thread, so the name can be deleted directly and
    // no per-thread context is made.
    EXPECT_EQ(group->perThreadContextCount(), 0u);
    EXPECT_EQ(glIsBuffer(name), GL_FALSE);
}

TEST_F(PixelBufferObjectTest, ReleasedOnAWorkerMakesOneContextThereAndKeepsItCurrent) {
    auto group = std::make_shared<GLContextGroup>(context);
    auto a = std::make_unique<PixelBufferObject>();
    auto b = std::make_unique<PixelBufferObject>();
    a->reserve(64, GL_DYNAMIC_DRAW, group);
    b->reserve(64, GL_DYNAMIC_DRAW, group);
    const std::uint32_t nameA = a->name(), nameB = b->name();
    // Completes the buffers' creation before another context in the group works on them.
    glFinish();
    WindowsOpenGLContextWrapper* afterFirst = nullptr;
    WindowsOpenGLContextWrapper* afterSecond = nullptr;
    std::size_t contextsAfterSecond = 0;
    std::thread worker([&] {
        // The new thread starts with no current context. Releasing the first buffer makes one and
        // leaves it current, and the second release finds and reuses it.
        a.reset();
        afterFirst = WindowsOpenGLContextWrapper::current();
        b.reset();
        afterSecond = WindowsOpenGLContextWrapper::current();
        contextsAfterSecond = group->perThreadContextCount();
        // Finishes the deletions here so that the test's context sees them when it asks about the
        // names after the join.
        glFinish();
        // A context can be current on only one thread at a time, so it is let go before the thread
        // ends.
        WindowsOpenGLContextWrapper::makeCurrent(nullptr);
    });
    worker.join();
    EXPECT_NE(afterFirst, nullptr);
    EXPECT_NE(afterFirst, context);
    EXPECT_EQ(afterSecond, afterFirst);
    EXPECT_EQ(contextsAfterSecond, 1u);
    EXPECT_EQ(glIsBuffer(nameA), GL_FALSE);
    EXPECT_EQ(glIsBuffer(nameB), GL_FALSE);
}

TEST_F(PixelBufferObjectTest, FallbackStillDeletesAfterTheOwnerIsGone) {
    WindowsOpenGLContextWrapper* owner = WindowsOpenGLContextWrapper::create(context);
    auto group = std::make_shared<GLContextGroup>(owner);
    auto buffer = std::make_unique<PixelBufferObject>();
    buffer->reserve(64, GL_DYNAMIC_DRAW, group);
    const std::uint32_t name = buffer->name();
    // Has to precede the destruction of the owner: the group moves to another base context, which
    // the later release depends on.
    group->switchToFallback();
    EXPECT_NE(group->baseContext(), nullptr);
    EXPECT_NE(group->baseContext(), owner);
    WindowsOpenGLContextWrapper::destroy(owner);
    buffer.reset();
    // The deletion ran on a context of the group and put the test's context back.
    EXPECT_EQ(WindowsOpenGLContextWrapper::current(), context);
    EXPECT_EQ(glIsBuffer(name), GL_FALSE);
}

TEST(PixelBufferPool, GrowsByTheBuffersItHandsOutBeyondItsSize) {
    ObjectPool<PixelBufferObject> pool(2, true);
    {
        std::vector<std::shared_ptr<PixelBufferObject>> out;
        // The third acquire exceeds the pool's size of 2 and gets a newly made buffer. Once the
        // vector goes, all three return and the pool keeps them.
        for (int i = 0; i < 3; ++i) out.push_back(pool.acquire());
        EXPECT_EQ(pool.freeCount(), 0u);
    }
    EXPECT_EQ(pool.freeCount(), 3u);
}

}  // namespace
}  // namespace kv
