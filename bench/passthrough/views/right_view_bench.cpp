// The right view by the GPU mesh warp on llvmpipe against the processor's forward warp of the same
// dense left depth, timed alternately in one run: a stated ratio, no target. The two right views are
// compared once before timing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>

#include "passthrough/pipeline/depth_pipeline_state.h"
#include "render/gl_context_registry.h"

#include "../../support/side_by_side.h"

namespace {

constexpr int kGrid = 240;

void BM_GpuRightViewVsProcessorWarp(benchmark::State& state) {
    kv::WindowsOpenGLContextWrapper* own = kv::WindowsOpenGLContextWrapper::create(nullptr);
    if (!own) {
        state.SkipWithError("no OpenGL context");
        return;
    }
    kv::WindowsOpenGLContextWrapper::makeCurrent(own);
    {
        norvik::DepthPipelineState s(nullptr, norvik::DepthFromStereoOptions());
        s.rightFromLeft.setIdentity();
        s.rightFromLeft.translation()[0] = -0.064f;
        s.requestCount = 5;
        kv::GrayCameraImage left;
        left.allocate(kGrid, kGrid);
        for (int r = 0; r < kGrid; ++r)
            for (int c = 0; c < kGrid; ++c) left.row(r)[c] = static_cast<uint8_t>(r + c);
        left.info.intrinsics = VL::Intrinsics(kGrid, kGrid, 180.f, 180.f, 120.f, 120.f, 0, 0, 0, 0, 0);
        left.info.cameraModelCode = 0;
        norvik::DepthImage depth;
        depth.allocate(kGrid, kGrid);
        for (int r = 0; r < kGrid; ++r)
            for (int c = 0; c < kGrid; ++c) depth.row(r)[c] = 1200.0f + 2.0f * c;
        norvik::DepthImage gpuDepth, gpuConfidence, cpuDepth, cpuConfidence;
        s.warpLeftDepthToRight(1, left, depth, gpuDepth, gpuConfidence);
        s.warpLeftDepthToRight(0, left, depth, cpuDepth, cpuConfidence);
        // Away from the borders every processor depth has a GPU depth within 1 % at its pixel or a
        // horizontal neighbour (the two rasterise pixel edges differently).
        int compared = 0, off = 0;
        for (int r = 4; r < kGrid - 4; ++r)
            for (int c = 4; c < kGrid - 4; ++c) {
                const float a = cpuDepth.row(r)[c];
                if (!(a > 0.0f)) continue;
                float best = INFINITY;
                for (int dc = -1; dc <= 1; ++dc) {
                    const float b = gpuDepth.row(r)[c + dc];
                    if (b > 0.0f) best = std::min(best, std::fabs(b - a));
                }
                ++compared;
                off += !(best <= 0.01f * a);
            }
        if (compared < kGrid * kGrid / 2 || off > 0)
            state.SkipWithError("the GPU and processor warps disagree");
        else
            kv::bench::runSideBySide(
                state, [&] { s.warpLeftDepthToRight(1, left, depth, gpuDepth, gpuConfidence); },
                [&] { s.warpLeftDepthToRight(0, left, depth, cpuDepth, cpuConfidence); });
        s.gpuWarp.release();
    }
    kv::WindowsOpenGLContextWrapper::makeCurrent(nullptr);
    kv::WindowsOpenGLContextWrapper::destroy(own);
}
BENCHMARK(BM_GpuRightViewVsProcessorWarp)->UseRealTime();

}  // namespace
