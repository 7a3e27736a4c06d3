/*
 * Uploads meshes into GL buffers, one chunk per mesh, and draws the chunks' triangles, with locks
 * and fences that keep writers and drawers apart. A writer calls lockForWrite, upload and
 * unlockWriteWithFence; a drawer calls beginRead, draw and endRead. The mutexes order the threads'
 * calls, the fences the GPU work those calls leave queued: uploadFence_ holds draws back until an
 * upload is done, and pendingDrawFences_ holds the next writer back until earlier draws are done.
 * upload and draw take no lock themselves, while reset does. init comes before the first upload.
 */
#include "render/gpu_mesh_buffers.h"

#include <GL/glew.h>

#include <algorithm>

#include "mesh/mesh_data.h"
#include "platform/monotonic_clock.h"
#include "render/gl_state_snapshot.h"

namespace kv {

namespace {

double nowSeconds() {
    return static_cast<double>(platform::monotonicClockTicks()) /
           static_cast<double>(platform::monotonicClockTicksPerSecond());
}

template <class T>
void fill(GLenum target, std::uint32_t name, const std::vector<T>& data) {
    // glBufferData replaces the whole store, so the size may differ from the last upload. T must
    // be tightly packed, because feed describes the data with stride 0.
    glBindBuffer(target, name);
    glBufferData(target, static_cast<GLsizeiptr>(data.size() * sizeof(T)), data.data(), GL_STATIC_DRAW);
    glBindBuffer(target, 0);
}

// True when no vertex number of the packed uint32 block reaches the limit; branch-free so it runs
// on vectors.
// Integer work only, so the wider clone picked at load time changes no result.
__attribute__((target_clones("avx2", "default"))) bool numbersBelow(const std::uint32_t* index,
                                                                    std::size_t count, std::uint32_t limit) {
    std::uint32_t outside = 0;
    // Each comparison gives 0 or 1 and the OR keeps a 1 once seen: with limit 4, the numbers 0, 3,
    // 4 give 0 | 0 | 1, hence false. An empty block passes.
    for (std::size_t i = 0; i < count; ++i) outside |= static_cast<std::uint32_t>(index[i] >= limit);
    return outside == 0;
}

// Fills an element buffer with the vertex numbers, checking each block just before it is copied,
// while it is in cache; storage of the right size is kept from the set's earlier upload. False,
// with the buffer's contents undefined, when a number names no vertex: GL would fetch past the
// position buffer for it.
template <class V>
bool fillCheckedElements(std::uint32_t name, const std::vector<V>& items, std::size_t vertexCount) {
    static_assert(sizeof(V) % sizeof(std::uint32_t) == 0, "packed vertex numbers");
    // Items are read as one flat array of numbers: 10 items of three numbers are 10 * (12 / 4) =
    // 30.
    const std::size_t count = items.size() * (sizeof(V) / sizeof(std::uint32_t));
    const std::uint32_t* index = items.empty() ? nullptr : &items.front().x;
    // Clamped before the cast, as 0x100000000 vertices would otherwise wrap to a limit of 0. Above
    // 0xFFFFFFFF vertices every uint32 is a valid number, so the check is skipped.
    const auto limit = static_cast<std::uint32_t>(std::min<std::size_t>(vertexCount, 0xFFFFFFFFu));
    const bool unbounded = vertexCount > 0xFFFFFFFFu;
    const auto bytes = static_cast<GLsizeiptr>(count * sizeof(std::uint32_t));
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, name);
    // Stays -1 if the query fails, which differs from any real size and so forces an allocation.
    GLint64 size = -1;
    glGetBufferParameteri64v(GL_ELEMENT_ARRAY_BUFFER, GL_BUFFER_SIZE, &size);
    if (size != bytes) glBufferData(GL_ELEMENT_ARRAY_BUFFER, bytes, nullptr, GL_STATIC_DRAW);
    constexpr std::size_t kBlock = 16384;
    bool ok = true;
    // Blocks hold 16384 numbers, or 64 KiB: 40000 numbers go as 16384, 16384 and 7232. The first
    // bad block ends the loop before it is copied.
    for (std::size_t start = 0; start < count && ok; start += kBlock) {
        const std::size_t n = std::min(kBlock, count - start);
        ok = unbounded || numbersBelow(index + start, n, limit);
        if (ok)
            glBufferSubData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLintptr>(start * sizeof(std::uint32_t)),
                            static_cast<GLsizeiptr>(n * sizeof(std::uint32_t)), index + start);
    }
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    return ok;
}

void feed(std::uint32_t name, GLuint location, GLint components) {
    // Must be bound before glVertexAttribPointer, which records the current array buffer for the
    // location.
    glBindBuffer(GL_ARRAY_BUFFER, name);
    glEnableVertexAttribArray(location);
    glVertexAttribPointer(location, components, GL_FLOAT, GL_FALSE, 0, nullptr);
}

}  // namespace

