// Acquiring and releasing a reserved 640 x 480 pixel buffer from the pool, against generating,
// sizing and deleting a GL buffer of the same size; timed alternately in one run.
#include <benchmark/benchmark.h>

#include <memory>

#include "core/dispatch/object_pool.h"
#include "gl_bench_support.h"
#include "render/gl_context_group.h"
#include "render/pixel_buffer_object.h"

namespace {

// One byte a pixel, 307,200 in all; the pool check below compares a buffer's capacity with exactly
// this number.
constexpr std::uint64_t kBytes = 640 * 480;

void BM_PoolAcquireReleaseVsGenBuffer(benchmark::State& state) {
    kv::WindowsOpenGLContextWrapper* context = kv::bench::benchContext();
    auto group = std::make_shared<kv::GLContextGroup>(context);
    {
        // The inner scope ends the pool's life while the group and the current context are still
        // there.
        kv::ObjectPool<kv::PixelBufferObject> pool(2, true);
        {
            // The warm-up's scope ends before the timing, so its buffer goes back to the pool
            // already reserved at the full size.
            auto warm = pool.acquire();
            warm->reserve(kBytes, GL_DYNAMIC_READ, group);
        }
        const auto ours = [&] {
            auto buffer = pool.acquire();
            buffer->reserve(kBytes, GL_DYNAMIC_READ, group);
            benchmark::DoNotOptimize(buffer->name());
        };
        const auto direct = [&] {
            GLuint name = 0;
            glGenBuffers(1, &name);
            // glGenBuffers only hands out a name; the buffer object itself comes into being at the
            // first bind.
            glBindBuffer(GL_PIXEL_UNPACK_BUFFER, name);
            glBufferData(GL_PIXEL_UNPACK_BUFFER, static_cast<GLsizeiptr>(kBytes), nullptr, GL_DYNAMIC_READ);
            glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
            glDeleteBuffers(1, &name);
        };
        {
            // No reserve call here: a capacity of 307,200 bytes can then only come from the
            // warm-up or an earlier use.
            auto buffer = pool.acquire();
            if (buffer->capacity() != kBytes || buffer->name() == 0)
                state.SkipWithError("the pool did not hand back its reserved buffer");
        }
        kv::bench::runSideBySide(state, ours, direct);
    }
}
BENCHMARK(BM_PoolAcquireReleaseVsGenBuffer)->UseRealTime();

}  // namespace
