#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "render/gpu_mesh_buffers.h"

namespace kv {

// Two buffer sets: a writer fills the back one while a reader draws the front one, each on its own
// context of one share group.
class DoubleBufferedGpuMesh {
  public:
    DoubleBufferedGpuMesh();
    DoubleBufferedGpuMesh(const DoubleBufferedGpuMesh&) = delete;
    DoubleBufferedGpuMesh& operator=(const DoubleBufferedGpuMesh&) = delete;

    void init();
    void reset();
    GpuMeshBuffers* lockBackForWrite();
    GpuMeshBuffers* lockFrontForWrite();
    void upload(GpuMeshBuffers* set, const MeshData& mesh, std::uint32_t flags, int mode);
    // Makes the back set the front one, then fences and unlocks it.
    void swap(GpuMeshBuffers* set);
    void fence(GpuMeshBuffers* set);
    GpuMeshBuffers* beginReadFront();
    void endRead(GpuMeshBuffers* set);

    GpuMeshBuffers* front() { return sets_[1 - toggle_.load()].get(); }
    GpuMeshBuffers* back() { return sets_[toggle_.load()].get(); }
    bool initialised() const { return initialised_; }

  private:
    std::unique_ptr<GpuMeshBuffers> sets_[2];
    // Readers and the writer run on different threads: the front is sets_[1 - toggle].
    std::atomic<std::uint8_t> toggle_{1};
    bool initialised_ = false;
};

}  // namespace kv
