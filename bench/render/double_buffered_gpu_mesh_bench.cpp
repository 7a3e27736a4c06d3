// Uploading a 100,000-vertex mesh (positions, normals, faces) into the back set of a
// DoubleBufferedGpuMesh and swapping it to the front, against the same glBufferData calls plus one
// fence made directly; timed alternately in one run.
#include <benchmark/benchmark.h>

#include "gl_bench_support.h"
#include "mesh/mesh_data.h"
#include "render/double_buffered_gpu_mesh.h"

namespace {

// 316 x 316 vertices (99,856), two triangles a cell.
kv::MeshData bigGrid() {
    kv::MeshData mesh;
    constexpr int n = 316;
    for (int a = 0; a < n; ++a)
        for (int j = 0; j < n; ++j) {
            mesh.vertices.push_back({static_cast<float>(j), static_cast<float>(a), 1.0f});
            mesh.normals.push_back({0, 0, 1});
        }
    for (int a = 0; a + 1 < n; ++a)
        for (int j = 0; j + 1 < n; ++j) {
            const auto f = static_cast<std::uint32_t>(j + a * n), g = f + n;
            mesh.faces.push_back({f, g + 1, f + 1});
            mesh.faces.push_back({f, g, g + 1});
        }
    return mesh;
}

void BM_UploadAndSwapVsBufferData(benchmark::State& state) {
    kv::bench::benchContext();
    const kv::MeshData mesh = bigGrid();
    kv::DoubleBufferedGpuMesh pair;
    pair.init();
    const auto ours = [&] {
        kv::GpuMeshBuffers* set = pair.lockBackForWrite();
        pair.upload(set, mesh, kv::kGpuMeshVertices | kv::kGpuMeshFaces | kv::kGpuMeshNormals, 0);
        pair.swap(set);
    };

    GLuint buffers[6];
    glGenBuffers(6, buffers);
    GLsync fences[2] = {nullptr, nullptr};
    int side = 0;
    const auto direct = [&] {
        // Two sets as ours has, the earlier fence of a set waited for before it is written again.
        GLuint* b = buffers + 3 * side;
        if (fences[side] != nullptr) {
            glClientWaitSync(fences[side], GL_SYNC_FLUSH_COMMANDS_BIT, GL_TIMEOUT_IGNORED);
            glDeleteSync(fences[side]);
        }
        glBindBuffer(GL_ARRAY_BUFFER, b[0]);
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(mesh.vertices.size() * 12),
                     mesh.vertices.data(), GL_STATIC_DRAW);
        glBindBuffer(GL_ARRAY_BUFFER, b[1]);
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(mesh.normals.size() * 12), mesh.normals.data(),
                     GL_STATIC_DRAW);
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, b[2]);
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(mesh.faces.size() * 12),
                     mesh.faces.data(), GL_STATIC_DRAW);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
        fences[side] = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        glFlush();
        side = 1 - side;
    };
    ours();
    direct();
    const kv::GpuMeshBuffers& front = *pair.front();
    if (front.chunk(0).allFaceElements != static_cast<std::int32_t>(mesh.faces.size() * 3) ||
        !front.hasNormals())
        state.SkipWithError("the mesh did not reach the front set");
    kv::bench::runSideBySide(state, ours, direct);
    for (GLsync fence : fences)
        if (fence != nullptr) glDeleteSync(fence);
    glDeleteBuffers(6, buffers);
}
BENCHMARK(BM_UploadAndSwapVsBufferData)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
