// Rendering a 20,000-triangle tilted grid into a 640 x 480 depth image (range 2 m, millimetres)
// through the GL depth pass, read back and decoded, against a plain CPU z-buffer over the same mesh
// and pinhole projection, timed alternately in one run with their ratio. Here GL is Mesa's
// llvmpipe, a rasteriser on the processor's own threads and not a GPU, so the reference gets as
// many threads as llvmpipe started, binning the triangles into bands of rows as a tiled
// rasteriser does, which gives the single-threaded loop's image exactly. The single-threaded loop and a bare
// GL draw are reported beside it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/dispatch/worker_thread_pool.h"
#include "../support/available_processors.h"
#include "gl_bench_support.h"
#include "mesh/mesh_data.h"
#include "render/depth_mesh_renderer.h"

namespace {

constexpr int kWidth = 640, kHeight = 480;
constexpr float kFx = 500, kFy = 500, kCx = 320, kCy = 240;

// 100 x 100 cells, two triangles each, on z = 1.2 + 0.3 x + 0.2 y.
kv::MeshData tiltedGrid() {
    kv::MeshData mesh;
    constexpr int n = 100;
    for (int a = 0; a <= n; ++a)
        for (int j = 0; j <= n; ++j) {
            const float x = -0.6f + 1.2f * j / n, y = -0.45f + 0.9f * a / n;
            mesh.vertices.push_back({x, y, 1.2f + 0.3f * x + 0.2f * y});
        }
    for (int a = 0; a < n; ++a)
        for (int j = 0; j < n; ++j) {
            const auto f = static_cast<std::uint32_t>(j + a * (n + 1)), g = f + n + 1;
            mesh.faces.push_back({f, g + 1, f + 1});
            mesh.faces.push_back({f, g, g + 1});
        }
    return mesh;
}

// The reference: project, cull back faces, rasterise at pixel centres, interpolate 1/z.
struct CpuZBuffer {
    // A face that faces the camera: its corners, its bounding box in pixels and 1 / its area.
    struct Face {
        std::uint32_t i0, i1, i2;
        int x0, x1, y0, y1;
        float inv;
    };

    std::vector<float> px, py, iz;

    void project(const kv::MeshData& mesh, std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) {
            const auto& v = mesh.vertices[i];
            iz[i] = 1.0f / v.z;
            px[i] = kFx * v.x * iz[i] + kCx;
            py[i] = kFy * v.y * iz[i] + kCy;
        }
    }

    bool setup(const kv::MeshData& mesh, std::size_t index, Face& face) const {
        const auto& f = mesh.faces[index];
        const std::uint32_t i0 = f.x, i1 = f.y, i2 = f.z;
        // Counter-clockwise on screen with y up is negative area in pixel rows, which grow downwards.
        const float area = (px[i1] - px[i0]) * (py[i2] - py[i0]) - (py[i1] - py[i0]) * (px[i2] - px[i0]);
        if (area >= 0) return false;
        face.i0 = i0;
        face.i1 = i1;
        face.i2 = i2;
        face.x0 = std::max(0, static_cast<int>(std::floor(std::min({px[i0], px[i1], px[i2]}) - 0.5f)));
        face.x1 =
            std::min(kWidth - 1, static_cast<int>(std::ceil(std::max({px[i0], px[i1], px[i2]}) - 0.5f)));
        face.y0 = std::max(0, static_cast<int>(std::floor(std::min({py[i0], py[i1], py[i2]}) - 0.5f)));
        face.y1 =
            std::min(kHeight - 1, static_cast<int>(std::ceil(std::max({py[i0], py[i1], py[i2]}) - 0.5f)));
        face.inv = 1.0f / area;
        return true;
    }

    // The face's pixels in rows [firstRow, lastRow).
    void draw(const Face& face, float* depth, int firstRow, int lastRow) const {
        const std::uint32_t i0 = face.i0, i1 = face.i1, i2 = face.i2;
        const float inv = face.inv;
        for (int y = std::max(face.y0, firstRow); y <= std::min(face.y1, lastRow - 1); ++y) {
            const float cy = y + 0.5f;
            float* row = depth + static_cast<std::size_t>(y) * kWidth;
            for (int x = face.x0; x <= face.x1; ++x) {
                const float cx = x + 0.5f;
                const float w0 =
                    ((px[i2] - px[i1]) * (cy - py[i1]) - (py[i2] - py[i1]) * (cx - px[i1])) * inv;
                const float w1 =
                    ((px[i0] - px[i2]) * (cy - py[i2]) - (py[i0] - py[i2]) * (cx - px[i2])) * inv;
                const float w2 = 1.0f - w0 - w1;
                if (w0 < 0 || w1 < 0 || w2 < 0) continue;
                const float z = 1.0f / (w0 * iz[i0] + w1 * iz[i1] + w2 * iz[i2]);
                if (z < 2.0f && !(row[x] <= z * 1000.0f)) row[x] = z * 1000.0f;
            }
        }
    }

