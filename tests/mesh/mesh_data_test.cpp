/*
 * Checks the in-memory operations of MeshData on small meshes whose results can be worked out by
 * hand. Tests fill the arrays directly, mostly starting from triangleMesh, run an operation and
 * compare the fields afterwards. Two ideas recur: an array counts as parallel when it is as long
 * as the array it describes, and a field may be treated differently by copy, clear, swap and
 * merge.
 */
#include "mesh/mesh_data.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/math/rigid_transform.h"

namespace kv {
namespace {

// Vertex i lies at (i, 2i, 0), so its x still tells which vertex it was after a merge or swap. The
// points lie on one line and each face is (0, 1, 2), so faces have no area; with faces,
// vertexCount must be at least 3 for the corners to exist.
MeshData triangleMesh(int vertexCount, int faceCount) {
    MeshData m;
    for (int i = 0; i < vertexCount; ++i) m.vertices.push_back({float(i), float(2 * i), 0.f});
    for (int f = 0; f < faceCount; ++f) m.faces.push_back({0u, 1u, 2u});
    return m;
}

TEST(MeshData, NewMeshHasEveryArrayParallelAndUnsetScalars) {
    MeshData m;
    // With no vertices the empty arrays have the matching length, 0 == 0, so these checks answer
    // true. The value -1 means unset, which leaves 0 usable as a real face count.
    EXPECT_TRUE(m.hasColors());
    EXPECT_TRUE(m.hasFloatColors());
    EXPECT_TRUE(m.hasNormals());
    EXPECT_TRUE(m.hasUVTextureCoords());
    EXPECT_EQ(m.timestamp, -1.0);
    EXPECT_EQ(m.activeFaceCount, -1);
}

TEST(MeshData, CopyIsDeepSharesTextureAndLeavesLastExtraAttributesEmpty) {
    MeshData m = triangleMesh(3, 1);
    m.texture = std::make_shared<MeshTexture>();
    m.reservedReference = std::make_shared<int>(5);
    // All six arrays get an entry, so the empty ones found below are the work of the copy.
    for (auto& extra : m.extraAttributes) extra.push_back({1.f, 2.f, 3.f});
    m.auxiliaryRecords.push_back({});
    m.timestamp = 4.5;
    m.activeFaceCount = 1;

    MeshData copy(m);
    copy.vertices[0].x = 99.f;
    EXPECT_EQ(m.vertices[0].x, 0.f);
    EXPECT_EQ(copy.texture, m.texture);
    EXPECT_EQ(copy.reservedReference, m.reservedReference);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(copy.extraAttributes[i].size(), 1u);
    for (int i = 3; i < 6; ++i) EXPECT_TRUE(copy.extraAttributes[i].empty());
    EXPECT_EQ(copy.auxiliaryRecords.size(), 1u);
    EXPECT_EQ(copy.timestamp, 4.5);
    EXPECT_EQ(copy.activeFaceCount, 1);
}

TEST(MeshData, ClearWithAndWithoutFreeingEmptiesTheSameFields) {
    for (bool freeStorage : {false, true}) {
        MeshData m = triangleMesh(3, 1);
        m.colors.resize(3);
        m.perFaceTextureCoords.resize(1);
        m.projectiveTextureCoordSets.resize(2);
        m.texture = std::make_shared<MeshTexture>();
        m.reservedReference = std::make_shared<int>(5);
        for (auto& extra : m.extraAttributes) extra.resize(2);
        m.auxiliaryBlocks[1].indices.resize(4);
        m.auxiliaryRecords.resize(2);
        m.timestamp = 3.0;
        m.activeFaceCount = 0;
        // Taken before clearing, because capacity is where the two modes differ: it drops to 0
        // when storage is freed and otherwise stays for reuse.
        const size_t vertexCapacity = m.vertices.capacity();

        m.clear(freeStorage);
        EXPECT_TRUE(m.vertices.empty());
        EXPECT_TRUE(m.colors.empty());
        EXPECT_TRUE(m.faces.empty());
        EXPECT_TRUE(m.perFaceTextureCoords.empty());
        EXPECT_TRUE(m.projectiveTextureCoordSets.empty());
        EXPECT_FALSE(m.texture);
        EXPECT_TRUE(m.auxiliaryBlocks[1].indices.empty());
        EXPECT_TRUE(m.auxiliaryRecords.empty());
        EXPECT_EQ(m.timestamp, -1.0);
        EXPECT_EQ(m.activeFaceCount, -1);
        // The reserved reference and the last three extra attribute arrays survive a clear in both
        // modes, so a cleared mesh can still hold data.
        EXPECT_TRUE(m.reservedReference);
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(m.extraAttributes[i].empty());
        for (int i = 3; i < 6; ++i) EXPECT_EQ(m.extraAttributes[i].size(), 2u);
        EXPECT_EQ(m.vertices.capacity(), freeStorage ? 0u : vertexCapacity);
    }
}

TEST(MeshData, SwapExchangesContentButNotTheLastExtraAttributes) {
    MeshData a = triangleMesh(3, 1);
    MeshData b = triangleMesh(5, 0);
    a.extraAttributes[5].resize(7);
    a.timestamp = 1.0;
    a.reservedReference = std::make_shared<int>(1);
    a.swap(b);
    EXPECT_EQ(a.vertices.size(), 5u);
    EXPECT_EQ(b.vertices.size(), 3u);
    EXPECT_EQ(b.faces.size(), 1u);
    EXPECT_EQ(b.timestamp, 1.0);
    EXPECT_EQ(a.timestamp, -1.0);
    EXPECT_TRUE(b.reservedReference);
    EXPECT_FALSE(a.reservedReference);
    EXPECT_EQ(a.extraAttributes[5].size(), 7u);
}

TEST(MeshData, MergeIntoEmptyMeshCopiesTheSource) {
    MeshData source = triangleMesh(3, 1);
    source.texture = std::make_shared<MeshTexture>();
    source.timestamp = 2.0;
    source.auxiliaryRecords.resize(1);
    MeshData target;
    // An empty target takes over the source's timestamp and auxiliary records, whereas a target
    // that already has vertices keeps its own timestamp and loses its auxiliary records.
    target.merge(source);
    EXPECT_EQ(target.vertices.size(), 3u);
    EXPECT_EQ(target.faces.size(), 1u);
    EXPECT_EQ(target.texture, source.texture);
    EXPECT_EQ(target.timestamp, 2.0);
    EXPECT_EQ(target.auxiliaryRecords.size(), 1u);
}

TEST(MeshData, MergeShiftsVertexNumbersAndFollowsParallelArraysOnly) {
    MeshData target = triangleMesh(8, 1);
    target.colors.resize(8);
    target.lines.push_back({0u, 7u});
    target.perFaceValues = {4u};
    target.auxiliaryRecords.resize(3);
    target.timestamp = 6.0;
    MeshData source = triangleMesh(3, 3);
    source.normals.resize(3);
    source.colors.resize(3, {1.f, 0.f, 0.f});
    source.lines.push_back({1u, 2u});
    source.perFaceValues = {1u, 2u, 3u};
    source.perFaceTextureCoords.resize(3);

    // The source's vertices go after the target's 8, so its vertex numbers grow by 8: face (0, 1,
    // 2) becomes (8, 9, 10) and line (1, 2) becomes (9, 10). Colours are parallel on both sides
    // and are joined, which puts the first source colour at index 8. Per-face values are measured
    // against faces instead, 1 for 1 and 3 for 3, giving 4.
    target.merge(source);
    ASSERT_EQ(target.vertices.size(), 11u);
    ASSERT_EQ(target.faces.size(), 4u);
    EXPECT_EQ(target.faces[1].x, 8u);
    EXPECT_EQ(target.faces[1].y, 9u);
    EXPECT_EQ(target.faces[1].z, 10u);
    ASSERT_EQ(target.lines.size(), 2u);
    EXPECT_EQ(target.lines[1].x, 9u);
    EXPECT_EQ(target.lines[1].y, 10u);
    EXPECT_TRUE(target.hasColors());
    EXPECT_EQ(target.colors[8].x, 1.f);
    // The target had vertices but no normals: its empty array was not parallel.
    EXPECT_TRUE(target.normals.empty());
    EXPECT_EQ(target.perFaceValues.size(), 4u);
    // Only one side had per-face texture coordinates.
    EXPECT_TRUE(target.perFaceTextureCoords.empty());
    EXPECT_TRUE(target.auxiliaryRecords.empty());
    EXPECT_EQ(target.timestamp, 6.0);
}

TEST(MeshData, MergeOfEmptySourceOnlyEmptiesAuxiliaryData) {
    MeshData target = triangleMesh(3, 1);
    target.auxiliaryBlocks[0].points.resize(2);
    target.auxiliaryRecords.resize(1);
    // An empty source still discards the target's auxiliary blocks and records, while the geometry
    // stays.
    target.merge(MeshData());
    EXPECT_EQ(target.vertices.size(), 3u);
    EXPECT_EQ(target.faces.size(), 1u);
    EXPECT_TRUE(target.auxiliaryBlocks[0].points.empty());
    EXPECT_TRUE(target.auxiliaryRecords.empty());
}

TEST(MeshData, ComputeNormalsAveragesUnitFaceNormalsAndSkipsDegenerateFaces) {
    MeshData m;
    // Two perpendicular unit triangles sharing vertex 0, and a degenerate one over vertex 4.
    m.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {5, 5, 5}};
    m.faces = {{0, 1, 2}, {0, 3, 1}, {4, 4, 1}};
    // Face (0, 1, 2) has normal (0, 0, 1) and face (0, 3, 1) has (0, 1, 0), so vertex 0 gets their
    // mean (0, 0.5, 0.5). Its length is 0.7071 because the mean is not scaled back to unit length.
    // Vertex 4 occurs only in the face without area and gets zeros.
    m.computeNormals();
    ASSERT_EQ(m.normals.size(), 5u);
    const auto& n0 = m.normals[0];
    EXPECT_FLOAT_EQ(n0.x, 0.f);
    EXPECT_FLOAT_EQ(n0.y, 0.5f);
    EXPECT_FLOAT_EQ(n0.z, 0.5f);
    EXPECT_NEAR(std::sqrt(n0.x * n0.x + n0.y * n0.y + n0.z * n0.z), 0.7071f, 1e-4f);
    EXPECT_EQ(m.normals[4].x, 0.f);
    EXPECT_EQ(m.normals[4].y, 0.f);
    EXPECT_EQ(m.normals[4].z, 0.f);

