// Reading a 640 x 480 target back as float depth: our decode of the encoded colour against the GL
// route for float depth (glReadPixels of the depth buffer as floats and a linearising loop), and
// beside it a bare RGBA glReadPixels; timed alternately in one run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <limits>
#include <vector>

#include "gl_bench_support.h"
#include "mesh/mesh_data.h"
#include "render/depth_mesh_renderer.h"

namespace {

constexpr int kWidth = 640, kHeight = 480;
constexpr float kNear = 0.1f, kFar = 10.0f;

void BM_ReadDepthVsFloatDepthRead(benchmark::State& state) {
    kv::WindowsOpenGLContextWrapper* context = kv::bench::benchContext();
    kv::DepthMeshRenderer renderer;
    renderer.setup(context, nullptr);
    kv::RenderTarget& target = renderer.defaultTarget;
    target.create(kWidth, kHeight, kv::RenderTarget::kColorRGBA8, 0, 1);
    kv::MeshData quad;
    quad.vertices = {{-1, -0.6f, 1.0f}, {1, -0.6f, 1.6f}, {1, 0.6f, 1.6f}, {-1, 0.6f, 1.0f}};
    quad.faces = {{0, 2, 1}, {0, 3, 2}};
    kv::GpuMeshBuffers* set = renderer.mesh()->lockFrontForWrite();
    renderer.mesh()->upload(set, quad, kv::kGpuMeshVertices | kv::kGpuMeshFaces, 0);
    renderer.mesh()->fence(set);
    const VL::Matrix4 projection =
        kv::bench::pinholeProjection(500, 500, 320, 240, kWidth, kHeight, kNear, kFar);
    renderer.renderDepth(projection, VL::Matrix4::identity(), 1000, false, 2, nullptr);

    std::vector<float> raw(static_cast<std::size_t>(kWidth) * kHeight), linear(raw.size());
    std::vector<unsigned char> rgba(raw.size() * 4);
    target.beginDrawing(false);
    const auto ours = [&] { target.readDepth(2.0f / 65536.0f, 1000.0f); };
    const auto floatDepth = [&] {
        glReadPixels(0, 0, kWidth, kHeight, GL_DEPTH_COMPONENT, GL_FLOAT, raw.data());
        const float a = 2.0f * kNear * kFar, b = kFar + kNear, c = kFar - kNear;
        const float unknown = std::numeric_limits<float>::quiet_NaN();
        for (int y = 0; y < kHeight; ++y) {
            const float* in = raw.data() + static_cast<std::size_t>(y) * kWidth;
            float* out = linear.data() + static_cast<std::size_t>(kHeight - 1 - y) * kWidth;
            for (int x = 0; x < kWidth; ++x) {
                const float d = in[x];
                out[x] = d >= 1.0f ? unknown : 1000.0f * a / (b - (2.0f * d - 1.0f) * c);
            }
        }
    };
    const auto bareRgba = [&] {
        glReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    };

    ours();
    floatDepth();
    // Once, outside the timing: both routes give the same depth to a millimetre (the depth buffer
    // holds 16 bits).
    int disagree = 0;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const float g = target.depthImage().row(y)[x],
                        l = linear[static_cast<std::size_t>(y) * kWidth + x];
            if (std::isnan(g) != std::isnan(l) || (!std::isnan(g) && std::abs(g - l) > 1.0f)) ++disagree;
        }
    if (disagree > 0) state.SkipWithError("decoded and linearised depth differ");

    kv::bench::runSideBySide(state, ours, floatDepth, bareRgba);
    target.endDrawing();
}
BENCHMARK(BM_ReadDepthVsFloatDepthRead)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