// Consumes the fence: it is deleted on every outcome, a timeout included, so the caller must drop
// its pointer.
void waitForFence(void* fence, double limitSeconds) {
    const auto sync = static_cast<GLsync>(fence);
    const double start = nowSeconds();
    for (;;) {
        // Waits in slices of 1 ms (1,000,000 ns), so the limit is checked between slices. The
        // flush bit sends this context's queued commands, without which its own fence might never
        // signal.
        const GLenum result = glClientWaitSync(sync, GL_SYNC_FLUSH_COMMANDS_BIT, 1000000);
        // A failed wait will not succeed by repeating it.
        if (result == GL_ALREADY_SIGNALED || result == GL_CONDITION_SATISFIED || result == GL_WAIT_FAILED)
            break;
        if (nowSeconds() - start > limitSeconds) break;
    }
    glDeleteSync(sync);
}

// Every slot exists from the start, so chunks are addressed by index and chunks_ is not grown
// later.
GpuMeshBuffers::GpuMeshBuffers() : chunks_(kMaxChunks) {}

GpuMeshBuffers::~GpuMeshBuffers() {
    if (!initialised_) return;
    // Waits for queued draws before their buffers are deleted.
    lockForWrite();
    for (int i = 0; i < chunksNamed_; ++i)
        for (std::uint32_t& name : chunks_[static_cast<std::size_t>(i)].names)
            if (name != 0) {
                glDeleteBuffers(1, &name);
                name = 0;
            }
    chunksNamed_ = 0;
    if (uploadFence_ != nullptr) {
        glDeleteSync(static_cast<GLsync>(uploadFence_));
        uploadFence_ = nullptr;
    }
    initialised_ = false;
    releaseWriteLock();
}

// Makes no GL call. It must run before the first upload, since later it would zero names that are
// still in use.
void GpuMeshBuffers::init() {
    for (Chunk& c : chunks_) c.names.fill(0);
    initialised_ = true;
}

// The caller holds the write lock. Mode 0 starts the set afresh in chunk 0, mode 2 appends a
// chunk, and another value updates chunk 0 but keeps the presence flags, so arrays missing from
// flags stay in use. An empty mesh in mode 0 just clears the set.
void GpuMeshBuffers::upload(const MeshData& mesh, std::uint32_t flags, int mode) {
    if (mode == 0) {
        hasColors_ = hasNormals_ = hasExtra1_ = hasExtra2_ = hasTexCoords_ = hasProjective0_ =
            hasProjective1_ = false;
        extraArrayCount_ = 0;
        for (Chunk& c : chunks_) c.allFaceElements = c.activeFaceElements = 0;
        chunksInUse_ = 0;
    }
    if (mesh.vertices.empty()) return;
    // A full set takes no further chunk: there is no name or slot for it.
    if (mode == 2 && chunksInUse_ >= kMaxChunks) return;
    // Names are generated only for slots that never had any. Appending with 2 chunks in use asks
    // for 3: if 2 are named, slot 2 gets its names now; if 5 are named from an earlier, larger
    // set, they are reused.
    const int requested = mode == 2 ? chunksInUse_ + 1 : 1;
    for (int i = chunksNamed_; i < requested && i < kMaxChunks; ++i) {
        auto& names = chunks_[static_cast<std::size_t>(i)].names;
        glGenBuffers(kRoleCount, names.data());
    }
    chunksNamed_ = std::max(chunksNamed_, requested);
    Chunk& d = chunks_[static_cast<std::size_t>(mode == 2 ? chunksInUse_ : 0)];
    const std::size_t vertexCount = mesh.vertices.size();

    if (flags & kGpuMeshVertices) fill(GL_ARRAY_BUFFER, d.names[kPositions], mesh.vertices);
    if (flags & kGpuMeshColors) {
        fill(GL_ARRAY_BUFFER, d.names[kColors], mesh.colorsForDisplay());
        hasColors_ = true;
    }
    if (flags & kGpuMeshNormals) {
        fill(GL_ARRAY_BUFFER, d.names[kNormals], mesh.normals);
        hasNormals_ = true;
    }
    if (flags & kGpuMeshExtra1) {
        fill(GL_ARRAY_BUFFER, d.names[kExtra1], mesh.extraAttributes[0]);
        hasExtra1_ = true;
    }
    if (flags & kGpuMeshExtra2) {
        fill(GL_ARRAY_BUFFER, d.names[kExtra2], mesh.extraAttributes[1]);
        hasExtra2_ = true;
    }
    if (flags & kGpuMeshExtra3To6) {
        // extraAttributes[2] to [5] go to four consecutive roles from kExtra3, which draw feeds to
        // locations 9 to 12.
        for (int i = 0; i < 4; ++i)
            fill(GL_ARRAY_BUFFER, d.names[kExtra3 + i],
                 mesh.extraAttributes[static_cast<std::size_t>(2 + i)]);
        extraArrayCount_ = 4;
    }
    if (flags & kGpuMeshUVs) {
        fill(GL_ARRAY_BUFFER, d.names[kTexCoords], mesh.uvTextureCoords);
        hasTexCoords_ = true;
    }
    if (flags & kGpuMeshProjective) {
        const std::size_t sets = std::min<std::size_t>(mesh.projectiveTextureCoordSets.size(), 2);
        for (std::size_t i = 0; i < sets; ++i)
            fill(GL_ARRAY_BUFFER, d.names[kProjective0 + i], mesh.projectiveTextureCoordSets[i]);
        if (sets > 0) hasProjective0_ = true;
        if (sets > 1) hasProjective1_ = true;
    }
    // GL would fetch past the position buffer for an index beyond the vertices.
    if (flags & kGpuMeshFaces) {
        if (fillCheckedElements(d.names[kTriangles], mesh.faces, vertexCount)) {
            const std::size_t faces = mesh.faces.size();
            // A negative activeFaceCount means all faces. With 100 faces, 40 gives 300 and 120
            // elements, -1 gives 300 and 300, and 150 is cut to 100 faces.
            const std::size_t active =
                mesh.activeFaceCount >= 0
                    ? std::min<std::size_t>(faces, static_cast<std::size_t>(mesh.activeFaceCount))
                    : faces;
            d.allFaceElements = static_cast<std::int32_t>(faces * 3);
            d.activeFaceElements = static_cast<std::int32_t>(active * 3);
        } else {
            // Zero counts keep draw away from the element buffer, whose contents are undefined
            // after a failed check.
            d.allFaceElements = d.activeFaceElements = 0;
        }
    }
    if (flags & kGpuMeshLines) fillCheckedElements(d.names[kLines], mesh.lines, vertexCount);
    chunksInUse_ = std::min(chunksNamed_, requested);
}