    MeshData noFaces = triangleMesh(3, 0);
    noFaces.normals.resize(1, {1, 1, 1});
    // Without faces the normals stay as they were, even one normal for three vertices.
    noFaces.computeNormals();
    EXPECT_EQ(noFaces.normals.size(), 1u);
}

TEST(MeshData, TransformScalesVerticesButOnlyRotatesNormals) {
    MeshData m;
    m.vertices = {{1, 1, 1}};
    m.normals = {{1, 0, 0}};
    Affine3x4 pose;
    // Rotation of 90 degrees about z, scaled by 2, then a translation.
    const float values[12] = {0, 2, 0, -2, 0, 0, 0, 0, 2, 10, 20, 30};
    // The twelve values run column by column with the translation last. Vertex (1, 1, 1) becomes
    // (-2 + 10, 2 + 20, 2 + 30) = (8, 22, 32); normal (1, 0, 0) turns to (0, 1, 0), without the
    // scale of 2 or the translation.
    for (int i = 0; i < 12; ++i) pose.m[i] = values[i];
    m.transform(pose);
    EXPECT_FLOAT_EQ(m.vertices[0].x, 8.f);
    EXPECT_FLOAT_EQ(m.vertices[0].y, 22.f);
    EXPECT_FLOAT_EQ(m.vertices[0].z, 32.f);
    EXPECT_NEAR(m.normals[0].x, 0.f, 1e-6f);
    EXPECT_NEAR(m.normals[0].y, 1.f, 1e-6f);
    EXPECT_NEAR(m.normals[0].z, 0.f, 1e-6f);
}

TEST(MeshData, DisplayColoursPreferParallelColoursThenFloatColours) {
    MeshData m = triangleMesh(2, 0);
    m.colors = {{0.5f, 0, 0}};
    m.floatColors = {{7, 0, 0}, {8, 0, 0}};
    // One colour for two vertices is not parallel, so the float colours are used; once there are
    // two colours, they take precedence. When neither array is parallel, the plain colours are
    // returned whatever their length.
    EXPECT_EQ(m.colorsForDisplay()[0].x, 7.f);
    m.colors.resize(2);
    EXPECT_EQ(m.colorsForDisplay()[0].x, 0.5f);
    m.colors.resize(1);
    m.floatColors.clear();
    EXPECT_EQ(m.colorsForDisplay().size(), 1u);
}

}  // namespace
}  // namespace kv