    void resize(const kv::MeshData& mesh, std::vector<float>& depth) {
        px.resize(mesh.vertices.size());
        py.resize(mesh.vertices.size());
        iz.resize(mesh.vertices.size());
        depth.resize(static_cast<std::size_t>(kWidth) * kHeight);
    }
};

void cpuZBuffer(const kv::MeshData& mesh, std::vector<float>& depth) {
    CpuZBuffer z;
    z.resize(mesh, depth);
    z.project(mesh, 0, mesh.vertices.size());
    std::fill(depth.begin(), depth.end(), std::numeric_limits<float>::quiet_NaN());
    CpuZBuffer::Face face;
    for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
        if (z.setup(mesh, f, face)) z.draw(face, depth.data(), 0, kHeight);
    }
}

// The same image on the pool, binned as a tiled rasteriser does: the vertices and the faces are
// set up in one chunk per worker, each face listed for the bands of rows it touches, and then the
// bands are drawn in parallel, each drawing its faces in face order, so that every pixel sees the
// faces in the order of the single-threaded loop.
class BinnedCpuZBuffer {
  public:
    explicit BinnedCpuZBuffer(kv::WorkerThreadPool& pool) : pool_(pool), bins_(pool.threadCount()) {}

    void operator()(const kv::MeshData& mesh, std::vector<float>& depth) {
        z_.resize(mesh, depth);
        const auto vertexCount = static_cast<int32_t>(mesh.vertices.size());
        pool_.parallelForChunks(0, vertexCount, [&](int64_t, int64_t first, int64_t last) {
            z_.project(mesh, static_cast<std::size_t>(first), static_cast<std::size_t>(last));
        });
        pool_.parallelForChunks(
            0, static_cast<int32_t>(mesh.faces.size()), [&](int64_t worker, int64_t first, int64_t last) {
                Bins& bins = bins_[static_cast<std::size_t>(worker)];
                bins.faces.clear();
                for (auto& band : bins.bands) band.clear();
                CpuZBuffer::Face face;
                for (int64_t f = first; f < last; ++f) {
                    if (!z_.setup(mesh, static_cast<std::size_t>(f), face)) continue;
                    for (int b = face.y0 / kBandRows; b <= face.y1 / kBandRows; ++b)
                        bins.bands[b].push_back(static_cast<std::uint32_t>(bins.faces.size()));
                    bins.faces.push_back(face);
                }
            });
        pool_.parallelFor(0, kBands, [&](int64_t b) {
            const int firstRow = static_cast<int>(b) * kBandRows,
                      lastRow = std::min(kHeight, firstRow + kBandRows);
            std::fill(depth.data() + static_cast<std::size_t>(firstRow) * kWidth,
                      depth.data() + static_cast<std::size_t>(lastRow) * kWidth,
                      std::numeric_limits<float>::quiet_NaN());
            for (const Bins& bins : bins_) {
                for (std::uint32_t k : bins.bands[b]) z_.draw(bins.faces[k], depth.data(), firstRow, lastRow);
            }
        });
    }

  private:
    static constexpr int kBandRows = 16;
    static constexpr int kBands = (kHeight + kBandRows - 1) / kBandRows;
    struct Bins {
        std::vector<CpuZBuffer::Face> faces;
        std::vector<std::uint32_t> bands[kBands];
    };

    kv::WorkerThreadPool& pool_;
    CpuZBuffer z_;
    std::vector<Bins> bins_;  // per worker, for its chunk of the faces
};

