/*
 * Exercises the warp pipeline on a real GL context by comparing what it draws with images computed
 * on the CPU. Each test builds meshes with grid() or identityGrid(), creates the pipeline from
 * them, and mostly uploads a synthetic source and reads a camera's target back through warp(). The
 * fixture owns both the pipeline pointer and the source texture, so a test must create the
 * pipeline and upload an image before it calls warp(). Two further tests check how targets are
 * shared between cameras and which context stays current.
 */
#include "render/undistort_rectify_pipeline.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "gl_test_support.h"
#include "render/gl_context_registry.h"
#include "sensor/image/rectification_mesh.h"

namespace kv {
namespace {

using Point = VL::Vector2<float>;

// A grid of nx x ny cells over an output of width x height, row by row, two triangles a cell;
// vertex (j, a) is placed at clip(j, a) and samples the source at uv(j, a).
std::shared_ptr<RectificationMesh> grid(int width, int height, int nx, int ny,
                                        const std::function<Point(int, int)>& clip,
                                        const std::function<Point(int, int)>& uv) {
    // Vertices are numbered as they are pushed, nx + 1 to a row, and the triangle indices rely on
    // that order. Indices are 16 bits wide, so a grid must stay within 65536 vertices.
    auto mesh = std::make_shared<RectificationMesh>();
    mesh->rectifiedIntrinsics.width = width;
    mesh->rectifiedIntrinsics.height = height;
    for (int a = 0; a <= ny; ++a)
        for (int j = 0; j <= nx; ++j) {
            mesh->vertices.push_back(clip(j, a));
            mesh->textureCoordinates.push_back(uv(j, a));
            // The last column and the last row add vertices but start no cell.
            if (j < nx && a < ny) {
                // f is the cell's corner in row a and g the one below it in the numbering. With nx
                // = 4, cell (0, 0) has f = 0 and g = 5, giving triangles 0, 6, 5 and 0, 1, 6.
                const int f = j + a * (nx + 1), g = j + (a + 1) * (nx + 1);
                for (int index : {f, g + 1, g, f, f + 1, g + 1})
                    mesh->triangles.push_back(static_cast<std::uint16_t>(index));
            }
        }
    return mesh;
}

// Clip -1 to 1 and texture 0 to 1 run together over 4 x 3 cells, so every output pixel centre
// samples the centre of the same source texel. The mesh has 20 vertices, which the inconsistent
// mesh test depends on.
std::shared_ptr<RectificationMesh> identityGrid(int width, int height) {
    return grid(
        width, height, 4, 3,
        [](int j, int a) {
            return Point{j / 2.0f - 1.0f, 2.0f * a / 3.0f - 1.0f};
        },
        [](int j, int a) {
            return Point{j / 4.0f, a / 3.0f};
        });
}

// Values stay between 38 and 218, so nothing wraps in a byte and no pixel is zero. The slow waves
// keep differences between neighbouring pixels small, which limits the effect of interpolation
// rounding.
cv::Mat smoothImage(int width, int height) {
    cv::Mat image(height, width, CV_8UC1);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.at<unsigned char>(y, x) =
                static_cast<unsigned char>(std::lround(128 + 90 * std::sin(x / 6.0) * std::cos(y / 5.0)));
    return image;
}

class WarpPipelineTest : public test::GLTest {
  protected:
    // GL objects have to go while the context still exists, so the base class is torn down last.
    // The pointer may be null here, as after the private context test.
    void TearDown() override {
        UndistortRectifyPipeline::destroy(pipeline);
        source.release();
        test::GLTest::TearDown();
    }
    void upload(const cv::Mat& image) {
        source.createR8(static_cast<std::uint64_t>(image.cols), static_cast<std::uint64_t>(image.rows),
                        GL_LINEAR);
        // Passes the bare data pointer without a stride, so the image must be continuous, as those
        // from smoothImage() are.
        source.upload(image.data);
    }
    // Draws camera i into its full-size target and reads it back, row 0 at GL's window row 0.
    cv::Mat warp(std::size_t i) {
        // Cameras of equal size resolve to the same target, so a second warp() draws over the
        // first one's pixels; the result is copied out before returning.
        const RectificationMesh& camera = *pipeline->cameras[i];
        const RenderTargetKey key{static_cast<std::int16_t>(camera.rectifiedIntrinsics.width),
                                  static_cast<std::int16_t>(camera.rectifiedIntrinsics.height)};
        RenderTarget& target = *pipeline->renderTargets.at(key)->full;
        target.beginDrawing(true);
        UndistortRectifyPipeline::drawWarpMesh(pipeline, source.glName(), i);
        cv::Mat out(target.height(), target.width(), CV_8UC1);
        // The matrix rows are packed without padding, while GL's default pads each row to 4 bytes
        // and would write past the buffer for widths that are no multiple of 4. The default is put
        // back afterwards.
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, target.width(), target.height(), GL_RED, GL_UNSIGNED_BYTE, out.data);
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        target.endDrawing();
        return out;
    }
    UndistortRectifyPipeline* pipeline = nullptr;
    GLTexture source;
};

TEST_F(WarpPipelineTest, FisheyeMapWarpsAsRemapDoesAtTheVertices) {
    constexpr int srcW = 200, srcH = 160, outW = 160, outH = 120, step = 10;
    const cv::Matx33d K(90, 0, 99.5, 0, 92, 79.5, 0, 0, 1);
    const cv::Vec4d D(0.05, -0.02, 0.01, -0.003);
    const cv::Matx33d P(60, 0, 79.5, 0, 60, 59.5, 0, 0, 1);
    cv::Mat mapX, mapY;
    // P has a shorter focal length than K and so a wider view, yet the source positions stay
    // inside the 200 x 160 image: the left middle samples x near 13.6 and the top middle y near
    // 5.8.
    cv::fisheye::initUndistortRectifyMap(K, D, cv::Matx33d::eye(), P, cv::Size(outW, outH), CV_32FC1, mapX,
                                         mapY);
    // Gives 15 x 11 cells, with the last vertex at pixel (150, 110); the strip beyond it is not
    // covered by the mesh.
    const int nx = (outW - 1) / step, ny = (outH - 1) / step;
    // Vertices on output pixel centres; texture coordinates at the map's source position there.
    auto camera = grid(
        outW, outH, nx, ny,
        [&](int j, int a) {
            return Point{2.0f * (j * step + 0.5f) / outW - 1.0f, 2.0f * (a * step + 0.5f) / outH - 1.0f};
        },
        [&](int j, int a) {
            // The map counts from pixel centres and texture coordinates from the texture's edge,
            // hence the half pixel: a map value of 99.5 becomes 100 / 200 = 0.5.
            return Point{(mapX.at<float>(a * step, j * step) + 0.5f) / srcW,
                         (mapY.at<float>(a * step, j * step) + 0.5f) / srcH};
        });
    const cv::Mat image = smoothImage(srcW, srcH);
    cv::Mat reference;
    cv::remap(image, reference, mapX, mapY, cv::INTER_LINEAR);
    pipeline = UndistortRectifyPipeline::create({camera}, {2, true, false});
    upload(image);
    const cv::Mat gpu = warp(0);
    // Inner vertices: a pixel centre on the mesh's outer edge may fall outside it by the fill rule.
    for (int a = 1; a < ny; ++a)
        for (int j = 1; j < nx; ++j) {
            const int x = j * step, y = a * step;
            // Both sides interpolate with limited fractional precision, so a difference of two
            // grey levels is allowed.
            EXPECT_NEAR(gpu.at<unsigned char>(y, x), reference.at<unsigned char>(y, x), 2) << x << "," << y;
        }
}

TEST_F(WarpPipelineTest, IdentityGridReproducesItsSourceAndDrawsLazily) {
    const cv::Mat image = smoothImage(64, 48);
    pipeline = UndistortRectifyPipeline::create({identityGrid(64, 48)}, {1, true, false});
    upload(image);
    GLint program = 0;
    // Creating the pipeline leaves its warp program current, before anything is drawn.
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    EXPECT_EQ(static_cast<std::uint32_t>(program), pipeline->warpShader->program);
    EXPECT_EQ(pipeline->warpShader->lastUnit, 4097);
    // No vertex array exists until the first draw of that mesh.
    EXPECT_EQ(pipeline->warpShader->meshes[0].vertexArray, 0u);
    // Sampling exactly at texel centres makes linear filtering return the texel itself, so the
    // match can be exact.
    EXPECT_EQ(cv::norm(warp(0), image, cv::NORM_INF), 0.0);
    EXPECT_EQ(pipeline->warpShader->lastUnit, 0);
    const std::uint32_t vertexArray = pipeline->warpShader->meshes[0].vertexArray;
    EXPECT_NE(vertexArray, 0u);
    EXPECT_EQ(cv::norm(warp(0), image, cv::NORM_INF), 0.0);
    // An unchanged name shows that the second draw reused the vertex array.
    EXPECT_EQ(pipeline->warpShader->meshes[0].vertexArray, vertexArray);
    EXPECT_THROW(UndistortRectifyPipeline::drawWarpMesh(pipeline, source.glName(), 1), std::out_of_range);
}

TEST_F(WarpPipelineTest, CamerasOfOneSizeShareTargetsAndHalvesRoundDown) {
    pipeline = UndistortRectifyPipeline::create(
        {identityGrid(641, 481), identityGrid(641, 481), identityGrid(64, 48)}, {3, true, true});
    // Three cameras but two sizes: targets are shared, while textures and warp meshes stay one per
    // camera.
    EXPECT_EQ(pipeline->renderTargets.size(), 2u);
    const RenderTargetPair& pair = *pipeline->renderTargets.at({641, 481});
    EXPECT_EQ(pair.full->width(), 641);
    // Integer halves: 641 / 2 = 320 and 481 / 2 = 240.
    EXPECT_EQ(pair.half->width(), 320);
    EXPECT_EQ(pair.half->height(), 240);
    EXPECT_EQ(pipeline->textures.size(), 3u);
    EXPECT_EQ(pipeline->cameraPixelBuffers.at(2)->capacity(), 641u * 481u);
    EXPECT_EQ(pipeline->pixelBufferPool->freeCount(), 3u);
    EXPECT_EQ(pipeline->warpShader->meshes.size(), 3u);
}

TEST_F(WarpPipelineTest, InconsistentMeshesAreKeptEmptyAndDrawNothing) {
    auto shortUVs = identityGrid(32, 24);
    // Leaves 19 texture coordinates for 20 vertices.
    shortUVs->textureCoordinates.pop_back();
    auto badIndex = identityGrid(32, 24);
    // Index 20 is one past the last vertex, 19.
    badIndex->triangles.back() = static_cast<std::uint16_t>(badIndex->vertices.size());
    pipeline = UndistortRectifyPipeline::create({shortUVs, badIndex}, {0, true, false});
    upload(smoothImage(32, 24));
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(pipeline->warpShader->meshes[i].elementCount, 0);
        // The source has no zero pixel, so even one drawn triangle that covers a pixel would show
        // up in this count.
        EXPECT_EQ(cv::countNonZero(warp(i)), 0);
    }
}

TEST_F(WarpPipelineTest, PrivateContextLeavesTheCallersCurrent) {
    pipeline = UndistortRectifyPipeline::create({identityGrid(32, 24)}, {2, false, false});
    EXPECT_EQ(WindowsOpenGLContextWrapper::current(), context);
    EXPECT_NE(pipeline->context, context);
    // A pixel buffer that outlives the pipeline is still deleted on its group.
    std::shared_ptr<PixelBufferObject> kept = pipeline->cameraPixelBuffers[0];
    UndistortRectifyPipeline::destroy(pipeline);
    // Keeps TearDown from destroying the same pipeline twice.
    pipeline = nullptr;
    EXPECT_EQ(WindowsOpenGLContextWrapper::current(), context);
    kept.reset();
    EXPECT_EQ(WindowsOpenGLContextWrapper::current(), context);
}

}  // namespace
}  // namespace kv
