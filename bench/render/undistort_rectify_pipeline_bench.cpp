// Warping a 640 x 480 fisheye plane into a 640 x 480 R8 output through a 40 x 30-cell warp mesh,
// with the source upload and a read-back: the pipeline against the same work written directly in
// GL (one vertex array, one glDrawElements), and beside them cv::remap of the same map
// (INTER_LINEAR, constant border; `ratio_other`); timed alternately in one run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "gl_bench_support.h"
#include "render/undistort_rectify_pipeline.h"
#include "sensor/image/rectification_mesh.h"

namespace {

// A cell covers 16 x 16 output pixels (640 / 40 and 480 / 30), so the grid points fall on whole
// pixels.
constexpr int kWidth = 640, kHeight = 480, kCellsX = 40, kCellsY = 30;

void BM_DrawWarpMeshVsDirectGL(benchmark::State& state) {
    kv::bench::benchContext();
    const cv::Matx33d K(300, 0, 319.5, 0, 300, 239.5, 0, 0, 1);
    const cv::Vec4d D(0.05, -0.02, 0.01, -0.003);
    // The output's focal length is 250 against the fisheye's 300, so near the optical axis one
    // output pixel steps 300 / 250 = 1.2 source pixels.
    const cv::Matx33d P(250, 0, 319.5, 0, 250, 239.5, 0, 0, 1);
    cv::Mat mapX, mapY;
    cv::fisheye::initUndistortRectifyMap(K, D, cv::Matx33d::eye(), P, cv::Size(kWidth, kHeight), CV_32FC1,
                                         mapX, mapY);
    // Grid points on the output's pixel grid (corners at the edges), sampling the map there.
    auto camera = std::make_shared<kv::RectificationMesh>();
    camera->rectifiedIntrinsics.width = kWidth;
    camera->rectifiedIntrinsics.height = kHeight;
    // Both bounds are inclusive: 41 x 31 = 1271 points enclose the 1200 cells.
    for (int a = 0; a <= kCellsY; ++a)
        for (int j = 0; j <= kCellsX; ++j) {
            // Clip coordinates: j = 0, 20, 40 give -1, 0, 1. Row a = 0 lands at the bottom, which
            // glReadPixels returns first, so the read-back has image row 0 on top without a flip.
            camera->vertices.push_back({2.0f * j / kCellsX - 1.0f, 2.0f * a / kCellsY - 1.0f});
            // The last column and row would ask for pixel 640 or 480, one past the map, and take
            // 639 or 479 instead.
            const int x = std::min(kWidth - 1, j * kWidth / kCellsX),
                      y = std::min(kHeight - 1, a * kHeight / kCellsY);
            // The map counts from pixel centres, texture coordinates from the texture's edge,
            // hence the half pixel: a map value of 319.5 becomes 320 / 640 = 0.5.
            camera->textureCoordinates.push_back(
                {(mapX.at<float>(y, x) + 0.5f) / kWidth, (mapY.at<float>(y, x) + 0.5f) / kHeight});
            if (j < kCellsX && a < kCellsY) {
                // The first cell has f = 0 and g = 41, giving triangles (0, 42, 41) and (0, 1,
                // 42), both counter-clockwise. The largest index is 1270, well within 16 bits.
                const int f = j + a * (kCellsX + 1), g = f + kCellsX + 1;
                for (int index : {f, g + 1, g, f, f + 1, g + 1})
                    camera->triangles.push_back(static_cast<std::uint16_t>(index));
            }
        }
    cv::Mat source(kHeight, kWidth, CV_8UC1);
    // Blurring the noise makes neighbouring pixels similar, so small differences in sampling
    // position cost few grey levels in the comparison with cv::remap.
    cv::randu(source, 0, 256);
    cv::GaussianBlur(source, source, cv::Size(7, 7), 2.0);

    kv::UndistortRectifyPipeline* pipeline = kv::UndistortRectifyPipeline::create({camera}, {2, true, false});
    kv::GLTexture sourceTexture;
    sourceTexture.createR8(kWidth, kHeight, GL_LINEAR);
    kv::RenderTarget& target = *pipeline->renderTargets.begin()->second->full;
    cv::Mat ours(kHeight, kWidth, CV_8UC1), direct(kHeight, kWidth, CV_8UC1), remapped;
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    const auto pipelineWarp = [&] {
        sourceTexture.upload(source.data);
        target.beginDrawing(false);
        kv::UndistortRectifyPipeline::drawWarpMesh(pipeline, sourceTexture.glName(), 0);
        // The read-back must come before endDrawing, while the target is still bound. It also
        // waits for the draw to finish, which brings the GPU's work into the timing.
        glReadPixels(0, 0, kWidth, kHeight, GL_RED, GL_UNSIGNED_BYTE, ours.data);
        target.endDrawing();
    };

    // The same in plain GL.
    GLuint texture = 0, framebuffer = 0, colour = 0, vertexArray = 0, vbo = 0, ibo = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    // The default minifying filter needs mipmaps; with level 0 alone the texture would be
    // incomplete and could not be sampled.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, kWidth, kHeight, 0, GL_RED, GL_UNSIGNED_BYTE, nullptr);
    glGenTextures(1, &colour);
    glBindTexture(GL_TEXTURE_2D, colour);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, kWidth, kHeight, 0, GL_RED, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colour, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // All positions first, then all texture coordinates: the second block starts at byte 1271 * 8
    // = 10,168, the offset given to attribute 3 below.
    std::vector<float> vertexData;
    for (const auto& p : camera->vertices) vertexData.insert(vertexData.end(), {p.x, p.y});
    for (const auto& t : camera->textureCoordinates) vertexData.insert(vertexData.end(), {t.x, t.y});
    glGenVertexArrays(1, &vertexArray);
    glBindVertexArray(vertexArray);
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(vertexData.size() * 4), vertexData.data(),
                 GL_STATIC_DRAW);
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(3);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 8, nullptr);
    glVertexAttribPointer(3, 2, GL_FLOAT, GL_FALSE, 8,
                          reinterpret_cast<const void*>(camera->vertices.size() * 8));
    glGenBuffers(1, &ibo);
    // The vertex array records this binding, so it is made while the vertex array is bound and
    // needs no rebinding at draw time.
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ibo);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(camera->triangles.size() * 2),
                 camera->triangles.data(), GL_STATIC_DRAW);
    glBindVertexArray(0);
    // Both routes draw with the same program, which stays the pipeline's and is not deleted here.
    // directWarp sets no uniforms and uses the values the program holds.
    const GLuint program = pipeline->warpShader->program;
    const auto directWarp = [&] {
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kWidth, kHeight, GL_RED, GL_UNSIGNED_BYTE, source.data);
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        glViewport(0, 0, kWidth, kHeight);
        glUseProgram(program);
        glBindVertexArray(vertexArray);
        glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(camera->triangles.size()), GL_UNSIGNED_SHORT,
                       nullptr);
        glBindVertexArray(0);
        glReadPixels(0, 0, kWidth, kHeight, GL_RED, GL_UNSIGNED_BYTE, direct.data);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glBindTexture(GL_TEXTURE_2D, 0);
        // Back to GL's default, so that the tight row setting does not leak into the next route's
        // uploads.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    };
    // cv::remap at every output pixel of the same map.
    const auto opencvRemap = [&] { cv::remap(source, remapped, mapX, mapY, cv::INTER_LINEAR); };

    // These untimed runs fill the three images compared below and let remapped get its memory
    // before the timing.
    pipelineWarp();
    directWarp();
    opencvRemap();
    // The mesh interpolates the map linearly inside each cell where cv::remap reads it at every
    // pixel: away from the border their images differ by under 3 grey levels on average.
    const cv::Rect inner(16, 16, kWidth - 32, kHeight - 32);
    // The largest single difference must be zero, as both routes draw the same mesh with the same
    // shader. The L1 norm below is a sum over 608 x 448 pixels, so the limit scales with the area.
    if (cv::norm(ours, direct, cv::NORM_INF) != 0) {
        state.SkipWithError("pipeline and direct GL differ");
    } else if (cv::norm(ours(inner), remapped(inner), cv::NORM_L1) > 3.0 * inner.area()) {
        state.SkipWithError("the warp and cv::remap differ");
    } else {
        // Timing runs only when both checks pass; a failure still reaches the clean-up below.
        kv::bench::runSideBySide(state, pipelineWarp, directWarp, opencvRemap);
    }

    glDeleteBuffers(1, &vbo);
    glDeleteBuffers(1, &ibo);
    glDeleteVertexArrays(1, &vertexArray);
    glDeleteFramebuffers(1, &framebuffer);
    glDeleteTextures(1, &colour);
    glDeleteTextures(1, &texture);
    sourceTexture.release();
    // Last, since target refers to a render target the pipeline holds and program belongs to its
    // shader.
    kv::UndistortRectifyPipeline::destroy(pipeline);
}
BENCHMARK(BM_DrawWarpMeshVsDirectGL)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
