#pragma once

#include "../support/side_by_side.h"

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
