/*
 * Checks how a mesh builds and rewrites its own arrays: adding boxes, making an axes gizmo,
 * joining a grid of points into triangles and splitting vertices by texture coordinate. The tests
 * pin exact vertex and triangle numbering as well as shapes, so a change of corner order or
 * winding shows up here. Each test builds its own meshes and shares only the small vector helpers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/math/rigid_transform.h"
#include "mesh/mesh_data.h"

namespace kv {
namespace {

VL::Vector3<float> sub(const VL::Vector3<float>& a, const VL::Vector3<float>& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
// The order of the operands sets the sign: x cross y gives +z. The winding check below depends on
// it.
VL::Vector3<float> cross(const VL::Vector3<float>& a, const VL::Vector3<float>& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
float dot(const VL::Vector3<float>& a, const VL::Vector3<float>& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

TEST(MeshBuilding, BoxCornersAndOutwardTriangles) {
    MeshData m;
    m.addBox({0, 0, 0}, {2, 2, 2}, {1, 0, 0}, false);
    ASSERT_EQ(m.vertices.size(), 8u);
    // The corner number spells its position: bit 4 picks the x side, bit 2 the y side and bit 1
    // the z side. Corner 5 is (1, -1, 1). A size of 2 reaches 1 to either side of the centre, so
    // the size is the full edge length.
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(m.vertices[k].x, (k & 4) ? 1.f : -1.f);
        EXPECT_EQ(m.vertices[k].y, (k & 2) ? 1.f : -1.f);
        EXPECT_EQ(m.vertices[k].z, (k & 1) ? 1.f : -1.f);
    }
    // An empty mesh takes on the box's colour, but gets no normals or texture coordinates.
    EXPECT_EQ(m.colors.size(), 8u);
    EXPECT_EQ(m.colors[5].x, 1.f);
    ASSERT_EQ(m.faces.size(), 12u);
    EXPECT_TRUE(m.normals.empty());
    EXPECT_TRUE(m.uvTextureCoords.empty());
    EXPECT_TRUE(m.perFaceTextureCoords.empty());
    // Each triangle's normal points away from the centre, and each side holds two triangles.
    for (const auto& f : m.faces) {
        const auto& p0 = m.vertices[f.x];
        const auto n = cross(sub(m.vertices[f.y], p0), sub(m.vertices[f.z], p0));
        // The box is centred on the origin, so the triangle's midpoint doubles as its outward
        // direction. A triangle wound the other way would make the dot product negative.
        const VL::Vector3<float> mid{(p0.x + m.vertices[f.y].x + m.vertices[f.z].x) / 3,
                                     (p0.y + m.vertices[f.y].y + m.vertices[f.z].y) / 3,
                                     (p0.z + m.vertices[f.y].z + m.vertices[f.z].z) / 3};
        EXPECT_GT(dot(n, mid), 0.f);
    }
}

TEST(MeshBuilding, BoxFollowsWhatTheMeshAlreadyHas) {
    MeshData m;
    m.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    m.auxiliaryRecords.resize(1);
    // The mesh has vertices but no colours, so the box adds none, which keeps the colour array
    // from covering just part of the vertices. The box's triangles start at vertex 3, after those
    // already there, and the auxiliary records are dropped.
    m.addBox({0, 0, 0}, {1, 1, 1}, {0, 1, 0}, false);
    EXPECT_EQ(m.vertices.size(), 11u);
    EXPECT_TRUE(m.colors.empty());
    EXPECT_EQ(m.faces.front().x, 3u);
    EXPECT_TRUE(m.auxiliaryRecords.empty());

    MeshData textured;
    textured.perFaceTextureCoords.resize(1);
    textured.addBox({0, 0, 0}, {1, 1, 1}, {0, 1, 0}, false);
    // The one record already there plus one for each of the 12 triangles. Box triangle 3, counted
    // from 0, is therefore at index 1 + 3.
    ASSERT_EQ(textured.perFaceTextureCoords.size(), 13u);
    const PerFaceTexCoords& third = textured.perFaceTextureCoords[4];  // triangle 3 of the box
    EXPECT_EQ(third.u[1], 1.f);
    EXPECT_EQ(third.v[1], 1.f);
    EXPECT_EQ(third.u[2], 0.f);
    EXPECT_EQ(third.v[2], 0.f);
}

TEST(MeshBuilding, AxesGizmoHasThreeColouredBoxesAlongThePose) {
    Affine3x4 pose;
    pose.setIdentity();
    pose.translation()[2] = 5.f;
    MeshData m;
    m.makeAxesGizmo(pose, 1.0);
    ASSERT_EQ(m.vertices.size(), 24u);
    EXPECT_EQ(m.faces.size(), 36u);
    EXPECT_EQ(m.colors.size(), 24u);
    // The boxes follow each other in blocks of eight vertices: red along x, green along y, blue
    // along z. The red one runs from 0 to 1 in x, is 0.05 to either side in y and z, and is moved
    // to z = 5 by the pose.
    for (int k = 0; k < 8; ++k) {
        EXPECT_FLOAT_EQ(m.vertices[k].x, (k & 4) ? 1.f : 0.f);
        EXPECT_FLOAT_EQ(m.vertices[k].y, (k & 2) ? 0.05f : -0.05f);
        EXPECT_FLOAT_EQ(m.vertices[k].z, 5.f + ((k & 1) ? 0.05f : -0.05f));
        EXPECT_EQ(m.colors[k].x, 1.f);
        EXPECT_EQ(m.colors[8 + k].y, 1.f);
        EXPECT_EQ(m.colors[16 + k].z, 1.f);
    }
    // Vertex 23 is corner 7 of the blue box, its far end: 5 + 1.
    EXPECT_FLOAT_EQ(m.vertices[23].z, 6.f);
}

// Depths are listed row by row for a grid of 2 x 2 pixels. A NaN threshold means no limit on the
// depth step.
struct GridCase {
    const char* name;
    float depths[4];
    float threshold;
    std::vector<VL::Vector3<uint32_t>> faces;
};

// Both possible triangles use pixels 1 and 2, the diagonal. A depth of 1.02 at pixel 3 exceeds the
// 0.01 limit and costs only the second triangle, while a missing depth at pixel 1 costs both. Near
// 0.5 m a step of 0.005 is within the limit.
TEST(MeshBuilding, GridTriangulationTestsTheTwoEdgesAtEachPixel) {
    const float nan = std::nanf("");
    const std::vector<GridCase> cases = {
        {"equal depths, no limit", {1, 1, 1, 1}, nan, {{2, 1, 0}, {2, 3, 1}}},
        {"relative limit from 1 m", {1.00f, 1.00f, 1.00f, 1.02f}, 0.01f, {{2, 1, 0}}},
        {"absolute limit below 1 m", {0.5f, 0.505f, 0.5f, 0.5f}, 0.01f, {{2, 1, 0}, {2, 3, 1}}},
        {"no depth joins nothing", {1, nan, 1, 1}, 0.01f, {}},
    };
    for (const GridCase& c : cases) {
        MeshGridPointImage points;
        MeshGridVertexImage numbers;
        ASSERT_TRUE(points.allocate(2, 2));
        ASSERT_TRUE(numbers.allocate(2, 2));
        MeshData m;
        for (int i = 0; i < 4; ++i) {
            points.row(i / 2)[i % 2] = {float(i % 2), float(i / 2), c.depths[i]};
            // Vertex numbers equal pixel numbers here, so the expected faces can be read as
            // pixels.
            numbers.row(i / 2)[i % 2] = i;
            m.vertices.push_back({float(i % 2), float(i / 2), c.depths[i]});
        }
        m.triangulateGrid(points, numbers, 1, c.threshold);
        ASSERT_EQ(m.faces.size(), c.faces.size()) << c.name;
        for (size_t f = 0; f < c.faces.size(); ++f) {
            EXPECT_EQ(m.faces[f].x, c.faces[f].x) << c.name;
            EXPECT_EQ(m.faces[f].y, c.faces[f].y) << c.name;
            EXPECT_EQ(m.faces[f].z, c.faces[f].z) << c.name;
        }
        // Normals are made for every vertex once there is a triangle, and not at all otherwise.
        EXPECT_EQ(m.normals.size(), c.faces.empty() ? 0u : 4u) << c.name;
    }

    // A pixel without a vertex takes no part, and a step below one ends at once.
    MeshGridPointImage points;
    MeshGridVertexImage numbers;
    ASSERT_TRUE(points.allocate(2, 2));
    ASSERT_TRUE(numbers.allocate(2, 2));
    for (int i = 0; i < 4; ++i) {
        points.row(i / 2)[i % 2] = {0, 0, 1};
        // Gives the numbers 0, -1, 1, 2: pixel 1 has no vertex, and the later ones move down so
        // that they match the three vertices below.
        numbers.row(i / 2)[i % 2] = i == 1 ? -1 : (i > 1 ? i - 1 : i);
    }
    MeshData m;
    m.vertices.resize(3);
    m.triangulateGrid(points, numbers, 1, std::nanf(""));
    EXPECT_TRUE(m.faces.empty());
    m.triangulateGrid(points, numbers, 0, std::nanf(""));
    EXPECT_TRUE(m.faces.empty());
}

TEST(MeshBuilding, SplitPerFaceTexCoordsDuplicatesOncePerDistinctCoordinate) {
    MeshData m;
    m.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {5, 5, 5}};
    m.colors = {{0, 0, 0}, {0.1f, 0, 0}, {0.2f, 0, 0}, {0.3f, 0, 0}, {0.4f, 0, 0}};
    m.faces = {{0, 1, 2}, {1, 3, 2}, {2, 3, 1}, {0, 2, 3}};
    // Vertex 1 gets (0, 0) first, then (1, 1) twice; vertex 2 keeps (0.5, 0.5) throughout.
    m.perFaceTextureCoords = {
        {{0.9f, 0.f, 0.5f}, {0.9f, 0.f, 0.5f}},
        {{1.f, 0.3f, 0.5f}, {1.f, 0.3f, 0.5f}},
        {{0.5f, 0.3f, 1.f}, {0.5f, 0.3f, 1.f}},
    };
    m.splitPerFaceTexCoords(true);

    // In the first face vertex 1 takes (0, 0) in place. The second face wants (1, 1) for it, so a
    // copy with the same position and colour is added as vertex 5. The third face wants (1, 1)
    // again and reuses 5, which makes six vertices rather than seven.
    ASSERT_EQ(m.vertices.size(), 6u);
    EXPECT_EQ(m.vertices[5].x, 1.f);
    EXPECT_EQ(m.colors.size(), 6u);
    EXPECT_EQ(m.colors[5].x, 0.1f);
    EXPECT_EQ(m.uvTextureCoords[1].x, 0.f);
    EXPECT_EQ(m.uvTextureCoords[5].x, 1.f);
    EXPECT_EQ(m.faces[1].x, 5u);
    EXPECT_EQ(m.faces[2].z, 5u);
    EXPECT_EQ(m.faces[0].y, 1u);
    // The fourth face has no record, and vertex 4 is reached by no corner.
    EXPECT_EQ(m.faces[3].x, 0u);
    // NaN marks a vertex that received no texture coordinate.
    EXPECT_TRUE(std::isnan(m.uvTextureCoords[4].x));
    EXPECT_TRUE(m.perFaceTextureCoords.empty());
    EXPECT_TRUE(m.normals.empty());
}

}  // namespace
}  // namespace kv
