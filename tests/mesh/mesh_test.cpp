/*
 * Checks VL::Mesh, a front for kv::MeshData that it reaches through its That object. The kind held
 * there decides whether a mesh owns its data or shares it, and so what copying and assignment do.
 * Tests use meshDataOf to fill or inspect arrays behind the class, then look at the same data
 * through the accessors. Rejected input has two outcomes: refused raw arrays leave the mesh empty,
 * while a failed file read leaves it as it was.
 */
#include "VL/Mesh.h"

#include <gtest/gtest.h>

#include "../support/log_recorder.h"
#include "mesh/mesh_that.h"
#include "mesh_file_fixtures.h"

namespace VL {
namespace {

TEST(Mesh, NewMeshIsEmptyWithEveryArrayParallel) {
    Mesh mesh;
    EXPECT_EQ(mesh.numberOfMeshes(), 1);
    EXPECT_EQ(mesh.numberOfMeshVertices(), 0);
    EXPECT_EQ(mesh.numberOfMeshFaces(), 0);
    EXPECT_EQ(mesh.numberOfMeshLines(), 0);
    EXPECT_TRUE(mesh.hasPerVertexColors());
    EXPECT_TRUE(mesh.hasPerVertexNormals());
    EXPECT_TRUE(mesh.hasPerVertexUVTextureCoords());
    // Empty arrays are handed out as null pointers, so callers must go by the counts.
    EXPECT_EQ(mesh.meshVertices(), nullptr);
    EXPECT_EQ(mesh.meshFaces(), nullptr);
    EXPECT_EQ(mesh.meshLines(), nullptr);
    EXPECT_EQ(mesh.that()->kind, 0);
}

TEST(Mesh, AccessorsReadTheDataAndIgnoreTheMeshNumber) {
    Mesh mesh;
    kv::MeshData& data = kv::meshDataOf(mesh);
    data.vertices = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    data.colors = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    data.uvTextureCoords = {{0.5f, 0.25f}};
    data.faces = {{0, 1, 2}, {2, 1, 0}};
    data.lines = {{0, 1}};

    EXPECT_EQ(mesh.meshVertices(7), mesh.meshVertices(0));
    EXPECT_EQ(mesh.meshVertices()[2].z, 9.f);
    // Faces and lines come out as flat index arrays, three numbers per face and two per line:
    // element 3 is the first corner of face 1, which is 2.
    EXPECT_EQ(mesh.meshFaces()[3], 2u);
    EXPECT_EQ(mesh.meshLines()[1], 1u);
    EXPECT_EQ(mesh.meshPerVertexColors()[1].y, 1.f);
    EXPECT_TRUE(mesh.hasPerVertexColors());
    // Not one coordinate per vertex, and no normals at all once there are vertices.
    EXPECT_FALSE(mesh.hasPerVertexUVTextureCoords());
    // The accessor gives null although the array holds an entry, so a caller cannot index a too
    // short array by vertex.
    EXPECT_EQ(mesh.meshPerVertexUVTextureCoords(), nullptr);
    EXPECT_FALSE(mesh.hasPerVertexNormals());
    EXPECT_EQ(mesh.meshPerVertexNormals(), nullptr);
    EXPECT_EQ(mesh.numberOfMeshVertices(), 3);
    EXPECT_EQ(mesh.numberOfMeshFaces(), 2);
    // A count other than -1 overrides the length of the face array, and 0 is a real count: with 2
    // faces stored, 1 and then 0 are reported.
    data.activeFaceCount = 1;
    EXPECT_EQ(mesh.numberOfMeshFaces(), 1);
    data.activeFaceCount = 0;
    EXPECT_EQ(mesh.numberOfMeshFaces(), 0);
}

TEST(Mesh, OwnedCopiesAreIndependentButShareTheTexture) {
    Mesh source;
    kv::meshDataOf(source).vertices = {{1, 2, 3}};
    kv::meshDataOf(source).texture = std::make_shared<kv::MeshTexture>();

    Mesh copy(source);
    Mesh assigned;
    assigned = source;
    for (Mesh* m : {&copy, &assigned}) {
        EXPECT_EQ(m->that()->kind, 0);
        EXPECT_NE(&kv::meshDataOf(*m), &kv::meshDataOf(source));
        EXPECT_EQ(kv::meshDataOf(*m).texture, kv::meshDataOf(source).texture);
        kv::meshDataOf(*m).clear(true);
    }
    EXPECT_EQ(source.numberOfMeshVertices(), 1);
    // The mesh was cleared in the loop, so assigning it to itself must leave it at 0 vertices and
    // still usable.
    assigned = assigned;
    EXPECT_EQ(assigned.numberOfMeshVertices(), 0);
}

TEST(Mesh, SharedKindCopiesAndAssignmentsShareTheData) {
    auto data = std::make_shared<kv::MeshData>();
    data->vertices = {{1, 2, 3}};
    auto* that = new Mesh::That;
    that->kind = Mesh::That::kShared;
    that->sharedData = data;
    Mesh shared(that);

    Mesh copy(shared);
    Mesh assigned;
    // The default mesh owned its data; assignment makes it refer to the shared data instead.
    assigned = shared;
    EXPECT_EQ(copy.that()->kind, 1);
    EXPECT_EQ(&kv::meshDataOf(copy), data.get());
    EXPECT_EQ(&kv::meshDataOf(assigned), data.get());
    data->vertices.push_back({4, 5, 6});
    EXPECT_EQ(copy.numberOfMeshVertices(), 2);
    EXPECT_EQ(assigned.numberOfMeshVertices(), 2);
}

TEST(MeshDeathTest, UnknownKindStopsTheProcess) {
    auto* that = new Mesh::That;
    that->kind = 2;
    that->ownedData = std::make_shared<kv::MeshData>();
    Mesh broken(that);
    // Owned data is present, yet the kind decides. EXPECT_DEATH runs the call in a child process
    // and matches its error output, so the test process itself goes on.
    EXPECT_DEATH(broken.numberOfMeshVertices(), "kind 2");
}

TEST(Mesh, CopyFromRawDataTakesTheGivenArrays) {
    const Vector3<float> vertices[3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const Vector3<float> colors[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const unsigned int faces[3] = {0, 1, 2};
    Mesh mesh;
    // Texture and lines are set first, so their absence afterwards shows that the call replaces
    // the whole mesh and not just the arrays given. A null array leaves its attribute empty, and
    // therefore not parallel once there are vertices.
    kv::meshDataOf(mesh).texture = std::make_shared<kv::MeshTexture>();
    kv::meshDataOf(mesh).lines = {{0, 1}};
    mesh.copyFromRawData(3, vertices, nullptr, colors, nullptr, 1, faces);
    EXPECT_EQ(mesh.numberOfMeshVertices(), 3);
    EXPECT_EQ(mesh.numberOfMeshFaces(), 1);
    EXPECT_EQ(mesh.meshFaces()[2], 2u);
    EXPECT_TRUE(mesh.hasPerVertexColors());
    EXPECT_EQ(mesh.meshPerVertexColors()[2].z, 1.f);
    EXPECT_FALSE(mesh.hasPerVertexNormals());
    EXPECT_EQ(mesh.meshPerVertexNormals(), nullptr);
    EXPECT_FALSE(mesh.hasPerVertexUVTextureCoords());
    EXPECT_EQ(mesh.numberOfMeshLines(), 0);
    EXPECT_FALSE(kv::meshDataOf(mesh).texture);
    EXPECT_EQ(kv::meshDataOf(mesh).timestamp, -1.0);

    // The mesh stays empty for no vertices, and for corners the vertices do not have.
    const unsigned int outside[3] = {0, 1, 3};
    struct Case {
        const char* name;
        int count;
        const Vector3<float>* vertices;
        int faceCount;
        const unsigned int* faces;
    };
    // Valid corners for three vertices are 0 to 2, so 3 is refused. The first case claims 5 faces
    // over an array of 3 numbers, so the count of 0 vertices has to end the call before the
    // corners are read.
    const Case cases[] = {
        {"no vertices", 0, vertices, 5, faces},
        {"corner past the vertices", 3, vertices, 1, outside},
        {"faces without corners", 3, vertices, 1, nullptr},
        {"count without vertices", 3, nullptr, 0, nullptr},
    };
    kv::test::LogRecorder quiet;
    for (const Case& c : cases) {
        // Refilled for each case, so that an empty mesh afterwards is the work of the refused
        // call.
        mesh.copyFromRawData(3, vertices, nullptr, colors, nullptr, 1, faces);
        mesh.copyFromRawData(c.count, c.vertices, nullptr, nullptr, nullptr, c.faceCount, c.faces);
        EXPECT_EQ(mesh.numberOfMeshVertices(), 0) << c.name;
        EXPECT_EQ(mesh.numberOfMeshFaces(), 0) << c.name;
    }
    // A negative face count is no faces.
    mesh.copyFromRawData(3, vertices, vertices, nullptr, nullptr, -4, nullptr);
    EXPECT_EQ(mesh.numberOfMeshVertices(), 3);
    EXPECT_EQ(mesh.numberOfMeshFaces(), 0);
    EXPECT_TRUE(mesh.hasPerVertexNormals());
}

TEST(Mesh, CopyLinesFromRawDataPairsThePoints) {
    const Vector3<float> points[4] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
    Mesh mesh;
    // Line i joins points 2i and 2i + 1, so two lines need four points and the second is (2, 3).
    // Zero lines empty the mesh even when points are given.
    mesh.copyLinesFromRawData(2, points);
    EXPECT_EQ(mesh.numberOfMeshVertices(), 4);
    EXPECT_EQ(mesh.numberOfMeshLines(), 2);
    EXPECT_EQ(mesh.meshLines()[2], 2u);
    EXPECT_EQ(mesh.meshLines()[3], 3u);
    EXPECT_EQ(mesh.numberOfMeshFaces(), 0);
    EXPECT_EQ(mesh.meshFaces(), nullptr);
    mesh.copyLinesFromRawData(0, points);
    EXPECT_EQ(mesh.numberOfMeshVertices(), 0);
}

TEST(Mesh, TransformMovesVerticesOnly) {
    Mesh mesh;
    kv::MeshData& data = kv::meshDataOf(mesh);
    data.vertices = {{1, 0, 0}, {0, 1, 0}};
    data.normals = {{1, 0, 0}, {0, 1, 0}};
    Matrix4 m = Matrix4::identity().translated(1, 2, 3);
    // A quarter turn about z: x goes to y.
    m.atRowCol(0, 0) = 0;
    m.atRowCol(1, 1) = 0;
    m.atRowCol(1, 0) = 1;
    m.atRowCol(0, 1) = -1;
    m.atRowCol(3, 3) = 5;  // the bottom row is not used
    // Vertex (1, 0, 0) turns to (0, 1, 0) and moves to (1, 3, 3); (0, 1, 0) turns to (-1, 0, 0)
    // and moves to (0, 2, 3), with no division by the 5. The normals stay as they were, whereas
    // MeshData::transform rotates them.
    mesh.transform(m);
    EXPECT_FLOAT_EQ(data.vertices[0].x, 1);
    EXPECT_FLOAT_EQ(data.vertices[0].y, 3);
    EXPECT_FLOAT_EQ(data.vertices[1].x, 0);
    EXPECT_FLOAT_EQ(data.vertices[1].z, 3);
    EXPECT_EQ(data.normals[0].x, 1);
    EXPECT_EQ(data.normals[1].y, 1);
}

TEST(Mesh, FilesRoundTripAndFailedReadsLeaveTheMesh) {
    kv::test::ScratchFolder folder;
    const Vector3<float> vertices[3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const unsigned int faces[3] = {0, 1, 2};
    Mesh mesh;
    mesh.copyFromRawData(3, vertices, nullptr, nullptr, nullptr, 1, faces);
    ASSERT_TRUE(mesh.writeToFile(folder.file("m.obj").c_str()));
    Mesh back;
    ASSERT_TRUE(back.readFromFile(folder.file("m.obj").c_str()));
    EXPECT_EQ(back.numberOfMeshFaces(), 1);
    EXPECT_EQ(back.meshVertices()[1].x, 1.f);

    const std::string head =
        "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
        "property float z\n";
    const std::string body = "0 0 0\n1 0 0\n0 1 0\n";
    // In turn: vertices without a face element, a face with four corners, and an empty file. Each
    // must be refused with the earlier 3 vertices and 1 face still in place.
    const std::string failing[] = {
        head + "end_header\n" + body,
        head + "element face 1\nproperty list uchar int vertex_indices\nend_header\n" + body + "4 0 1 2 0\n",
        "",
    };
    for (const std::string& text : failing) {
        EXPECT_FALSE(back.readFromFile(folder.write("bad.ply", text).c_str()));
        EXPECT_EQ(back.numberOfMeshVertices(), 3);
        EXPECT_EQ(back.numberOfMeshFaces(), 1);
    }
    EXPECT_FALSE(back.readFromFile(folder.file("absent.ply").c_str()));
    EXPECT_FALSE(back.readFromFile(nullptr));
    EXPECT_EQ(back.numberOfMeshFaces(), 1);
}

TEST(Mesh, ReadingPerFaceTexCoordsGivesPerVertexOnes) {
    kv::test::ScratchFolder folder;
    // Vertex 0 is used with (0, 0) by one face and with (1, 1) by the other.
    const std::string text =
        "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\nproperty float z\n"
        "element face 2\nproperty list uchar int vertex_indices\nproperty list uchar float "
        "texcoord\nend_header\n"
        "0 0 0\n1 0 0\n0 1 0\n1 1 0\n"
        "3 0 1 2 6 0 1 1 1 0 0\n"
        "3 0 3 1 6 1 0 1 0 1 1\n";
    Mesh mesh;
    // The reader stores 1 - v, so the file's (0, 1) and (1, 0) for vertex 0 become (0, 0) and (1,
    // 1). The second use therefore gets a new vertex 4 at the same position, and the first corner
    // of face 1 is renumbered to 4. Vertex 1 has equal coordinates in both faces and stays single,
    // hence 5 vertices.
    ASSERT_TRUE(mesh.readFromFile(folder.write("t.ply", text).c_str()));
    EXPECT_TRUE(mesh.hasPerVertexUVTextureCoords());
    ASSERT_EQ(mesh.numberOfMeshVertices(), 5);
    EXPECT_TRUE(kv::meshDataOf(mesh).perFaceTextureCoords.empty());
    const Vector2<float>* uv = mesh.meshPerVertexUVTextureCoords();
    EXPECT_EQ(uv[0].x, 0.f);
    EXPECT_EQ(uv[0].y, 0.f);
    EXPECT_EQ(mesh.meshFaces()[3], 4u);
    EXPECT_EQ(uv[4].x, 1.f);
    EXPECT_EQ(mesh.meshVertices()[4].x, 0.f);
}

}  // namespace
}  // namespace VL
