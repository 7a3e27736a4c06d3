/*
 * Implements the mesh as a handle to a record that either owns its MeshData or shares it with
 * other meshes. Accessors and editors reach the data through meshDataOf, which aborts on a broken
 * record, so they do no null test of their own. The loaders fill a fresh MeshData and swap it in
 * once the input has passed. Returned array pointers lead into the live vectors and must not be
 * kept across a change of the mesh.
 */
#include "VL/Mesh.h"

#include <cstdlib>

#include "core/files/logging.h"
#include "mesh/mesh_that.h"
#include "mesh/ply_file.h"

namespace kv {

// Picks the pointer that matches the record's kind. The reference is mutable even from a const
// record, because constness does not pass through the shared pointer.
MeshData& meshDataOf(const VL::Mesh::That& that) {
    const std::shared_ptr<MeshData>* data = nullptr;
    if (that.kind == VL::Mesh::That::kOwned) data = &that.ownedData;
    if (that.kind == VL::Mesh::That::kShared) data = &that.sharedData;
    if (!data || !*data) {
        logMessage(kLogError, "Mesh record of kind %d holds no mesh data", static_cast<int>(that.kind));
        std::abort();
    }
    return **data;
}

}  // namespace kv

namespace VL {

namespace {

// A record standing for the same mesh as the source: kind 0 with a copy of its data, kind 1 sharing it.
Mesh::That* copiedRecord(const Mesh::That& source) {
    // Fetched for both kinds, so that a broken source aborts here rather than being copied.
    kv::MeshData& data = kv::meshDataOf(source);
    auto* that = new Mesh::That;
    that->kind = source.kind;
    if (source.kind == Mesh::That::kOwned) {
        that->ownedData = std::make_shared<kv::MeshData>(data);
    } else {
        // Both meshes now refer to the same data, so an edit through one shows in the other.
        that->sharedData = source.sharedData;
    }
    return that;
}

template <class T>
const T* firstOrNull(const std::vector<T>& array) {
    // An empty vector's data() need not be null, while callers are to see null for a missing
    // array.
    return array.empty() ? nullptr : array.data();
}

// A per-vertex array when parallel to the vertices; on a mesh without vertices, its storage.
template <class T>
const T* perVertex(const std::vector<T>& array, size_t vertexCount) {
    return array.size() == vertexCount ? array.data() : nullptr;
}

}  // namespace

Mesh::Mesh() : that_(new That) {
    that_->ownedData = std::make_shared<kv::MeshData>();
}

Mesh::Mesh(const Mesh& other) : that_(copiedRecord(*other.that_)) {}

// Takes ownership of the record, which the destructor deletes. A null pointer gives an empty mesh,
// so that_ is never null after construction.
Mesh::Mesh(That* that) : that_(that) {
    if (!that_) {
        that_ = new That;
        that_->ownedData = std::make_shared<kv::MeshData>();
    }
}

Mesh::~Mesh() {
    delete that_;
}

Mesh& Mesh::operator=(const Mesh& other) {
    if (this == &other) return *this;
    // The copy is made before the old record goes, so a failed allocation leaves this mesh as it
    // was.
    That* replacement = copiedRecord(*other.that_);
    delete that_;
    that_ = replacement;
    return *this;
}

// Replaces the contents with copies of the arrays. Normals, colours and texture coordinates may be
// null and are then left out; otherwise they hold count elements. Rejected input leaves the mesh
// empty, because the clearing comes first.
void Mesh::copyFromRawData(int count, const Vector3<float>* vertices, const Vector3<float>* normals,
                           const Vector3<float>* colors, const Vector2<float>* textureCoords, int faceCount,
                           const unsigned int* faces) {
    kv::MeshData& data = kv::meshDataOf(*this);
    data.clear(false);
    if (count < 1) return;
    const size_t n = static_cast<size_t>(count);
    // A zero or negative face count gives a mesh of vertices alone, for which faces may be null.
    const size_t triangles = faceCount > 0 ? static_cast<size_t>(faceCount) : 0;
    if (!vertices || (triangles > 0 && !faces)) {
        kv::logMessage(kv::kLogError, "Mesh data of %d vertices and %d faces without their arrays", count,
                       faceCount);
        return;
    }
    for (size_t i = 0; i < 3 * triangles; ++i) {
        // Corners are zero-based: with 3 vertices the largest index accepted is 2. Checking all of
        // them before copying means no stored face can point outside the vertices.
        if (faces[i] >= n) {
            kv::logMessage(kv::kLogError, "Mesh face %zu names vertex %u of %d", i / 3, faces[i], count);
            return;
        }
    }
    kv::MeshData fresh;
    fresh.vertices.assign(vertices, vertices + n);
    if (normals) fresh.normals.assign(normals, normals + n);
    if (colors) fresh.colors.assign(colors, colors + n);
    if (textureCoords) fresh.uvTextureCoords.assign(textureCoords, textureCoords + n);
    fresh.faces.resize(triangles);
    for (size_t t = 0; t < triangles; ++t)
        fresh.faces[t] = {faces[3 * t], faces[3 * t + 1], faces[3 * t + 2]};
    data.swap(fresh);
}

// The count is of lines, not points, and two points are read for each: count = 2 takes 4 points
// and makes the lines {0, 1} and {2, 3}. No vertices are shared between lines.
void Mesh::copyLinesFromRawData(int count, const Vector3<float>* points) {
    kv::MeshData& data = kv::meshDataOf(*this);
    data.clear(false);
    if (count < 1 || !points) return;
    const uint32_t lines = static_cast<uint32_t>(count);
    kv::MeshData fresh;
    fresh.vertices.assign(points, points + 2 * static_cast<size_t>(lines));
    fresh.lines.resize(lines);
    for (uint32_t i = 0; i < lines; ++i) fresh.lines[i] = {2 * i, 2 * i + 1};
    data.swap(fresh);
}

// A failed read, or a file without faces, returns false and leaves the present contents untouched,
// unlike the raw-data copies, which clear first.
bool Mesh::readFromFile(const char* path) {
    if (!path) return false;
    kv::MeshData fresh;
    if (!kv::readPlyNoThrow(fresh, path) || fresh.faces.empty()) return false;
    // The accessors offer texture coordinates per vertex, so those given per face are converted
    // when the file has no per-vertex set.
    if (!fresh.perFaceTextureCoords.empty() && !fresh.hasUVTextureCoords()) {
        fresh.splitPerFaceTexCoords(true);
    }
    fresh.vertices.shrink_to_fit();
    fresh.colors.shrink_to_fit();
    fresh.normals.shrink_to_fit();
    fresh.uvTextureCoords.shrink_to_fit();
    fresh.perFaceTextureCoords.shrink_to_fit();
    fresh.faces.shrink_to_fit();
    // Swaps the contents, not the pointer, so meshes sharing this data see the loaded mesh too.
    kv::meshDataOf(*this).swap(fresh);
    return true;
}

bool Mesh::writeToFile(const char* path) const {
    if (!path) return false;
    return kv::writePlyAscii(kv::meshDataOf(*this), path);
}

// Applies the upper three rows to the vertex positions in place. The fourth row is not read and
// there is no division by w, so the matrix is taken to be affine.
void Mesh::transform(Matrix4 m) {
    for (auto& p : kv::meshDataOf(*this).vertices) {
        // Copies are needed because p.x is overwritten before the y and z rows use it.
        const float x = p.x, y = p.y, z = p.z;
        p.x = m.atRowCol(0, 0) * x + m.atRowCol(0, 1) * y + m.atRowCol(0, 2) * z + m.atRowCol(0, 3);
        p.y = m.atRowCol(1, 0) * x + m.atRowCol(1, 1) * y + m.atRowCol(1, 2) * z + m.atRowCol(1, 3);
        p.z = m.atRowCol(2, 0) * x + m.atRowCol(2, 1) * y + m.atRowCol(2, 2) * z + m.atRowCol(2, 3);
    }
}

bool Mesh::hasPerVertexColors() const {
    return kv::meshDataOf(*this).hasColors();
}
bool Mesh::hasPerVertexNormals() const {
    return kv::meshDataOf(*this).hasNormals();
}
bool Mesh::hasPerVertexUVTextureCoords() const {
    return kv::meshDataOf(*this).hasUVTextureCoords();
}

const Vector3<float>* Mesh::meshVertices(int) const {
    return firstOrNull(kv::meshDataOf(*this).vertices);
}

// Exposes the faces as a flat index array, three per face; the assertion guards the packing this
// view relies on. The int argument is ignored here and in the other array accessors.
const unsigned int* Mesh::meshFaces(int) const {
    static_assert(sizeof(Vector3<uint32_t>) == 3 * sizeof(unsigned int), "faces are three packed corners");
    const auto* faces = firstOrNull(kv::meshDataOf(*this).faces);
    return faces ? &faces->x : nullptr;
}

// Flat pairs of vertex indices, two per line, or null when there are none.
const unsigned int* Mesh::meshLines(int) const {
    const auto* lines = firstOrNull(kv::meshDataOf(*this).lines);
    return lines ? &lines->x : nullptr;
}

const Vector3<float>* Mesh::meshPerVertexColors(int) const {
    const kv::MeshData& data = kv::meshDataOf(*this);
    // An array whose length differs from the vertex count comes back as null, so callers can index
    // it by vertex number.
    return perVertex(data.colors, data.vertices.size());
}

const Vector3<float>* Mesh::meshPerVertexNormals(int) const {
    const kv::MeshData& data = kv::meshDataOf(*this);
    return perVertex(data.normals, data.vertices.size());
}

const Vector2<float>* Mesh::meshPerVertexUVTextureCoords(int) const {
    const kv::MeshData& data = kv::meshDataOf(*this);
    return perVertex(data.uvTextureCoords, data.vertices.size());
}

int Mesh::numberOfMeshVertices(int) const {
    return static_cast<int>(kv::meshDataOf(*this).vertices.size());
}

int Mesh::numberOfMeshFaces(int) const {
    const kv::MeshData& data = kv::meshDataOf(*this);
    // A non-negative activeFaceCount overrides the array's size, while meshFaces still points at
    // the start of the whole array. With 100 stored faces and an active count of 40, callers are
    // told 40; a negative count reports all 100.
    return data.activeFaceCount >= 0 ? data.activeFaceCount : static_cast<int>(data.faces.size());
}

int Mesh::numberOfMeshLines(int) const {
    return static_cast<int>(kv::meshDataOf(*this).lines.size());
}

}  // namespace VL
