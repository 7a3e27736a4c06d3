/*
 * Carries out the operations on a whole mesh: copying, emptying, exchanging, merging, moving by a
 * pose, computing normals and choosing display colours. The copy constructor, clear and swap each
 * go through the members by hand, so a new member has to be entered in all three or it is silently
 * left out. Merging into an empty mesh is done by copying the source and exchanging contents. The
 * parallel tests compare lengths with the current vertex count, so merge asks them before it
 * appends.
 */
#include "mesh/mesh_data.h"

#include <cmath>
#include <utility>

#include "core/math/rigid_transform.h"
#include "core/math/small_svd.h"

namespace kv {

namespace {

// clear() keeps the capacity for the next filling; swapping with an empty temporary releases it.
template <class T>
void emptyArray(std::vector<T>& array, bool freeStorage) {
    if (freeStorage) {
        std::vector<T>().swap(array);
    } else {
        array.clear();
    }
}

// The two arrays must be different ones: insert does not allow a range from the vector it grows.
template <class T>
void append(std::vector<T>& to, const std::vector<T>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

MeshData::MeshData(const MeshData& other)
    : SerializableData(other),
      vertices(other.vertices),
      colors(other.colors),
      floatColors(other.floatColors),
      normals(other.normals),
      uvTextureCoords(other.uvTextureCoords),
      projectiveTextureCoordSets(other.projectiveTextureCoordSets),
      perFaceTextureCoords(other.perFaceTextureCoords),
      faces(other.faces),
      perFaceValues(other.perFaceValues),
      auxiliaryPoints(other.auxiliaryPoints),
      lines(other.lines),
      texture(other.texture),
      reservedReference(other.reservedReference),
      auxiliaryBlocks(other.auxiliaryBlocks),
      auxiliaryRecords(other.auxiliaryRecords),
      timestamp(other.timestamp),
      activeFaceCount(other.activeFaceCount) {
    for (int i = 0; i < 3; ++i) extraAttributes[i] = other.extraAttributes[i];
}

void MeshData::clear(bool freeStorage) {
    emptyArray(vertices, freeStorage);
    emptyArray(colors, freeStorage);
    emptyArray(floatColors, freeStorage);
    emptyArray(normals, freeStorage);
    emptyArray(uvTextureCoords, freeStorage);
    // The sets themselves are destroyed either way; only the outer list may keep its storage.
    emptyArray(projectiveTextureCoordSets, freeStorage);
    for (int i = 0; i < 3; ++i) emptyArray(extraAttributes[i], freeStorage);
    emptyArray(perFaceTextureCoords, freeStorage);
    emptyArray(faces, freeStorage);
    emptyArray(perFaceValues, freeStorage);
    emptyArray(auxiliaryPoints, freeStorage);
    emptyArray(lines, freeStorage);
    texture.reset();
    activeFaceCount = -1;
    timestamp = -1.0;
    // The blocks and records release their storage here even when freeStorage is false.
    clearAuxiliaryBlocks();
}

MeshData& MeshData::swap(MeshData& other) {
    vertices.swap(other.vertices);
    colors.swap(other.colors);
    floatColors.swap(other.floatColors);
    normals.swap(other.normals);
    uvTextureCoords.swap(other.uvTextureCoords);
    projectiveTextureCoordSets.swap(other.projectiveTextureCoordSets);
    for (int i = 0; i < 3; ++i) extraAttributes[i].swap(other.extraAttributes[i]);
    perFaceTextureCoords.swap(other.perFaceTextureCoords);
    faces.swap(other.faces);
    perFaceValues.swap(other.perFaceValues);
    auxiliaryPoints.swap(other.auxiliaryPoints);
    lines.swap(other.lines);
    texture.swap(other.texture);
    reservedReference.swap(other.reservedReference);
    for (int i = 0; i < 3; ++i) {
        auxiliaryBlocks[i].points.swap(other.auxiliaryBlocks[i].points);
        auxiliaryBlocks[i].indices.swap(other.auxiliaryBlocks[i].indices);
    }
    auxiliaryRecords.swap(other.auxiliaryRecords);
    std::swap(timestamp, other.timestamp);
    std::swap(activeFaceCount, other.activeFaceCount);
    return *this;
}

void MeshData::merge(const MeshData& source) {
    // An empty mesh takes over what the copy constructor copies, including texture, timestamp and
    // face count, and what it gave in exchange is destroyed with the copy. A mesh with vertices
    // keeps its own texture, timestamp and face count.
    if (vertices.empty()) {
        MeshData copy(source);
        swap(copy);
        return;
    }
    const uint32_t n = static_cast<uint32_t>(vertices.size());
    // The source's arrays are not tested. If this mesh has 8 coloured vertices and the source 4
    // without colours, colors stays at 8 beside 12 vertices and no longer counts as parallel.
    const bool mergeColors = hasColors();
    const bool mergeFloatColors = hasFloatColors();
    const bool mergeNormals = hasNormals();
    const bool mergeUVs = hasUVTextureCoords();

    append(vertices, source.vertices);
    if (mergeColors) append(colors, source.colors);
    if (mergeFloatColors) append(floatColors, source.floatColors);
    if (mergeNormals) append(normals, source.normals);
    if (mergeUVs) append(uvTextureCoords, source.uvTextureCoords);
    if (!projectiveTextureCoordSets.empty())
        append(projectiveTextureCoordSets, source.projectiveTextureCoordSets);

    // Face values are joined only if they cover the faces exactly on both sides, which has to be
    // checked before faces grows. Otherwise this mesh's values stay as they are.
    const bool mergeFaceValues = !perFaceValues.empty() && !source.perFaceValues.empty() &&
                                 perFaceValues.size() == faces.size() &&
                                 source.perFaceValues.size() == source.faces.size();
    const bool mergeFaceTexCoords = !perFaceTextureCoords.empty() && !source.perFaceTextureCoords.empty();

    faces.reserve(faces.size() + source.faces.size());
    for (const auto& f : source.faces) faces.push_back({f.x + n, f.y + n, f.z + n});
    if (mergeFaceValues) append(perFaceValues, source.perFaceValues);
    if (mergeFaceTexCoords) append(perFaceTextureCoords, source.perFaceTextureCoords);

    lines.reserve(lines.size() + source.lines.size());
    for (const auto& l : source.lines) lines.push_back({l.x + n, l.y + n});

    clearAuxiliaryBlocks();
}

void MeshData::transform(const Affine3x4& pose) {
    // Stored column by column: m[0] to m[2] is where the x axis goes, m[3] to m[5] the y axis,
    // m[6] to m[8] the z axis, and m[9] to m[11] is the translation.
    const float* m = pose.m;
    for (auto& p : vertices) {
        const float x = p.x, y = p.y, z = p.z;
        p.x = m[0] * x + m[3] * y + m[6] * z + m[9];
        p.y = m[1] * x + m[4] * y + m[7] * z + m[10];
        p.z = m[2] * x + m[5] * y + m[8] * z + m[11];
    }
    // Normals are turned by an orthonormalised copy of the 3x3 part, so a scale in the pose does
    // not change their length, and they take no translation.
    float r[9];
    for (int i = 0; i < 9; ++i) r[i] = m[i];
    orthonormalizeRotation3x3(r);
    for (auto& v : normals) {
        const float x = v.x, y = v.y, z = v.z;
        v.x = r[0] * x + r[3] * y + r[6] * z;
        v.y = r[1] * x + r[4] * y + r[7] * z;
        v.z = r[2] * x + r[5] * y + r[8] * z;
    }
}

void MeshData::computeNormals() {
    // Without faces the existing normals stay as they are.
    if (faces.empty()) return;
    normals.assign(vertices.size(), VL::Vector3<float>{});
    std::vector<uint32_t> counts(vertices.size(), 0);
    for (const auto& f : faces) {
        const VL::Vector3<float>& p0 = vertices[f.x];
        const VL::Vector3<float>& p1 = vertices[f.y];
        const VL::Vector3<float>& p2 = vertices[f.z];
        // The cross product of two edges, so its direction follows the corner order: (0, 0, 0),
        // (1, 0, 0), (0, 1, 0) gives (0, 0, 1).
        const float ax = p1.x - p0.x, ay = p1.y - p0.y, az = p1.z - p0.z;
        const float bx = p2.x - p0.x, by = p2.y - p0.y, bz = p2.z - p0.z;
        const float nx = ay * bz - az * by;
        const float ny = az * bx - ax * bz;
        const float nz = ax * by - ay * bx;
        // A face without area has no direction; dividing by its zero length would put NaN into its
        // corners.
        if (nx == 0.f && ny == 0.f && nz == 0.f) continue;
        const float length = std::sqrt(nx * nx + ny * ny + nz * nz);
        for (uint32_t corner : {f.x, f.y, f.z}) {
            normals[corner].x += nx / length;
            normals[corner].y += ny / length;
            normals[corner].z += nz / length;
            ++counts[corner];
        }
    }
    // The mean is not brought back to length 1: (1, 0, 0) and (0, 1, 0) average to (0.5, 0.5, 0).
    // A vertex without a counted face keeps the zero vector.
    for (size_t i = 0; i < normals.size(); ++i) {
        if (counts[i] == 0) continue;
        const float c = static_cast<float>(counts[i]);
        normals[i].x /= c;
        normals[i].y /= c;
        normals[i].z /= c;
    }
}

void MeshData::clearAuxiliaryBlocks() {
    for (auto& block : auxiliaryBlocks) {
        std::vector<VL::Vector3<float>>().swap(block.points);
        std::vector<uint32_t>().swap(block.indices);
    }
    std::vector<MeshAuxiliaryRecord>().swap(auxiliaryRecords);
}

// Returns a copy. When neither array is parallel, the result's length differs from the vertex
// count, so the caller has to test it.
std::vector<VL::Vector3<float>> MeshData::colorsForDisplay() const {
    if (hasColors()) return colors;
    if (hasFloatColors()) return floatColors;
    return colors;
}

}  // namespace kv
