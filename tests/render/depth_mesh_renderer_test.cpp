/*
 * Draws small quads of known depth through DepthMeshRenderer on a real GL context and checks what
 * comes back, both as encoded colour bytes and as decoded depth. The usual path is to upload a
 * mesh with put, draw it with render and read depthImage from the returned target; the last test
 * swaps meshes in from a second thread instead. The pinhole constants feed both the projection and
 * the expected depths, so the two stay in step. One test runs without the fixture to check that an
 * unused renderer makes no counted GL call.
 */
#include "render/depth_mesh_renderer.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "gl_test_support.h"
#include "mesh/mesh_data.h"
#include "pinhole_projection.h"
#include "render/gl_context_registry.h"

namespace kv {
namespace {

constexpr int kWidth = 64, kHeight = 48;
constexpr float kFx = 50, kFy = 50, kCx = 32, kCy = 24;

// A quad facing the camera; z(x) = z0 + slope * x over x in [-hx, hx], y in [-hy, hy].
MeshData tiltedQuad(float z0, float slope, float hx, float hy) {
    MeshData mesh;
    // With z0 1.2, slope 0.4 and hx 0.5 the left edge lies at 1.2 - 0.2 = 1.0 and the right edge
    // at 1.4. z does not depend on y, so the corners lie in one plane.
    mesh.vertices = {{-hx, -hy, z0 - slope * hx},
                     {hx, -hy, z0 + slope * hx},
                     {hx, hy, z0 + slope * hx},
                     {-hx, hy, z0 - slope * hx}};
    // Counter-clockwise on screen once the projection has turned y upwards.
    mesh.faces = {{0, 2, 1}, {0, 3, 2}};
    return mesh;
}

class DepthMeshRendererTest : public test::GLTest {
  protected:
    void SetUp() override {
        test::GLTest::SetUp();
        renderer = std::make_unique<DepthMeshRenderer>();
        renderer->setup(context, nullptr);
        // The projection is built for the same size, so pixel (u, v) lies on the ray the tests
        // work out from kFx, kFy, kCx and kCy.
        renderer->defaultTarget.create(kWidth, kHeight, RenderTarget::kColorRGBA8, 0, 1);
    }
    void TearDown() override {
        // The renderer goes first, while the base class still keeps the context current, because
        // GL objects can only be deleted with a context bound.
        renderer.reset();
        test::GLTest::TearDown();
    }
    // Writes into the front set, the one that is drawn, so no swap is needed. The locked set goes
    // through upload and then fence, in that order.
    void put(const MeshData& mesh) {
        GpuMeshBuffers* set = renderer->mesh()->lockFrontForWrite();
        renderer->mesh()->upload(set, mesh, kGpuMeshVertices | kGpuMeshFaces, 0);
        renderer->mesh()->fence(set);
    }
    // The flag selects the encoder, not the unit of the result: scale turns metres into the unit
    // read back, so 1000 gives millimetres with either encoder. A null target selects
    // defaultTarget. Note that renderDepth takes scale before the flag.
    RenderTarget* render(bool millimetres = false, float scale = 1000, float range = 2,
                         RenderTarget* t = nullptr) {
        return renderer->renderDepth(projection, VL::Matrix4::identity(), scale, millimetres, range, t);
    }
    // The centre pixel's red and green bytes as the encoder wrote them.
    std::pair<int, int> centreBytes(RenderTarget& target) {
        unsigned char rgba[4] = {};
        glBindFramebuffer(GL_FRAMEBUFFER, target.framebuffer());
        glReadPixels(kWidth / 2, kHeight / 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        return {rgba[0], rgba[1]};
    }
    VL::Matrix4 projection = test::pinholeProjection(kFx, kFy, kCx, kCy, kWidth, kHeight, 0.1f, 10.0f);
    std::unique_ptr<DepthMeshRenderer> renderer;
};

TEST_F(DepthMeshRendererTest, TiltedQuadReadsBackTheRayPlaneDepthWithinOneLevel) {
    const float z0 = 1.2f, slope = 0.4f, hx = 0.5f, hy = 0.4f;
    put(tiltedQuad(z0, slope, hx, hy));
    RenderTarget* target = render();
    ASSERT_EQ(target, &renderer->defaultTarget);
    const auto& depth = target->depthImage();
    ASSERT_EQ(depth.width, kWidth);
    // One step of the 16-bit encoder in millimetres: 2000 / 65536, about 0.0305.
    const double level = 1000.0 * 2.0 / 65536.0;
    int covered = 0, empty = 0;
    for (int v = 0; v < kHeight; ++v) {
        for (int u = 0; u < kWidth; ++u) {
            const double a = (u + 0.5 - kCx) / kFx, b = (v + 0.5 - kCy) / kFy;
            // The pixel's ray has x = a * z and the quad has z = z0 + slope * x; solving both
            // gives this. At u = 42, a is 10.5 / 50 = 0.21 and z is 1.2 / (1 - 0.084), about
            // 1.310.
            const double z = z0 / (1.0 - slope * a);
            const double x = a * z, y = b * z;
            // One and a half pixels as a length at depth z, 0.036 m at 1.2 m. Pixels nearer than
            // this to an edge fall in neither branch, because rasterisation decides whether they
            // are drawn.
            const double margin = 1.5 * z / kFx;
            const float d = depth.row(v)[u];
            if (std::abs(x) < hx - margin && std::abs(y) < hy - margin) {
                ++covered;
                // The factor 1.001 leaves room for floating-point rounding on top of one level of
                // quantisation.
                EXPECT_NEAR(d, z * 1000.0, level * 1.001) << u << "," << v;
            } else if (std::abs(x) > hx + margin || std::abs(y) > hy + margin) {
                ++empty;
                EXPECT_TRUE(std::isnan(d)) << u << "," << v;
            }
        }
    }
    // Both counts follow from the constants alone, not from the picture. They keep the loop from
    // passing with hardly any pixel checked.
    EXPECT_GT(covered, 500);
    EXPECT_GT(empty, 500);
}

TEST_F(DepthMeshRendererTest, EncodersWriteTheirLevels) {
    // Range 2: 1.0 m is level 32768 and reads back exactly.
    put(tiltedQuad(1.0f, 0, 1, 1));
    RenderTarget* target = render();
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(centreBytes(*target), std::make_pair(128, 0));
    EXPECT_EQ(target->depthImage().row(kHeight / 2)[kWidth / 2], 1000.0f);
    // The millimetre encoder: 1.5 m is level 1500, read back in metres or millimetres by the scale.
    put(tiltedQuad(1.5f, 0, 1, 1));
    target = render(true, 1);
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(centreBytes(*target), std::make_pair(5, 220));
    EXPECT_FLOAT_EQ(target->depthImage().row(kHeight / 2)[kWidth / 2], 1.5f);
    EXPECT_FLOAT_EQ(render(true, 1000)->depthImage().row(kHeight / 2)[kWidth / 2], 1500.0f);
    // At the range and beyond, the level wraps to 0: nothing drawn.
    put(tiltedQuad(2.0f, 0, 1, 1));
    // 2.0 / 2 * 65536 is 65536, one more than 16 bits can hold, and level 0 reads back as NaN.
    EXPECT_TRUE(std::isnan(render()->depthImage().row(kHeight / 2)[kWidth / 2]));
}

TEST_F(DepthMeshRendererTest, PassLeavesBlendingAndTheCallersStateAsTheyWere) {
    put(tiltedQuad(1.0f, 0.2f, 0.5f, 0.5f));
    // Both settings are tried, because a pass that ended by forcing blending on or off would still
    // pass one of them.
    for (bool blending : {true, false}) {
        if (blending)
            glEnable(GL_BLEND);
        else
            glDisable(GL_BLEND);
        glDisable(GL_CULL_FACE);
        glDisable(GL_DEPTH_TEST);
        glBlendFunc(GL_ONE, GL_ONE);
        // The offset and depth function differ from the values expected below, so those checks
        // show that the pass itself set them. They are set again in each round because the
        // previous pass changed them.
        glPolygonOffset(3, 4);
        glDepthFunc(GL_ALWAYS);
        ASSERT_NE(render(), nullptr);
        EXPECT_EQ(glIsEnabled(GL_BLEND), blending ? GL_TRUE : GL_FALSE);
        EXPECT_EQ(glIsEnabled(GL_CULL_FACE), GL_FALSE);
        EXPECT_EQ(glIsEnabled(GL_DEPTH_TEST), GL_FALSE);
        GLint value = 0;
        glGetIntegerv(GL_BLEND_SRC_RGB, &value);
        EXPECT_EQ(value, GL_ONE);
        glGetIntegerv(GL_CURRENT_PROGRAM, &value);
        EXPECT_EQ(value, 0);
        // What the pass leaves on purpose.
        glGetIntegerv(GL_DEPTH_FUNC, &value);
        EXPECT_EQ(value, GL_LESS);
        // Starts at a value that cannot pass, so a query that writes nothing fails the check.
        float offset = -1;
        glGetFloatv(GL_POLYGON_OFFSET_FACTOR, &offset);
        EXPECT_EQ(offset, 0.0f);
        glGetIntegerv(GL_FRAMEBUFFER_BINDING, &value);
        EXPECT_EQ(value, 0);
    }
    glDisable(GL_BLEND);
}

TEST_F(DepthMeshRendererTest, GivenTargetIsDrawnAndNothingToDrawGivesNull) {
    EXPECT_EQ(render(), nullptr);  // nothing uploaded yet
    put(tiltedQuad(1.0f, 0, 1, 1));
    RenderTarget other;
    other.create(16, 8, RenderTarget::kColorRGBA8, 0, 1);
    EXPECT_EQ(render(false, 1000, 2, &other), &other);
    EXPECT_EQ(other.depthImage().width, 16);
    // The width is still 0: drawing into a given target leaves the default one without a depth
    // image.
    EXPECT_EQ(renderer->defaultTarget.depthImage().width, 0);
    other.releaseGL();
}

TEST_F(DepthMeshRendererTest, EncoderWithoutAProgramDrawsNothing) {
    put(tiltedQuad(1.0f, 0, 1, 1));
    ShaderLibrary shaders;
    shaders.depthNormalEncode.ready = true;  // as after a failed build
    float metresPerLevel = 0;
    GpuMeshBuffers* set = renderer->mesh()->beginReadFront();
    // Calls depthPass directly. The flag says the encoder is ready although no program was built,
    // so the pass has to notice that itself and return false.
    EXPECT_FALSE(DepthMeshRenderer::depthPass(shaders, set, projection, VL::Matrix4::identity(), false, 2,
                                              metresPerLevel, true, true));
    renderer->mesh()->endRead(set);
}

// A plain TEST, so no context is made for it. The counter outlives the renderer's inner block, so
// calls from the renderer's destructor count too.
TEST(DepthMeshRendererWithoutGL, NeverSetUpMakesNoGLCall) {
    test::GLCallCounter counter;
    {
        DepthMeshRenderer renderer;
        EXPECT_EQ(
            renderer.renderDepth(VL::Matrix4::identity(), VL::Matrix4::identity(), 1000, false, 2, nullptr),
            nullptr);
    }
    EXPECT_EQ(counter.calls(), 0);
}

TEST_F(DepthMeshRendererTest, ReaderSeesEachMeshAWriterSwapsInFromAnotherThread) {
    // A context can be current on only one thread, so the writer needs its own. It is created from
    // the fixture's context so that buffers filled there can be drawn here.
    WindowsOpenGLContextWrapper* writerContext = WindowsOpenGLContextWrapper::create(context);
    ASSERT_NE(writerContext, nullptr);
    std::mutex mutex;
    std::condition_variable changed;
    // A handshake guarded by the mutex: the writer sets swapped to i after a swap, the reader sets
    // seen to i after checking the picture. Only then does the writer start mesh i + 1, so the
    // reader cannot miss one.
    int swapped = 0, seen = 0;
    std::thread writer([&] {
        WindowsOpenGLContextWrapper::makeCurrent(writerContext);
        for (int i = 1; i <= 3; ++i) {
            GpuMeshBuffers* set = renderer->mesh()->lockBackForWrite();
            renderer->mesh()->upload(set, tiltedQuad(0.5f * static_cast<float>(i), 0, 1, 1),
                                     kGpuMeshVertices | kGpuMeshFaces, 0);
            renderer->mesh()->swap(set);
            std::unique_lock<std::mutex> lock(mutex);
            swapped = i;
            changed.notify_all();
            // Waiting frees the mutex so the reader can set seen. After 30 seconds without an
            // answer the writer gives up, so the thread still ends.
            if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return seen == i; })) break;
        }
        // Only the thread that holds a context can release it, so this happens here, before the
        // main thread destroys it.
        WindowsOpenGLContextWrapper::makeCurrent(nullptr);
    });
    for (int i = 1; i <= 3; ++i) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return swapped == i; }));
        }
        // Drawn while the writer may already fill the other set.
        RenderTarget* target = render();
        ASSERT_NE(target, nullptr);
        // Depths of 0.5, 1.0 and 1.5 m are levels 16384, 32768 and 49152 exactly, so plain
        // equality holds.
        EXPECT_EQ(target->depthImage().row(kHeight / 2)[kWidth / 2], 500.0f * static_cast<float>(i));
        std::lock_guard<std::mutex> lock(mutex);
        seen = i;
        changed.notify_all();
    }
    writer.join();
    // The writer's context goes after the renderer's mesh, which it helped fill, is done with.
    renderer.reset();
    WindowsOpenGLContextWrapper::destroy(writerContext);
}

}  // namespace
}  // namespace kv