bool GpuMeshBuffers::draw(bool activeFaces, bool depthTest, bool cull, std::uint32_t cullMode) {
    // Lists the locations this draw may enable, so the snapshot can record them before anything
    // changes.
    std::vector<std::uint32_t> locations = {0};
    if (hasColors_) locations.push_back(1);
    if (hasNormals_) locations.push_back(2);
    if (hasTexCoords_) locations.push_back(3);
    if (hasProjective0_) locations.push_back(3);
    if (hasProjective1_) locations.push_back(4);
    if (hasExtra1_) locations.push_back(7);
    if (hasExtra2_) locations.push_back(8);
    for (int i = 0; i < extraArrayCount_; ++i) locations.push_back(static_cast<std::uint32_t>(9 + i));
    const GLStateSnapshot snapshot(locations);

    const Chunk& first = chunks_[0];
    // Speaks for chunk 0 alone. It can be false while all faces exist but none is active.
    const bool result =
        chunksInUse_ >= 1 && (activeFaces ? first.activeFaceElements : first.allFaceElements) >= 1;
    // False leaves the caller's depth test as it is rather than turning it off; cull works the
    // same way.
    if (depthTest) glEnable(GL_DEPTH_TEST);
    if (cull) {
        glEnable(GL_CULL_FACE);
        glCullFace(cullMode);
        glFrontFace(GL_CCW);
    }
    for (int i = 0; i < chunksInUse_; ++i) {
        const Chunk& c = chunks_[static_cast<std::size_t>(i)];
        // The first chunk without faces ends the loop, so those after it are not drawn either.
        if (c.allFaceElements < 1) break;
        glBindBuffer(GL_ARRAY_BUFFER, c.names[kPositions]);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, c.names[kTriangles]);
        glEnableVertexAttribArray(0);
        glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
        std::vector<GLuint> enabled;
        auto optional = [&](bool present, Role role, GLuint location, GLint components) {
            if (!present) return;
            feed(c.names[role], location, components);
            enabled.push_back(location);
        };
        optional(hasColors_, kColors, 1, 3);
        optional(hasNormals_, kNormals, 2, 3);
        optional(hasExtra1_, kExtra1, 7, 3);
        optional(hasExtra2_, kExtra2, 8, 3);
        for (int e = 0; e < extraArrayCount_; ++e)
            optional(true, static_cast<Role>(kExtra3 + e), static_cast<GLuint>(9 + e), 3);
        optional(hasTexCoords_, kTexCoords, 3, 2);
        // Shares location 3 with the texture coordinates; when both are present this later call
        // replaces their pointer.
        optional(hasProjective0_, kProjective0, 3, 3);
        optional(hasProjective1_, kProjective1, 4, 3);
        glDrawElements(GL_TRIANGLES, activeFaces ? c.activeFaceElements : c.allFaceElements, GL_UNSIGNED_INT,
                       nullptr);
        for (GLuint location : enabled) glDisableVertexAttribArray(location);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
        glBindBuffer(GL_ARRAY_BUFFER, 0);
    }
    snapshot.restore();
    return result;
}