void BM_RenderDepthVsCpuZBuffer(benchmark::State& state) {
    kv::WindowsOpenGLContextWrapper* context = kv::bench::benchContext();
    const kv::MeshData mesh = tiltedGrid();
    kv::DepthMeshRenderer renderer;
    renderer.setup(context, nullptr);
    renderer.defaultTarget.create(kWidth, kHeight, kv::RenderTarget::kColorRGBA8, 0, 1);
    kv::GpuMeshBuffers* set = renderer.mesh()->lockFrontForWrite();
    renderer.mesh()->upload(set, mesh, kv::kGpuMeshVertices | kv::kGpuMeshFaces, 0);
    renderer.mesh()->fence(set);
    const VL::Matrix4 projection =
        kv::bench::pinholeProjection(kFx, kFy, kCx, kCy, kWidth, kHeight, 0.1f, 10.0f);
    const VL::Matrix4 modelView = VL::Matrix4::identity();
    std::vector<float> reference;
    kv::RenderTarget* target = nullptr;

    target = renderer.renderDepth(projection, modelView, 1000, false, 2, nullptr);
    // Every thread llvmpipe will use exists once it has drawn.
    // llvmpipe names its rasteriser threads "llvmpipe-<n>"; a driver that renders elsewhere has none.
    const int glThreads = kv::bench::threadsNamed("llvmpipe-");
    const int threads = glThreads > 0 ? glThreads : kv::bench::availableProcessors();
    std::unique_ptr<kv::WorkerThreadPool> pool = kv::WorkerThreadPool::create("CpuZBuffer", threads);
    BinnedCpuZBuffer binned(*pool);
    binned(mesh, reference);
    std::vector<float> singleThreaded;
    cpuZBuffer(mesh, singleThreaded);
    if (std::memcmp(reference.data(), singleThreaded.data(), reference.size() * sizeof(float)) != 0)
        return state.SkipWithError("the binned CPU z-buffer differs from the single-threaded one");
    // Once, outside the timing: both images agree to a millimetre where both see the mesh, and
    // on coverage except along the outline.
    int disagree = 0;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const float g = target->depthImage().row(y)[x],
                        c = reference[static_cast<std::size_t>(y) * kWidth + x];
            if (std::isnan(g) != std::isnan(c) || (!std::isnan(g) && std::abs(g - c) > 1.0f)) ++disagree;
        }
    if (disagree > kWidth * kHeight / 200) return state.SkipWithError("GL and CPU depth images differ");

    // Beside them, the floor: the same draw, read and a scalar decode written directly in GL.
    kv::DepthNormalEncodeShader shader;
    shader.initialise();
    GLuint buffers[2];
    glGenBuffers(2, buffers);
    glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(mesh.vertices.size() * 12), mesh.vertices.data(),
                 GL_STATIC_DRAW);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[1]);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(mesh.faces.size() * 12), mesh.faces.data(),
                 GL_STATIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    std::vector<unsigned char> rgba(static_cast<std::size_t>(kWidth) * kHeight * 4);
    std::vector<float> bare(static_cast<std::size_t>(kWidth) * kHeight);
    const auto bareGL = [&] {
        glBindFramebuffer(GL_FRAMEBUFFER, renderer.defaultTarget.framebuffer());
        glViewport(0, 0, kWidth, kHeight);
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glEnable(GL_DEPTH_TEST);
        glEnable(GL_CULL_FACE);
        glUseProgram(shader.program);
        shader.bind(projection, modelView, 2);
        glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[1]);
        glEnableVertexAttribArray(0);
        glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
        glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(mesh.faces.size() * 3), GL_UNSIGNED_INT, nullptr);
        glDisableVertexAttribArray(0);
        glReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        for (std::size_t i = 0; i < bare.size(); ++i) {
            const int code = rgba[4 * i] * 256 + rgba[4 * i + 1];
            bare[i] =
                code == 0 ? std::numeric_limits<float>::quiet_NaN() : code * 1000.0f * shader.metresPerLevel;
        }
        glUseProgram(0);
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_CULL_FACE);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
    };
    const auto ours = [&] { target = renderer.renderDepth(projection, modelView, 1000, false, 2, nullptr); };
    const auto binnedReference = [&] { binned(mesh, reference); };
    const auto single = [&] { cpuZBuffer(mesh, singleThreaded); };
    const auto seconds = kv::bench::timeInTurn(state, ours, binnedReference, single, bareGL);
    glDeleteBuffers(2, buffers);
    state.counters["ours_us"] = seconds[0] * 1e6;
    state.counters["reference_us"] = seconds[1] * 1e6;
    state.counters["ratio"] = seconds[0] / seconds[1];
    state.counters["ratio_single_thread_cpu"] = seconds[0] / seconds[2];
    state.counters["ratio_bare_gl"] = seconds[0] / seconds[3];
    state.counters["llvmpipe_threads"] = glThreads;
    state.counters["cpu_threads"] = threads;
    state.counters["processors"] = kv::bench::availableProcessors();
    state.counters["disagreeing_pixels"] = disagree;
    state.SetLabel(glThreads > 0
                       ? "GL is llvmpipe, a CPU rasteriser, not a GPU; reference: CPU z-buffer on as "
                         "many threads"
                       : "GL renders outside this process; reference: CPU z-buffer on every processor");
}
BENCHMARK(BM_RenderDepthVsCpuZBuffer)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
