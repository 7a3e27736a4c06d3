/*
 * Copies the arrays of a shared-memory mesh container into a VL::Mesh, choosing which arrays to
 * pass on and checking triangle indices before the mesh is changed.
 */
#include "session/mesh_copy.h"

namespace kv {

void copyVerticesIntoMesh(const QV::MeshSharedMemoryContainer& container, VL::Mesh& mesh) {
    mesh.copyFromRawData(container.numVertices, container.vertices, nullptr, nullptr, nullptr, 0, nullptr);
}

void copyLinesIntoMesh(const QV::MeshSharedMemoryContainer& container, VL::Mesh& mesh) {
    // A null end-point array counts as zero lines, whatever numLines says.
    mesh.copyLinesFromRawData(container.lineEndPoints ? container.numLines : 0, container.lineEndPoints);
}

bool copySurfaceIntoMesh(const QV::MeshSharedMemoryContainer& container, VL::Mesh& mesh) {
    // Integer division drops an incomplete last triangle: 7 indices give 2 triangles, so only the
    // first 6 indices are checked below.
    const int triangles = container.indices && container.numIndices > 0 ? container.numIndices / 3 : 0;
    if (container.numVertices > 0)
        for (int64_t i = 0; i < 3 * static_cast<int64_t>(triangles); ++i)
            if (container.indices[i] >= static_cast<uint32_t>(container.numVertices)) return false;
    // Normals that do not cover every vertex would be read past their array; extra ones are
    // never read.
    const VL::Vector3<float>* normals =
        container.numNormals >= container.numVertices ? container.normals : nullptr;
    mesh.copyFromRawData(container.numVertices, container.vertices, normals, nullptr, nullptr, triangles,
                         container.indices);
    return true;
}

}  // namespace kv
