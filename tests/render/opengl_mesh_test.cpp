/*
 * Uploads small meshes through the public mesh class and looks into its internals to see what
 * reached the GPU. Geometry goes into a pair of buffer sets that swap on upload, so the previous
 * mesh stays intact in the back set. A texture image is converted to a full-size luma plane and a
 * half-size chroma plane, each held in its own GL texture. One test runs without a context and
 * checks that an object that was never uploaded stays away from GL.
 */
#include "VL/OpenGLMesh.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <vector>

#include "VL/Mesh.h"
#include "gl_test_support.h"
#include "mesh/mesh_that.h"
#include "render/opengl_mesh_that.h"
#include "sensor/image/pixel_conversion.h"
#include "sensor/image/ycbcr_image.h"

namespace kv {
namespace {

// Each optional array is either left empty or filled with one entry per vertex; the upload derives
// its attribute flags from that.
VL::Mesh triangleMesh(bool colours, bool normals, bool uvs) {
    VL::Mesh mesh;
    MeshData& data = meshDataOf(mesh);
    data.vertices = {{0, 0, 1}, {1, 0, 1}, {0, 1, 1}};
    data.faces = {{0, 1, 2}};
    if (colours) data.colors.assign(3, {1, 0, 0});
    if (normals) data.normals.assign(3, {0, 0, 1});
    if (uvs) data.uvTextureCoords.assign(3, {0.5f, 0.5f});
    return mesh;
}

// Fills the image with a pattern that varies in both directions, so skewed or swapped rows show up
// in a comparison. The casts wrap at 256: at x = 100, y = 0 the first channel is 300 - 256 = 44.
std::shared_ptr<MeshTexture> texture(int width, int height) {
    auto image = std::make_shared<MeshTexture>();
    image->allocate(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image->row(y)[x] = {static_cast<std::uint8_t>(x * 3 + y), static_cast<std::uint8_t>(x ^ y),
                                static_cast<std::uint8_t>(y * 5), 255};
    return image;
}

using OpenGLMeshTest = test::GLTest;

TEST_F(OpenGLMeshTest, FlagsFollowThePerVertexArraysAndUploadsAlternateSets) {
    VL::OpenGLMesh gpu;
    gpu.initialize(nullptr);
    // The buffer pair is fetched before anything is uploaded, which is why initialize is called
    // first; the texture test below uploads without it.
    DoubleBufferedGpuMesh& pair = *gpu.that()->meshBuffers;
    gpu.upload(triangleMesh(true, true, false));
    GpuMeshBuffers* first = pair.front();
    EXPECT_TRUE(first->hasColors());
    EXPECT_TRUE(first->hasNormals());
    EXPECT_FALSE(first->hasTexCoords());
    EXPECT_EQ(first->chunk(0).allFaceElements, 3);

    VL::Mesh second = triangleMesh(true, true, true);
    // A second face on the same vertices gives 6 indices against the first mesh's 3, so the two
    // sets can be told apart by count.
    meshDataOf(second).faces.push_back({2, 1, 0});
    gpu.upload(second);
    EXPECT_NE(pair.front(), first);
    EXPECT_TRUE(pair.front()->hasTexCoords());
    EXPECT_EQ(pair.front()->chunk(0).allFaceElements, 6);
    EXPECT_EQ(pair.back(), first);
    EXPECT_EQ(first->chunk(0).allFaceElements, 3);
    // No texture: none made.
    EXPECT_EQ(gpu.that()->lumaTexture.glName(), 0u);
}

TEST_F(OpenGLMeshTest, TextureBecomesLumaAndHalfSizeChroma) {
    VL::OpenGLMesh gpu;
    VL::Mesh mesh = triangleMesh(false, false, true);
    meshDataOf(mesh).texture = texture(640, 480);
    gpu.upload(mesh);
    const auto& luma = gpu.that()->lumaTexture;
    const auto& chroma = gpu.that()->chromaTexture;
    EXPECT_EQ(luma.width(), 640u);
    EXPECT_EQ(luma.height(), 480u);
    EXPECT_EQ(luma.format(), static_cast<std::uint32_t>(GL_RED));
    EXPECT_EQ(chroma.width(), 320u);
    EXPECT_EQ(chroma.height(), 240u);
    EXPECT_EQ(chroma.format(), static_cast<std::uint32_t>(GL_RG));

    // An odd width arrives unskewed, as the converter made it; a mesh without texture keeps it.
    meshDataOf(mesh).texture = texture(641, 7);
    gpu.upload(mesh);
    YCbCrImage expected;
    ASSERT_TRUE(toYCbCrImage(*meshDataOf(mesh).texture, expected));
    std::vector<std::uint8_t> back(641 * 7);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glBindTexture(GL_TEXTURE_2D, gpu.that()->lumaTexture.glName());
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_UNSIGNED_BYTE, back.data());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    // Compares 641 x 7 = 4487 bytes in one run, which requires the converted luma rows to lie back
    // to back without padding, as they do in the tightly packed readback.
    EXPECT_EQ(std::vector<std::uint8_t>(expected.luma.pixels.data, expected.luma.pixels.data + back.size()),
              back);
    const std::uint32_t name = gpu.that()->lumaTexture.glName();
    gpu.upload(triangleMesh(false, false, false));
    EXPECT_EQ(gpu.that()->lumaTexture.glName(), name);
}

TEST(OpenGLMeshWithoutGL, NeverUploadedMakesNoGLCall) {
    // Created before the inner scope so that the destructor's calls, if there were any, would be
    // counted too.
    test::GLCallCounter counter;
    { VL::OpenGLMesh gpu; }
    EXPECT_EQ(counter.calls(), 0);
}

}  // namespace
}  // namespace kv
