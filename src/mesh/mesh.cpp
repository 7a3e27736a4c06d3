#include "VL/Mesh.h"

#include <cstdlib>

#include "core/files/logging.h"
#include "mesh/mesh_that.h"

namespace kv {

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
    kv::MeshData& data = kv::meshDataOf(source);
    auto* that = new Mesh::That;
    that->kind = source.kind;
    if (source.kind == Mesh::That::kOwned) {
        that->ownedData = std::make_shared<kv::MeshData>(data);
    } else {
        that->sharedData = source.sharedData;
    }
    return that;
}

template <class T>
const T* firstOrNull(const std::vector<T>& array) {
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
    That* replacement = copiedRecord(*other.that_);
    delete that_;
    that_ = replacement;
    return *this;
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

const unsigned int* Mesh::meshFaces(int) const {
    static_assert(sizeof(Vector3<uint32_t>) == 3 * sizeof(unsigned int), "faces are three packed corners");
    const auto* faces = firstOrNull(kv::meshDataOf(*this).faces);
    return faces ? &faces->x : nullptr;
}

const unsigned int* Mesh::meshLines(int) const {
    const auto* lines = firstOrNull(kv::meshDataOf(*this).lines);
    return lines ? &lines->x : nullptr;
}

const Vector3<float>* Mesh::meshPerVertexColors(int) const {
    const kv::MeshData& data = kv::meshDataOf(*this);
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
    return data.activeFaceCount >= 0 ? data.activeFaceCount : static_cast<int>(data.faces.size());
}

int Mesh::numberOfMeshLines(int) const {
    return static_cast<int>(kv::meshDataOf(*this).lines.size());
}

}  // namespace VL
