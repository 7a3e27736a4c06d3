#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <vector>

namespace kv {

class MeshData;

// Upload flags: which arrays of a mesh go to the GPU.
enum GpuMeshArray : std::uint32_t {
    kGpuMeshVertices = 0x1,
    kGpuMeshFaces = 0x2,
    kGpuMeshLines = 0x4,
    kGpuMeshNormals = 0x8,
    kGpuMeshColors = 0x10,
    kGpuMeshUVs = 0x20,
    kGpuMeshProjective = 0x40,
    kGpuMeshExtra1 = 0x80,
    kGpuMeshExtra2 = 0x100,
    kGpuMeshExtra3To6 = 0x200,
};

// Waits on the CPU in 1 ms steps until the fence is signalled, fails, or more than limitSeconds
// have passed; deletes it in every case.
void waitForFence(void* fence, double limitSeconds);

// The arrays of a mesh in GL buffers, in up to 1024 chunks drawn in order. One writer at a time
// (the write lock), reads one at a time; GL fences order the GPU work of writers and readers that
// run on different contexts of one share group.
class GpuMeshBuffers {
  public:
    static constexpr int kMaxChunks = 1024;

    // Buffer roles of a chunk.
    enum Role {
        kPositions,
        kTriangles,
        kLines,
        kColors,
        kNormals,
        kExtra1,
        kExtra2,
        kExtra3,
        kExtra4,
        kExtra5,
        kExtra6,
        kTexCoords,
        kProjective0,
        kProjective1,
        kRoleCount
    };

    struct Chunk {
        std::array<std::uint32_t, kRoleCount> names{};
        std::int32_t allFaceElements = -1;
        std::int32_t activeFaceElements = 0;
    };

    GpuMeshBuffers();
    GpuMeshBuffers(const GpuMeshBuffers&) = delete;
    GpuMeshBuffers& operator=(const GpuMeshBuffers&) = delete;
    // Makes no GL call unless initialised; then runs on a context of the set's share group.
    ~GpuMeshBuffers();

    void init();
    // Mode 0 replaces the content with the mesh in chunk 0, mode 1 rewrites chunk 0's named arrays
    // keeping earlier presence flags, mode 2 appends a chunk (nothing changes once 1024 are in
    // use). Faces or lines that name a vertex the mesh does not have are not uploaded. The caller
    // holds the write lock.
    void upload(const MeshData& mesh, std::uint32_t flags, int mode);
    // Draws the chunks; true when the first chunk has faces to draw. The caller holds a read and
    // has its program and uniforms set. The state the draw changes is put back.
    bool draw(bool activeFaces, bool depthTest, bool cull, std::uint32_t cullMode);
    // Empties the set under the write lock; buffer names stay allocated.
    void reset();

    void lockForWrite();
    void unlockWriteWithFence();
    void releaseWriteLock();
    void beginRead();
    void endRead();

    // Inspection.
    int chunksInUse() const { return chunksInUse_; }
    int chunksNamed() const { return chunksNamed_; }
    bool initialised() const { return initialised_; }
    const Chunk& chunk(int i) const { return chunks_[static_cast<std::size_t>(i)]; }
    bool hasColors() const { return hasColors_; }
    bool hasNormals() const { return hasNormals_; }
    bool hasTexCoords() const { return hasTexCoords_; }
    std::size_t pendingDrawFences() const;

  private:
    std::vector<Chunk> chunks_;
    int chunksInUse_ = 0;
    int chunksNamed_ = 0;
    bool hasColors_ = false, hasNormals_ = false, hasExtra1_ = false, hasExtra2_ = false,
         hasTexCoords_ = false, hasProjective0_ = false, hasProjective1_ = false;
    int extraArrayCount_ = 0;
    bool initialised_ = false;
    void* uploadFence_ = nullptr;
    std::list<void*> pendingDrawFences_;
    mutable std::mutex fenceListMutex_;
    std::mutex drawMutex_;
    std::mutex writerMutex_;
    std::condition_variable writerCondition_;
    bool writing_ = false;
};

}  // namespace kv
