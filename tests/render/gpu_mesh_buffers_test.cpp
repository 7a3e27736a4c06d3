/*
 * Drives a chunked set of GPU mesh buffers through upload and draw, and checks its counts, the GL
 * state around a draw and the values that reach the vertex attributes. Writes run between
 * lockForWrite and unlockWriteWithFence, draws between beginRead and endRead, and the fixture
 * wraps both pairs. The upload mode decides what happens to existing chunks: 0 replaces the set, 1
 * rewrites what is there, 2 appends. The last tests need no context: they count GL calls or swap
 * the fence functions for stubs.
 */
#include "render/gpu_mesh_buffers.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <array>

#include "gl_test_support.h"
#include "mesh/mesh_data.h"
#include "render/double_buffered_gpu_mesh.h"
#include "render/render_target.h"
#include "render/shader_program.h"

namespace kv {
namespace {

// Builds unit quads side by side along x in the plane z = 1, each with its own four vertices and
// two triangles. quads(3) gives 12 vertices, 6 faces and so 18 face indices. The single line joins
// vertices 0 and 1, so count must be at least 1 for it to be in range.
MeshData quads(int count) {
    MeshData mesh;
    for (int q = 0; q < count; ++q) {
        const auto base = static_cast<std::uint32_t>(mesh.vertices.size());
        const float x = static_cast<float>(q);
        mesh.vertices.push_back({x, 0, 1});
        mesh.vertices.push_back({x + 1, 0, 1});
        mesh.vertices.push_back({x + 1, 1, 1});
        mesh.vertices.push_back({x, 1, 1});
        mesh.faces.push_back({base, base + 1, base + 2});
        mesh.faces.push_back({base, base + 2, base + 3});
    }
    mesh.lines.push_back({0, 1});
    return mesh;
}

class GpuMeshBuffersTest : public test::GLTest {
  protected:
    void SetUp() override {
        test::GLTest::SetUp();
        set = std::make_unique<GpuMeshBuffers>();
        set->init();
    }
    void TearDown() override {
        // The set is destroyed before the base tears down, mirroring SetUp, so that its clean-up
        // runs while the base's environment still exists.
        set.reset();
        test::GLTest::TearDown();
    }
    void upload(const MeshData& mesh, std::uint32_t flags, int mode) {
        set->lockForWrite();
        set->upload(mesh, flags, mode);
        set->unlockWriteWithFence();
    }
    // Returns what the set reports: true if something was drawn, false for an empty, refused or
    // reset set.
    bool draw(bool activeFaces = false) {
        set->beginRead();
        const bool drawn = set->draw(activeFaces, true, false, GL_BACK);
        set->endRead();
        return drawn;
    }
    std::unique_ptr<GpuMeshBuffers> set;
};

TEST_F(GpuMeshBuffersTest, ModesReplaceRewriteAndAppendChunks) {
    const MeshData mesh = quads(1);
    upload(mesh, kGpuMeshVertices | kGpuMeshFaces, 2);  // append on an empty set writes chunk 0
    EXPECT_EQ(set->chunksInUse(), 1);
    upload(mesh, kGpuMeshVertices | kGpuMeshFaces, 2);
    upload(mesh, kGpuMeshVertices | kGpuMeshFaces, 2);
    EXPECT_EQ(set->chunksInUse(), 3);
    // One quad is two triangles, hence 6 indices in the chunk appended last.
    EXPECT_EQ(set->chunk(2).allFaceElements, 6);
    // Replacing goes back to one chunk but keeps the GL names of the other two for reuse. Chunk 1
    // drops to 0 elements, so its old faces cannot be drawn, while chunk 0 now holds 2 quads x 2
    // faces x 3 = 12.
    upload(quads(2), kGpuMeshVertices | kGpuMeshFaces, 0);
    EXPECT_EQ(set->chunksInUse(), 1);
    EXPECT_EQ(set->chunksNamed(), 3);
    EXPECT_EQ(set->chunk(0).allFaceElements, 12);
    EXPECT_EQ(set->chunk(1).allFaceElements, 0);
    EXPECT_TRUE(draw());

    MeshData coloured = quads(1);
    coloured.colors.assign(4, {1, 0, 0});
    upload(coloured, kGpuMeshVertices | kGpuMeshFaces | kGpuMeshColors, 0);
    // Mode 1 with the vertex flag alone rewrites positions in place; colours and faces from the
    // previous upload stay, so the set can still draw.
    upload(quads(1), kGpuMeshVertices, 1);
    EXPECT_TRUE(set->hasColors());
    EXPECT_TRUE(draw());

    // A mesh without vertices empties the set under mode 0.
    upload(MeshData{}, kGpuMeshVertices | kGpuMeshFaces, 0);
    EXPECT_EQ(set->chunksInUse(), 0);
    EXPECT_FALSE(draw());
}

TEST_F(GpuMeshBuffersTest, AppendOnAFullSetChangesNothing) {
    const MeshData mesh = quads(1);
    set->lockForWrite();
    // Two appends more than fit, all under one write lock. The surplus ones neither wrap round to
    // chunk 0 nor create names.
    for (int i = 0; i < GpuMeshBuffers::kMaxChunks + 2; ++i)
        set->upload(mesh, kGpuMeshVertices | kGpuMeshFaces, 2);
    set->unlockWriteWithFence();
    EXPECT_EQ(set->chunksInUse(), GpuMeshBuffers::kMaxChunks);
    EXPECT_EQ(set->chunksNamed(), GpuMeshBuffers::kMaxChunks);
    EXPECT_TRUE(draw());
}

TEST_F(GpuMeshBuffersTest, ActiveFacesAndIndicesOutOfRange) {
    MeshData mesh = quads(3);
    mesh.activeFaceCount = 2;
    upload(mesh, kGpuMeshVertices | kGpuMeshFaces, 0);
    // Active faces are counted in indices too: 2 faces give 6, out of 18 for the three quads.
    EXPECT_EQ(set->chunk(0).activeFaceElements, 6);
    EXPECT_EQ(set->chunk(0).allFaceElements, 18);
    // More active faces than faces draws no more than there are.
    mesh.activeFaceCount = 50;
    upload(mesh, kGpuMeshVertices | kGpuMeshFaces, 0);
    EXPECT_EQ(set->chunk(0).activeFaceElements, 18);

    MeshData broken = quads(1);
    // Index 4 is one past the last of the four vertices. A single bad face makes the upload refuse
    // the whole face list, so the two good triangles are not drawn either.
    broken.faces.push_back({0, 2, 4});
    upload(broken, kGpuMeshVertices | kGpuMeshFaces | kGpuMeshLines, 0);
    EXPECT_EQ(set->chunk(0).allFaceElements, 0);
    EXPECT_FALSE(draw());
}

TEST_F(GpuMeshBuffersTest, DrawPutsTheStateItChangesBack) {
    MeshData mesh = quads(1);
    mesh.normals.assign(4, {0, 0, 1});
    upload(mesh, kGpuMeshVertices | kGpuMeshFaces | kGpuMeshNormals, 0);
    // Culling, blending, the depth function and the polygon offset are moved off GL's initial
    // values, so a draw that merely reset them to defaults would fail the checks below.
    glDisable(GL_DEPTH_TEST);
    glEnable(GL_CULL_FACE);
    glCullFace(GL_FRONT);
    glEnable(GL_BLEND);
    glBlendFuncSeparate(GL_ONE, GL_ZERO, GL_SRC_ALPHA, GL_DST_ALPHA);
    glDepthFunc(GL_GREATER);
    glPolygonOffset(1.5f, 2.0f);
    set->beginRead();
    EXPECT_TRUE(set->draw(false, true, true, GL_BACK));
    set->endRead();
    EXPECT_EQ(glIsEnabled(GL_DEPTH_TEST), GL_FALSE);
    EXPECT_EQ(glIsEnabled(GL_CULL_FACE), GL_TRUE);
    EXPECT_EQ(glIsEnabled(GL_BLEND), GL_TRUE);
    GLint value = 0;
    glGetIntegerv(GL_CULL_FACE_MODE, &value);
    EXPECT_EQ(value, GL_FRONT);
    glGetIntegerv(GL_DEPTH_FUNC, &value);
    EXPECT_EQ(value, GL_GREATER);
    glGetIntegerv(GL_BLEND_DST_ALPHA, &value);
    EXPECT_EQ(value, GL_DST_ALPHA);
    float offset = 0;
    glGetFloatv(GL_POLYGON_OFFSET_UNITS, &offset);
    EXPECT_EQ(offset, 2.0f);
    // The mesh carries positions and normals; the attribute arrays at these locations must be off
    // again, or a later draw by other code could read from this set's buffers.
    for (GLuint location : {0u, 2u}) {
        glGetVertexAttribiv(location, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &value);
        EXPECT_EQ(value, 0) << location;
    }
    glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &value);
    EXPECT_EQ(value, 0);
    glDisable(GL_BLEND);
    glDisable(GL_CULL_FACE);
}

TEST_F(GpuMeshBuffersTest, SignalledDrawFencesArePrunedAndResetKeepsNames) {
    upload(quads(1), kGpuMeshVertices | kGpuMeshFaces, 0);
    draw();
    // Waits until the GPU has finished, so the first draw's fence is signalled. The second draw
    // then drops that fence and adds its own, leaving one pending instead of two.
    glFinish();
    draw();
    EXPECT_EQ(set->pendingDrawFences(), 1u);
    const std::uint32_t positions = set->chunk(0).names[GpuMeshBuffers::kPositions];
    set->reset();
    EXPECT_FALSE(draw());
    // Reset forgets the contents but keeps the buffer names. Its count of -1 differs from the 0
    // that a refused or emptied chunk shows.
    EXPECT_EQ(glIsBuffer(positions), GL_TRUE);
    EXPECT_EQ(set->chunk(0).allFaceElements, -1);
}

// The colour a draw feeds to one attribute location, read at the centre of a target the mesh covers.
class AttributeFeedTest : public GpuMeshBuffersTest {
  protected:
    // Routes the attribute at the given location through a small program into the fragment colour.
    // The vertex stage maps the quad's 0..1 corners to -1..1, so quads(1) fills the 4 x 4 target.
    // Location 0 is taken by the position, so pass another one.
    std::array<int, 3> fedColour(std::int32_t location) {
        const char* vertex =
            "attribute vec4 position;\nattribute vec3 value;\nvarying vec3 v;\n"
            "void main() { v = value; gl_Position = vec4(position.xy * 2.0 - 1.0, 0.0, 1.0); }\n";
        const char* fragment = "varying vec3 v;\nvoid main() { gl_FragColor = vec4(v, 1.0); }\n";
        const std::int32_t locations[] = {0, location};
        const char* const names[] = {"position", "value"};
        const std::uint32_t program = buildShaderProgram(vertex, fragment, 2, locations, names, nullptr);
        RenderTarget target;
        target.create(4, 4, RenderTarget::kColorRGBA8, 0, 1);
        target.beginDrawing(true);
        glUseProgram(program);
        set->beginRead();
        set->draw(false, false, false, GL_BACK);
        set->endRead();
        unsigned char rgba[4] = {};
        // Must run before endDrawing, while the target's framebuffer is still the one being read.
        glReadPixels(2, 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
        target.endDrawing();
        glUseProgram(0);
        glDeleteProgram(program);
        target.releaseGL();
        return {rgba[0], rgba[1], rgba[2]};
    }
};

TEST_F(AttributeFeedTest, RewriteKeepsColoursAndProjectiveCoordinatesTakeLocationThree) {
    MeshData mesh = quads(1);
    mesh.colors.assign(4, {1, 0, 0});
    upload(mesh, kGpuMeshVertices | kGpuMeshFaces | kGpuMeshColors, 0);
    upload(quads(1), kGpuMeshVertices, 1);
    EXPECT_EQ(fedColour(1), (std::array<int, 3>{255, 0, 0}));

    MeshData textured = quads(1);
    // The plain coordinates are all 1 so that they cannot be mistaken for the projective ones.
    // Should they reach location 3, the colour would not match the expected 0.2 x 255 = 51, 0.4 x
    // 255 = 102 and 0.6 x 255 = 153.
    textured.uvTextureCoords.assign(4, {1, 1});
    textured.projectiveTextureCoordSets.push_back(std::vector<VL::Vector3<float>>(4, {0.2f, 0.4f, 0.6f}));
    upload(textured, kGpuMeshVertices | kGpuMeshFaces | kGpuMeshUVs | kGpuMeshProjective, 0);
    EXPECT_EQ(fedColour(3), (std::array<int, 3>{51, 102, 153}));
}

TEST(GpuMeshBuffersWithoutGL, UninitialisedSetMakesNoGLCallAndPairStartsOnTheFirstSet) {
    // The counter outlives the inner scope, so calls made by the destructors are counted as well.
    test::GLCallCounter counter;
    {
        GpuMeshBuffers set;
        DoubleBufferedGpuMesh pair;
        EXPECT_FALSE(pair.initialised());
        pair.init();
        EXPECT_TRUE(pair.initialised());
        GpuMeshBuffers* front = pair.front();
        EXPECT_NE(front, pair.back());
        // The pair's sets are initialised but empty; destroying them would delete no name.
    }
    EXPECT_EQ(counter.calls(), 0);
}

// Kept at namespace scope because the stubs are installed as plain function pointers and cannot
// capture anything.
int waits = 0;
int deletes = 0;
GLenum GLAPIENTRY failingWait(GLsync, GLbitfield, GLuint64) {
    ++waits;
    return GL_WAIT_FAILED;
}
void GLAPIENTRY countingDelete(GLsync) {
    ++deletes;
}

TEST(WaitForFence, FailedWaitEndsAtOnceAndDeletesTheFence) {
    // GLEW exposes these entry points as assignable function pointers. They are process-wide, so
    // the saved values go back before the expectations run.
    const auto savedWait = glClientWaitSync;
    const auto savedDelete = glDeleteSync;
    glClientWaitSync = failingWait;
    glDeleteSync = countingDelete;
    waits = deletes = 0;
    // The handle is a dummy that the stubs ignore. One wait despite the limit of 30.0 shows that a
    // failed wait is not retried, and the fence is still deleted.
    waitForFence(reinterpret_cast<void*>(0x1), 30.0);
    glClientWaitSync = savedWait;
    glDeleteSync = savedDelete;
    EXPECT_EQ(waits, 1);
    EXPECT_EQ(deletes, 1);
}

}  // namespace
}  // namespace kv