// Takes the write lock itself, so a caller already holding it would wait forever.
void GpuMeshBuffers::reset() {
    lockForWrite();
    for (Chunk& c : chunks_) c.allFaceElements = -1;
    hasColors_ = hasNormals_ = hasExtra1_ = hasExtra2_ = hasTexCoords_ = hasProjective0_ = hasProjective1_ =
        false;
    extraArrayCount_ = 0;
    chunksInUse_ = 0;
    if (initialised_) {
        for (int i = 0; i < chunksNamed_; ++i) {
            const Chunk& c = chunks_[static_cast<std::size_t>(i)];
            for (int role = 0; role < kRoleCount; ++role) {
                if (c.names[static_cast<std::size_t>(role)] == 0) continue;
                const GLenum target =
                    role == kTriangles || role == kLines ? GL_ELEMENT_ARRAY_BUFFER : GL_ARRAY_BUFFER;
                glBindBuffer(target, c.names[static_cast<std::size_t>(role)]);
                // A zero-sized store frees the memory but keeps the name for the next upload.
                glBufferData(target, 0, nullptr, GL_STATIC_DRAW);
                glBindBuffer(target, 0);
            }
        }
    }
    releaseWriteLock();
}

// Writers queue on writing_, so at most one of them competes with drawers for drawMutex_. Holding
// both stops new draws; the fences then cover draws already issued but perhaps still running on
// the GPU. Each fence has its own limit, so three stuck ones can take about 90 seconds.
void GpuMeshBuffers::lockForWrite() {
    {
        std::unique_lock<std::mutex> lock(writerMutex_);
        writerCondition_.wait(lock, [this] { return !writing_; });
        writing_ = true;
    }
    drawMutex_.lock();
    std::lock_guard<std::mutex> lock(fenceListMutex_);
    for (void* fence : pendingDrawFences_)
        if (fence != nullptr) waitForFence(fence, 30.0);
    pendingDrawFences_.clear();
}

void GpuMeshBuffers::unlockWriteWithFence() {
    if (uploadFence_ != nullptr) {
        waitForFence(uploadFence_, 30.0);
        uploadFence_ = nullptr;
    }
    // Placed after the upload's commands and before the unlock, because beginRead reads
    // uploadFence_ under drawMutex_. The flush is needed as another context's glWaitSync does not
    // submit this context's commands.
    uploadFence_ = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    glFlush();
    releaseWriteLock();
}

void GpuMeshBuffers::releaseWriteLock() {
    drawMutex_.unlock();
    {
        // writing_ changes under writerMutex_ so that a writer about to wait cannot miss the
        // notification.
        std::lock_guard<std::mutex> lock(writerMutex_);
        writing_ = false;
    }
    writerCondition_.notify_all();
}

void GpuMeshBuffers::beginRead() {
    drawMutex_.lock();
    // Queues the wait on the GPU and returns at once. The fence is kept for later draws, which
    // pass it without delay once it has signalled.
    if (uploadFence_ != nullptr) glWaitSync(static_cast<GLsync>(uploadFence_), 0, GL_TIMEOUT_IGNORED);
}

void GpuMeshBuffers::endRead() {
    void* fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    {
        std::lock_guard<std::mutex> lock(fenceListMutex_);
        // Sweeps out finished fences with a zero timeout, so the list does not grow with every
        // draw while no writer comes to empty it.
        pendingDrawFences_.remove_if([](void* f) {
            if (f == nullptr) return true;
            const auto sync = static_cast<GLsync>(f);
            if (glClientWaitSync(sync, GL_SYNC_FLUSH_COMMANDS_BIT, 0) != GL_ALREADY_SIGNALED) return false;
            glDeleteSync(sync);
            return true;
        });
        pendingDrawFences_.push_back(fence);
    }
    // A writer on another context can flush only its own commands, so this fence must be submitted
    // here. drawMutex_ is released last, so that the next writer finds the fence in the list.
    glFlush();
    drawMutex_.unlock();
}

std::size_t GpuMeshBuffers::pendingDrawFences() const {
    std::lock_guard<std::mutex> lock(fenceListMutex_);
    return pendingDrawFences_.size();
}

}  // namespace kv
