// The stereo preprocessor on a surfaceless llvmpipe context. Frame creation's processor side (map,
// copy, YCbCr conversion, metadata) for two 320 x 240 cameras against a memcpy of the two read-back
// images plus cv::cvtColor(COLOR_RGBA2YUV_I420) of each, which is what a caller would otherwise do;
// and a whole enqueue plus frame creation against prepareFrame's strategy 2 of the same raw images
// (llvmpipe rasterises on the processor, so that ratio has no target). Calls alternate in one run.
#include "QV/DepthFromStereoPreprocessor.h"

#include <GL/glew.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "QV/PrepareFrame.h"
#include "../fisheye_bench_frames.h"
#include "passthrough/preprocessor/depth_from_stereo_preprocessor_that.h"
#include "render/gl_context_registry.h"
#include "render/gl_texture.h"

#include "../../support/side_by_side.h"

namespace {

constexpr int kWidth = 320, kHeight = 240;

// A context of our own, current on the benchmark's thread while it lives, with the raw pair uploaded.
struct GLBench {
    kv::WindowsOpenGLContextWrapper* context = kv::WindowsOpenGLContextWrapper::create(nullptr);
    kv::bench::FisheyePair pair{kWidth, kHeight};
    kv::GLTexture raw;
    std::unique_ptr<QV::DepthFromStereoPreprocessor> preprocessor;

    explicit GLBench(int level) {
        if (!context || !kv::WindowsOpenGLContextWrapper::makeCurrent(context)) return;
        raw.createRGBA8(2 * kWidth, kHeight, GL_LINEAR);
        raw.upload(pair.sideBySide.data);
        preprocessor = std::make_unique<QV::DepthFromStereoPreprocessor>(
            std::vector<VL::KBIntrinsics>(pair.fisheyes, pair.fisheyes + 2),
            std::vector<VL::Extrinsics>(pair.extrinsics, pair.extrinsics + 2), 0.8f, kWidth, kHeight, level,
            2);
    }
    ~GLBench() {
        preprocessor.reset();
        raw.release();
        kv::WindowsOpenGLContextWrapper::makeCurrent(nullptr);
        kv::WindowsOpenGLContextWrapper::destroy(context);
    }

    VL::MultiCameraColorFrame createFrame() {
        const float floats[2] = {0, 0};
        const double times[2] = {1, 1}, exposures[2] = {0.01, 0.01};
        VL::WhiteBalanceGains gains[2];
        VL::MultiCameraColorFrame frame;
        preprocessor->createRectifiedDownsampledMultiCameraColorFrameWithMetadata(
            frame, 2, floats, floats, gains, times, times, exposures, 0);
        return frame;
    }

    // The read-back images, as a caller mapping the buffers would find them.
    std::vector<cv::Mat> readBack() {
        std::vector<cv::Mat> images;
        const QV::DepthFromStereoPreprocessor::That& t = *preprocessor->that();
        for (std::uint32_t buffer : t.readbackBuffers) {
            cv::Mat image(t.downsampledHeight, t.downsampledWidth, CV_8UC4);
            glBindBuffer(GL_PIXEL_PACK_BUFFER, buffer);
            std::memcpy(image.data, glMapBuffer(GL_PIXEL_PACK_BUFFER, GL_READ_ONLY), image.total() * 4);
            glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
            images.push_back(image);
        }
        glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        return images;
    }
};

void BM_FrameCreationVsCopyAndCvtColor(benchmark::State& state) {
    GLBench gl(0);
    if (!gl.preprocessor) {
        state.SkipWithError("no OpenGL context");
        return;
    }
    gl.preprocessor->enqueueGLTextureForUndistortAndRectification(gl.raw.glName(), 0);
    glFinish();
    const std::vector<cv::Mat> images = gl.readBack();
    std::vector<cv::Mat> copies(2), converted(2);
    for (cv::Mat& copy : copies) copy.create(kHeight, kWidth, CV_8UC4);
    auto reference = [&] {
        for (int i = 0; i < 2; ++i) {
            std::memcpy(copies[i].data, images[i].data, images[i].total() * 4);
            cv::cvtColor(copies[i], converted[i], cv::COLOR_RGBA2YUV_I420);
        }
    };

    // OpenCV's I420 luma is limited range (16 to 235) where ours is full range: they agree within
    // the 20 grey levels that the two ranges differ by at most.
    reference();
    const VL::MultiCameraColorFrame frame = gl.createFrame();
    for (int i = 0; i < 2; ++i) {
        const cv::Mat ours(kHeight, kWidth, CV_8UC1,
                           const_cast<std::uint8_t*>(frame.getColorFrame(i).yData()));
        if (cv::norm(ours, converted[i](cv::Rect(0, 0, kWidth, kHeight)), cv::NORM_INF) > 20) {
            state.SkipWithError("frame creation and OpenCV's conversion disagree");
            return;
        }
    }
    kv::bench::runSideBySide(
        state, [&] { benchmark::DoNotOptimize(gl.createFrame()); }, reference);
}
BENCHMARK(BM_FrameCreationVsCopyAndCvtColor)->UseRealTime();

void BM_EnqueueAndCreateVsPrepareFrame(benchmark::State& state) {
    GLBench gl(2);
    if (!gl.preprocessor) {
        state.SkipWithError("no OpenGL context");
        return;
    }
    const VL::MultiCameraColorFrame base = gl.pair.frame();
    auto ours = [&] {
        gl.preprocessor->enqueueGLTextureForUndistortAndRectification(gl.raw.glName(), 0);
        benchmark::DoNotOptimize(gl.createFrame());
    };
    auto reference = [&] {
        VL::MultiCameraColorFrame frame = kv::bench::deepCopy(base);
        QV::prepareFrame(&frame, QV::HalveConvertHalve, 0.8, nullptr, false, true);
        benchmark::DoNotOptimize(frame);
    };

    // Both give quarter-size rectified pairs of the same scene.
    ours();
    const VL::MultiCameraColorFrame gpu = gl.createFrame();
    VL::MultiCameraColorFrame cpu = kv::bench::deepCopy(base);
    QV::prepareFrame(&cpu, QV::HalveConvertHalve, 0.8, nullptr, false, true);
    if (gpu.width(0) != cpu.width(0) || gpu.height(1) != cpu.height(1)) {
        state.SkipWithError("the two ways give different sizes");
        return;
    }
    // The GPU samples and halves in 8-bit texture arithmetic, the processor path with its own
    // rounding: away from a 4-pixel border the lumas agree within 6 grey levels.
    for (int i = 0; i < 2; ++i) {
        const int w = gpu.width(i), h = gpu.height(i);
        const VL::ColorFrame x = gpu.getColorFrame(i), y = cpu.getColorFrame(i);
        const cv::Mat a(h, w, CV_8UC1, const_cast<std::uint8_t*>(x.yData()), x.ySize() / h);
        const cv::Mat b(h, w, CV_8UC1, const_cast<std::uint8_t*>(y.yData()), y.ySize() / h);
        const cv::Rect inner(4, 4, w - 8, h - 8);
        if (cv::norm(a(inner), b(inner), cv::NORM_INF) > 6) {
            state.SkipWithError("the two ways give different pictures");
            return;
        }
    }
    kv::bench::runSideBySide(state, ours, reference);
}
BENCHMARK(BM_EnqueueAndCreateVsPrepareFrame)->UseRealTime();

}  // namespace
