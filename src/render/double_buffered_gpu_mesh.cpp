/*
 * Hands out the front set for reading and the back set for writing, with toggle_ deciding which is
 * which. A writer calls lockBackForWrite, upload, then swap; a reader pairs beginReadFront with
 * endRead, passing the same set back because front() may have changed meanwhile.
 */
#include "render/double_buffered_gpu_mesh.h"

namespace kv {

DoubleBufferedGpuMesh::DoubleBufferedGpuMesh()
    : sets_{std::make_unique<GpuMeshBuffers>(), std::make_unique<GpuMeshBuffers>()} {}

void DoubleBufferedGpuMesh::init() {
    sets_[0]->init();
    sets_[1]->init();
    initialised_ = true;
}

void DoubleBufferedGpuMesh::reset() {
    sets_[0]->reset();
    sets_[1]->reset();
}

GpuMeshBuffers* DoubleBufferedGpuMesh::lockBackForWrite() {
    GpuMeshBuffers* set = back();
    set->lockForWrite();
    return set;
}

GpuMeshBuffers* DoubleBufferedGpuMesh::lockFrontForWrite() {
    GpuMeshBuffers* set = front();
    set->lockForWrite();
    return set;
}

void DoubleBufferedGpuMesh::upload(GpuMeshBuffers* set, const MeshData& mesh, std::uint32_t flags, int mode) {
    set->upload(mesh, flags, mode);
}

void DoubleBufferedGpuMesh::swap(GpuMeshBuffers* set) {
    // Flipped while the set is still write-locked: toggle_ going from 1 to 0 turns sets_[1] from
    // back into front.
    toggle_.fetch_xor(1);
    set->unlockWriteWithFence();
}

void DoubleBufferedGpuMesh::fence(GpuMeshBuffers* set) {
    set->unlockWriteWithFence();
}

GpuMeshBuffers* DoubleBufferedGpuMesh::beginReadFront() {
    GpuMeshBuffers* set = front();
    set->beginRead();
    return set;
}

void DoubleBufferedGpuMesh::endRead(GpuMeshBuffers* set) {
    set->endRead();
}

}  // namespace kv
