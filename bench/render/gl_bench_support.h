#pragma once

#include <benchmark/benchmark.h>

#include <GL/glew.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "render/gl_context_registry.h"

namespace kv::bench {

// One private context for the benchmark process, current on the benchmark thread.
inline WindowsOpenGLContextWrapper* benchContext() {
    static WindowsOpenGLContextWrapper* context = [] {
        WindowsOpenGLContextWrapper* c = WindowsOpenGLContextWrapper::create(nullptr);
        if (c == nullptr || !WindowsOpenGLContextWrapper::makeCurrent(c)) {
            std::fprintf(stderr, "no OpenGL context on the off-screen EGL display\n");
            std::abort();
        }
        return c;
    }();
    WindowsOpenGLContextWrapper::makeCurrent(context);
    return context;
}

// Times ours and the reference alternately in every iteration, so both see the same load, and
// reports each mean time (microseconds) and their ratio (ours / reference).
template <class Ours, class Reference>
void runSideBySide(benchmark::State& state, Ours&& ours, Reference&& reference) {
    using Clock = std::chrono::steady_clock;
    ours();
    reference();
    double oursSeconds = 0, referenceSeconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        ours();
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        reference();
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        oursSeconds += std::chrono::duration<double>(t1 - t0).count();
        referenceSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_us"] = oursSeconds / n * 1e6;
    state.counters["reference_us"] = referenceSeconds / n * 1e6;
    state.counters["ratio"] = oursSeconds / referenceSeconds;
}

// The same with a second reference reported beside the first.
template <class Ours, class Reference, class Other>
void runSideBySide(benchmark::State& state, Ours&& ours, Reference&& reference, Other&& other) {
    using Clock = std::chrono::steady_clock;
    ours();
    reference();
    other();
    double oursSeconds = 0, referenceSeconds = 0, otherSeconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        ours();
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        reference();
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        other();
        benchmark::ClobberMemory();
        const auto t3 = Clock::now();
        oursSeconds += std::chrono::duration<double>(t1 - t0).count();
        referenceSeconds += std::chrono::duration<double>(t2 - t1).count();
        otherSeconds += std::chrono::duration<double>(t3 - t2).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_us"] = oursSeconds / n * 1e6;
    state.counters["reference_us"] = referenceSeconds / n * 1e6;
    state.counters["other_us"] = otherSeconds / n * 1e6;
    state.counters["ratio"] = oursSeconds / referenceSeconds;
    state.counters["ratio_other"] = oursSeconds / otherSeconds;
}

}  // namespace kv::bench

#include "VL/Matrix4.h"

namespace kv::bench {

// GL projection of a pinhole camera in vision axes (x right, y down, z forward); the depth image
// read back top row first has the pixel (u, v) whose centre ray is ((u + 0.5 - cx) / fx,
// (v + 0.5 - cy) / fy, 1).
inline VL::Matrix4 pinholeProjection(float fx, float fy, float cx, float cy, int width, int height,
                                     float nearZ, float farZ) {
    VL::Matrix4 p = VL::Matrix4::identity();
    const float w = static_cast<float>(width), h = static_cast<float>(height);
    p.atRowCol(0, 0) = 2 * fx / w;
    p.atRowCol(0, 2) = 2 * cx / w - 1;
    p.atRowCol(1, 1) = -2 * fy / h;
    p.atRowCol(1, 2) = 1 - 2 * cy / h;
    p.atRowCol(2, 2) = (farZ + nearZ) / (farZ - nearZ);
    p.atRowCol(2, 3) = -2 * farZ * nearZ / (farZ - nearZ);
    p.atRowCol(3, 2) = 1;
    p.atRowCol(3, 3) = 0;
    return p;
}

}  // namespace kv::bench
