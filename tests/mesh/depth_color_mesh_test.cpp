#include "mesh/depth_color_mesh.h"

#include <gtest/gtest.h>

#include <cmath>

#include "../support/log_recorder.h"

namespace kv {
namespace {

VL::Intrinsics pinhole(int width, int height) {
    VL::Intrinsics k;
    k.width = width;
    k.height = height;
    k.fx = 40.f;
    k.fy = 40.f;
    k.cx = width / 2.f;
    k.cy = height / 2.f;
    k.k1 = k.k2 = k.k3 = k.p1 = k.p2 = 0.f;
    return k;
}

struct Scene {
    DepthImage depth;
    std::shared_ptr<MeshTexture> color = std::make_shared<MeshTexture>();
};

// A tilted plane n . p = d seen by a depth camera, and a colour camera at the same place whose
// pixels encode their own column and row.
constexpr float kNormal[3] = {0.2f, -0.1f, 1.f};
constexpr float kDistance = 1.5f;

Scene planeScene(int width, int height) {
    Scene s;
    s.depth.allocate(width, height);
    s.depth.info.metadata.depthIntrinsics = pinhole(width, height);
    auto& entry = s.depth.info.metadata.extrinsicsEntries[2];
    entry.setValues({0, 0, 0, 0, 0, 0, 1});
    const VL::Intrinsics k = pinhole(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const float rx = (x + 0.5f - k.cx) / k.fx, ry = (y + 0.5f - k.cy) / k.fy;
            s.depth.row(y)[x] = 1000.f * kDistance / (kNormal[0] * rx + kNormal[1] * ry + kNormal[2]);
        }
    }
    s.color->allocate(width, height);
    s.color->info.intrinsics = k;
    s.color->info.cameraModelCode = 2;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) s.color->row(y)[x] = {uint8_t(x), uint8_t(y), 9, 255};
    return s;
}

TEST(DepthColorMesh, PlaneDepthGivesVerticesOnThePlaneWithTheirColours) {
    Scene s = planeScene(16, 12);
    MeshData m;
    m.lines = {{0, 1}};
    buildMeshFromDepthAndColor(m, s.depth, s.color, 1, 0.01f);
    ASSERT_EQ(m.vertices.size(), 16u * 12u);
    EXPECT_EQ(m.texture, s.color);
    EXPECT_TRUE(m.lines.empty());
    for (size_t i = 0; i < m.vertices.size(); ++i) {
        const auto& p = m.vertices[i];
        EXPECT_NEAR(kNormal[0] * p.x + kNormal[1] * p.y + kNormal[2] * p.z, kDistance, 1e-5) << i;
        // The colour camera sees pixel centres, so each vertex takes the colour of its own pixel.
        const int x = int(i % 16), y = int(i / 16);
        EXPECT_FLOAT_EQ(m.colors[i].x, x / 255.f);
        EXPECT_FLOAT_EQ(m.colors[i].y, y / 255.f);
        EXPECT_NEAR(m.uvTextureCoords[i].x, (x + 0.5f) / 16.f, 1e-5);
        EXPECT_NEAR(m.uvTextureCoords[i].y, (y + 0.5f) / 12.f, 1e-5);
    }
    // Two triangles per cell of the smooth plane, each facing the camera.
    EXPECT_EQ(m.faces.size(), 2u * 15u * 11u);
    ASSERT_EQ(m.normals.size(), m.vertices.size());
    for (const auto& n : m.normals) EXPECT_LT(n.z, 0.f);
}

TEST(DepthColorMesh, PixelsWithoutDepthOrBehindTheCameraGetNoVertex) {
    Scene s = planeScene(4, 4);
    s.depth.row(0)[0] = std::nanf("");
    s.depth.row(1)[1] = 0.f;
    s.depth.row(2)[2] = -800.f;
    MeshData m;
    buildMeshFromDepthAndColor(m, s.depth, s.color, 1, std::nanf(""));
    EXPECT_EQ(m.vertices.size(), 13u);
    for (const auto& p : m.vertices) EXPECT_GT(p.z, 0.f);

    // A colour camera moved far to the side sees nothing of the plane.
    s.depth.info.metadata.extrinsicsEntries[2].setValues({100.f, 0, 0, 0, 0, 0, 1});
    buildMeshFromDepthAndColor(m, s.depth, s.color, 1, std::nanf(""));
    EXPECT_TRUE(m.vertices.empty());
    EXPECT_TRUE(m.faces.empty());
}

TEST(DepthColorMesh, InputsThatDoNotFitGiveAnEmptyMesh) {
    test::LogRecorder quiet;
    Scene s = planeScene(4, 4);
    s.color->info.cameraModelCode = 255;
    MeshData m;
    buildMeshFromDepthAndColor(m, s.depth, s.color, 1, 0.01f);
    EXPECT_TRUE(m.vertices.empty());
    s.color->info.cameraModelCode = 2;
    s.depth.info.metadata.depthIntrinsics.width = 8;
    buildMeshFromDepthAndColor(m, s.depth, s.color, 1, 0.01f);
    EXPECT_TRUE(m.vertices.empty());
}

}  // namespace
}  // namespace kv
