#pragma once

#include "QV/XRContainers.h"
#include "VL/Mesh.h"

namespace kv {

// Fill a mesh from a mesh container the service sent, replacing what it held.

// The container's vertices only.
void copyVerticesIntoMesh(const QV::MeshSharedMemoryContainer& container, VL::Mesh& mesh);
// Two vertices per line end-point pair, line i joining vertices 2i and 2i + 1.
void copyLinesIntoMesh(const QV::MeshSharedMemoryContainer& container, VL::Mesh& mesh);
// Vertices, normals and numIndices / 3 triangles. Normals count only when there is one per
// vertex. False, leaving the mesh untouched, when a triangle names a vertex the mesh lacks.
bool copySurfaceIntoMesh(const QV::MeshSharedMemoryContainer& container, VL::Mesh& mesh);

}  // namespace kv
