#include "VL/Mesh.h"

#include <gtest/gtest.h>

#include "mesh/mesh_that.h"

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
    EXPECT_EQ(mesh.meshFaces()[3], 2u);
    EXPECT_EQ(mesh.meshLines()[1], 1u);
    EXPECT_EQ(mesh.meshPerVertexColors()[1].y, 1.f);
    EXPECT_TRUE(mesh.hasPerVertexColors());
    // Not one coordinate per vertex, and no normals at all once there are vertices.
    EXPECT_FALSE(mesh.hasPerVertexUVTextureCoords());
    EXPECT_EQ(mesh.meshPerVertexUVTextureCoords(), nullptr);
    EXPECT_FALSE(mesh.hasPerVertexNormals());
    EXPECT_EQ(mesh.meshPerVertexNormals(), nullptr);
    EXPECT_EQ(mesh.numberOfMeshVertices(), 3);
    EXPECT_EQ(mesh.numberOfMeshFaces(), 2);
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
    EXPECT_DEATH(broken.numberOfMeshVertices(), "kind 2");
}

}  // namespace
}  // namespace VL
