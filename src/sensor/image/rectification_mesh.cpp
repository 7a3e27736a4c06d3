/*
 * Lays a regular triangle grid over the rectified view, works out where each grid point lands in
 * the fisheye image, and stores the result as tagged fields. Building clears the mesh, then fills
 * positions, texture coordinates and indices in one row-by-row pass, so entry i of both vertex
 * arrays describes the same point. Writing and reading go through the tags in the same ascending
 * order, and reading checks the indices against the vertex arrays loaded just before them.
 */
#include "sensor/image/rectification_mesh.h"

#include <algorithm>
#include <cstring>

#include "sensor/image/remap_table.h"
#include "sensor/serialization/serialization_fields.h"

namespace kv {

namespace {

template <class T>
bool readArray(OrderedFieldReader& r, std::uint32_t tag, std::vector<T>& out) {
    TaggedField field;
    if (!r.read(tag, field)) return false;
    // The division rounds down: with 8-byte elements, a 20-byte field gives two elements and its
    // last four bytes are not copied.
    out.resize(static_cast<std::size_t>(field.length / sizeof(T)));
    if (!out.empty()) std::memcpy(out.data(), field.value, out.size() * sizeof(T));
    return true;
}

}  // namespace

bool RectificationMesh::build(RectificationMesh& mesh, int nx, int ny, const KBIntrinsicsBlock& k,
                              const VL::Intrinsics& p, const Homography* h) {
    if (nx < 1 || ny < 1) return false;
    // Widened before adding one, so the largest int cannot overflow. A 255 x 255 grid has exactly
    // 65536 vertices and passes, its last index being 65535.
    const std::int64_t vertexCount =
        (static_cast<std::int64_t>(nx) + 1) * (static_cast<std::int64_t>(ny) + 1);
    if (vertexCount > kMaxVertices) return false;

    mesh.reset();
    mesh.fisheyeIntrinsics = k;
    mesh.rectifiedIntrinsics = p;
    mesh.vertices.reserve(static_cast<std::size_t>(vertexCount));
    mesh.textureCoordinates.reserve(static_cast<std::size_t>(vertexCount));
    mesh.triangles.reserve(static_cast<std::size_t>(6) * nx * ny);
    const float width = static_cast<float>(k.width);
    const float height = static_cast<float>(k.height);
    for (int a = 0; a <= ny; ++a) {
        for (int j = 0; j <= nx; ++j) {
            mesh.vertices.push_back(
                {static_cast<float>(2.0 * j / nx - 1.0), static_cast<float>(2.0 * a / ny - 1.0)});
            // Grid points lie on cell edges, from 0 to the full width inclusive, so no half pixel
            // is added as for pixel centres.
            double x = static_cast<double>(p.width) * j / nx;
            double y = static_cast<double>(p.height) * a / ny;
            if (h) applyHomography(h->data(), x, y, x, y);
            const VL::Vector2<float> f =
                projectKannalaBrandt(static_cast<float>(x), static_cast<float>(y), k, p);
            mesh.textureCoordinates.push_back({f.x / width, f.y / height});
            // The last column and row only close cells. With nx = 2, the first cell has corners 0,
            // 1, 3 and 4 and gives triangles (0, 4, 3) and (0, 1, 4).
            if (j < nx && a < ny) {
                const int f0 = j + a * (nx + 1);
                const int g = j + (a + 1) * (nx + 1);
                const int h1 = g + 1;
                for (int index : {f0, h1, g, f0, f0 + 1, h1})
                    mesh.triangles.push_back(static_cast<std::uint16_t>(index));
            }
        }
    }
    return true;
}

void RectificationMesh::reset() {
    *this = RectificationMesh();
}

std::uint64_t RectificationMesh::serializedSize() const {
    // Must stay in step with the fields serialize writes, as it sizes the record there.
    return 8 * (vertices.size() + textureCoordinates.size()) + 2 * triangles.size() + 7 * kFieldHeaderSize +
           40 + 44 + 44 + 28;
}

std::uint64_t RectificationMesh::serialize(SerializationBuffer& buffer) const {
    RecordWriter w(buffer, serializedSize());
    w.field(0, vertices.data(), 8 * vertices.size());
    w.field(1, textureCoordinates.data(), 8 * textureCoordinates.size());
    w.field(2, triangles.data(), 2 * triangles.size());
    w.value(3, fisheyeIntrinsics);
    w.value(4, auxiliaryIntrinsics);
    w.value(5, rectifiedIntrinsics);
    w.value(6, extrinsics);
    return w.written();
}

std::uint64_t RectificationMesh::deserialize(const ByteBuffer& bytes, std::uint64_t offset) {
    OrderedFieldReader r(bytes, offset);
    if (!readArray(r, 0, vertices) || !readArray(r, 1, textureCoordinates)) return r.consumed();

    const std::uint64_t beforeTriangles = r.consumed();
    TaggedField field;
    if (!r.read(2, field)) return r.consumed();
    std::vector<std::uint16_t> indices(static_cast<std::size_t>(field.length / 2));
    if (!indices.empty()) std::memcpy(indices.data(), field.value, indices.size() * 2);
    // A usable vertex needs both a position and a texture coordinate, so the shorter array sets
    // the limit.
    const std::size_t vertexCount = std::min(vertices.size(), textureCoordinates.size());
    if (std::any_of(indices.begin(), indices.end(),
                    [vertexCount](std::uint16_t i) { return i >= vertexCount; }))
        return beforeTriangles;
    triangles = std::move(indices);

    r.read(3, fisheyeIntrinsics) && r.read(4, auxiliaryIntrinsics) && r.read(5, rectifiedIntrinsics) &&
        r.read(6, extrinsics);
    return r.consumed();
}

}  // namespace kv
