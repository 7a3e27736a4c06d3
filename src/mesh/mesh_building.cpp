/*
 * Adds triangle geometry to a MeshData: boxes, an axes gizmo made of three of them, and triangles
 * over a pixel grid; it also turns per-face texture coordinates into per-vertex ones. The box code
 * brings its own vertices and shifts its corner numbers by the vertex count found at the start,
 * while the grid code adds faces only and relies on vertices already in the mesh. Whether colours
 * or normals are carried along is decided by comparing lengths with the vertex count, so that test
 * has to run before a vertex is appended.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <vector>

#include "core/math/rigid_transform.h"
#include "mesh/mesh_data.h"

namespace kv {

namespace {

struct BoxTriangle {
    uint32_t corners[3];
    float u[3];
    float v[3];
};

// Corner k = 4 ix + 2 iy + iz; every triangle's (p1 - p0) x (p2 - p0) points out of the box.
constexpr BoxTriangle kBoxTriangles[12] = {
    {{0, 1, 3}, {1, 0, 0}, {0, 0, 1}}, {{0, 3, 2}, {1, 0, 1}, {0, 1, 1}},  // lower x
    {{0, 5, 1}, {1, 0, 0}, {0, 0, 1}}, {{0, 4, 5}, {1, 1, 0}, {0, 1, 0}},  // lower y
    {{3, 1, 5}, {1, 0, 0}, {0, 0, 1}}, {{3, 5, 7}, {1, 0, 1}, {0, 1, 1}},  // upper z
    {{2, 3, 7}, {1, 0, 0}, {0, 0, 1}}, {{2, 7, 6}, {1, 0, 1}, {0, 1, 1}},  // upper y
    {{6, 5, 4}, {1, 0, 0}, {0, 0, 1}}, {{6, 7, 5}, {1, 1, 0}, {0, 1, 0}},  // upper x
    {{0, 2, 6}, {1, 0, 0}, {0, 0, 1}}, {{0, 6, 4}, {1, 0, 1}, {0, 1, 1}},  // lower z
};

}  // namespace

void MeshData::addBox(const VL::Vector3<float>& centre, const VL::Vector3<float>& size,
                      const VL::Vector3<float>& rgb, bool withFaceTextureCoords) {
    // Corner numbers start here: with 8 vertices already in the mesh, triangle {0, 1, 3} becomes
    // {8, 9, 11}.
    const uint32_t n = static_cast<uint32_t>(vertices.size());
    // In an empty mesh 0 equals 0, so the box gets its colours.
    const bool withColors = hasColors();
    const bool withTexCoords = !perFaceTextureCoords.empty() || withFaceTextureCoords;

    const float lower[3] = {centre.x - 0.5f * size.x, centre.y - 0.5f * size.y, centre.z - 0.5f * size.z};
    const float upper[3] = {centre.x + 0.5f * size.x, centre.y + 0.5f * size.y, centre.z + 0.5f * size.z};
    // Bit 2 of k picks x, bit 1 y and bit 0 z: k = 5 is upper x, lower y, upper z.
    for (int k = 0; k < 8; ++k) {
        vertices.push_back(
            {(k & 4) ? upper[0] : lower[0], (k & 2) ? upper[1] : lower[1], (k & 1) ? upper[2] : lower[2]});
        if (withColors) colors.push_back(rgb);
    }
    for (const BoxTriangle& t : kBoxTriangles) {
        faces.push_back({t.corners[0] + n, t.corners[1] + n, t.corners[2] + n});
        if (withTexCoords)
            perFaceTextureCoords.push_back({{t.u[0], t.u[1], t.u[2]}, {t.v[0], t.v[1], t.v[2]}});
    }
    clearAuxiliaryBlocks();
}

void MeshData::makeAxesGizmo(const Affine3x4& pose, double length) {
    const float w = static_cast<float>(0.1 * length);
    const float h = static_cast<float>(0.5 * length);
    const float l = static_cast<float>(length);
    // A mesh of its own, so that the pose moves the gizmo and not what is already here. For length
    // 2 the red box runs from 0 to 2 in x and from -0.1 to 0.1 in y and z.
    MeshData axes;
    axes.addBox({h, 0, 0}, {l, w, w}, {1, 0, 0}, false);
    axes.addBox({0, h, 0}, {w, l, w}, {0, 1, 0}, false);
    axes.addBox({0, 0, h}, {w, w, l}, {0, 0, 1}, false);
    axes.transform(pose);
    merge(axes);
}

void MeshData::triangulateGrid(const MeshGridPointImage& points, const MeshGridVertexImage& vertexNumbers,
                               int step, float maxDepthJump) {
    // A step below one would never leave its first position.
    if (step >= 1) {
        // 64-bit, so x + s and y + s cannot wrap for a large step.
        const int64_t s = step;
        const int64_t width = vertexNumbers.width;
        const int64_t height = vertexNumbers.height;
        auto number = [&](int64_t x, int64_t y) { return vertexNumbers.row(static_cast<int32_t>(y))[x]; };
        auto depth = [&](int64_t x, int64_t y) { return points.row(static_cast<int32_t>(y))[x].z; };
        for (int64_t y = 0; y < points.height; y += s) {
            for (int64_t x = 0; x < points.width; x += s) {
                const int32_t c = number(x, y);
                if (c < 0) continue;
                const float z = depth(x, y);
                float e = std::numeric_limits<float>::max();
                // With maxDepthJump 0.05 the limit is 0.05 at depth 0.5 and 0.2 at depth 4. A NaN
                // depth fails each comparison below, so such a pixel joins no triangle.
                if (!std::isnan(maxDepthJump)) e = z < 1.f ? maxDepthJump : z * maxDepthJump;
                if (y >= height - s) continue;
                const int32_t below = number(x, y + s);
                const bool belowJoins = below >= 0 && std::fabs(z - depth(x, y + s)) < e;
                // Each cell is cut along the diagonal from its upper right to its lower left
                // pixel. This branch adds the upper left half of the cell to the right, the next
                // one the lower right half of the cell to the left.
                if (x < width - s) {
                    const int32_t right = number(x + s, y);
                    if (belowJoins && right >= 0 && std::fabs(z - depth(x + s, y)) < e)
                        faces.push_back({uint32_t(below), uint32_t(right), uint32_t(c)});
                }
                if (x >= s) {
                    const int32_t belowLeft = number(x - s, y + s);
                    if (belowJoins && belowLeft >= 0 && std::fabs(z - depth(x - s, y + s)) < e)
                        faces.push_back({uint32_t(belowLeft), uint32_t(below), uint32_t(c)});
                }
            }
        }
    }
    computeNormals();
}

void MeshData::splitPerFaceTexCoords(bool discardPerFaceCoords) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // NaN marks a vertex that no face has claimed yet; one that no textured face uses keeps it.
    uvTextureCoords.assign(vertices.size(), VL::Vector2<float>{nan, nan});
    std::unordered_map<uint32_t, std::vector<uint32_t>> duplicates;
    const size_t faceCount = std::min(faces.size(), perFaceTextureCoords.size());
    for (size_t f = 0; f < faceCount; ++f) {
        const PerFaceTexCoords record = perFaceTextureCoords[f];
        uint32_t* corners = &faces[f].x;
        for (int k = 0; k < 3; ++k) {
            const uint32_t v = corners[k];
            const float u = record.u[k];
            const float w = record.v[k];
            // This reference is valid only until uvTextureCoords grows below.
            VL::Vector2<float>& current = uvTextureCoords[v];
            if (std::isnan(current.x) || std::isnan(current.y)) {
                current = {u, w};
                continue;
            }
            // The first coordinate keeps the vertex, later different ones get a copy. With 8
            // vertices, if vertex 5 holds (0, 0) and a corner brings (1, 0), vertex 8 is made and
            // the corner renumbered; the next (1, 0) at vertex 5 finds 8 again. Equality is exact.
            if (current.x == u && current.y == w) continue;
            std::vector<uint32_t>& copies = duplicates[v];
            bool reused = false;
            for (uint32_t d : copies) {
                if (uvTextureCoords[d].x == u && uvTextureCoords[d].y == w) {
                    corners[k] = d;
                    reused = true;
                    break;
                }
            }
            if (reused) continue;
            const uint32_t duplicate = static_cast<uint32_t>(vertices.size());
            const bool withColors = hasColors();
            const bool withNormals = hasNormals();
            vertices.push_back(vertices[v]);
            if (withColors) colors.push_back(colors[v]);
            if (withNormals) normals.push_back(normals[v]);
            uvTextureCoords.push_back({u, w});
            copies.push_back(duplicate);
            corners[k] = duplicate;
        }
    }
    if (discardPerFaceCoords) std::vector<PerFaceTexCoords>().swap(perFaceTextureCoords);
}

}  // namespace kv
