#include "session/mesh_copy.h"

#include "mesh/mesh_that.h"

namespace kv {

namespace {

void replaceMeshData(VL::Mesh& mesh, MeshData& fresh) {
    MeshData& data = meshDataOf(mesh);
    data.clear(false);
    data.swap(fresh);
}

}  // namespace

void copyVerticesIntoMesh(const QV::MeshSharedMemoryContainer& container, VL::Mesh& mesh) {
    MeshData fresh;
    if (container.numVertices > 0 && container.vertices)
        fresh.vertices.assign(container.vertices, container.vertices + container.numVertices);
    replaceMeshData(mesh, fresh);
}

void copyLinesIntoMesh(const QV::MeshSharedMemoryContainer& container, VL::Mesh& mesh) {
    MeshData fresh;
    if (container.numLines > 0 && container.lineEndPoints) {
        const uint32_t lines = static_cast<uint32_t>(container.numLines);
        fresh.vertices.assign(container.lineEndPoints,
                              container.lineEndPoints + 2 * static_cast<size_t>(lines));
        fresh.lines.resize(lines);
        for (uint32_t i = 0; i < lines; ++i) fresh.lines[i] = {2 * i, 2 * i + 1};
    }
    replaceMeshData(mesh, fresh);
}

bool copySurfaceIntoMesh(const QV::MeshSharedMemoryContainer& container, VL::Mesh& mesh) {
    MeshData fresh;
    if (container.numVertices > 0 && container.vertices) {
        const size_t vertices = static_cast<size_t>(container.numVertices);
        const size_t triangles = container.numIndices > 0 && container.indices ? container.numIndices / 3 : 0;
        for (size_t i = 0; i < 3 * triangles; ++i)
            if (container.indices[i] >= vertices) return false;
        fresh.vertices.assign(container.vertices, container.vertices + vertices);
        // Normals that do not cover every vertex would be read past their array.
        if (container.normals && container.numNormals == container.numVertices)
            fresh.normals.assign(container.normals, container.normals + vertices);
        fresh.faces.resize(triangles);
        for (size_t t = 0; t < triangles; ++t)
            fresh.faces[t] = {container.indices[3 * t], container.indices[3 * t + 1],
                              container.indices[3 * t + 2]};
    }
    replaceMeshData(mesh, fresh);
    return true;
}

}  // namespace kv
