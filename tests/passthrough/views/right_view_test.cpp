/*
 * These tests check how left depth becomes depth and confidence for the right view. The free shift
 * warp is fed single pixels whose landing columns can be worked out by hand. The fixture's
 * pipeline state warps whole synthetic planes, first on the processor and then on the GPU, and the
 * two results are compared. Both strategies write into the same two state images, and the request
 * count has to be set before a warp because the processor warp turns it into confidence.
 */
#include "passthrough/views/right_view.h"

#include <cmath>

#include <gtest/gtest.h>

#include "passthrough/pipeline/depth_pipeline_state.h"
#include "platform/gl_context.h"
#include "render/gl_context_registry.h"

namespace norvik {
namespace {

using O = DepthFromStereoOptions;

DepthImage filled(int w, int h, float value) {
    DepthImage image;
    image.allocate(w, h);
    for (int r = 0; r < h; ++r) std::fill(image.row(r), image.row(r) + w, value);
    return image;
}

TEST(RightViewTest, ShiftWarpMovesEachPixelByItsDisparityAndKeepsTheNearerOfAPair) {
    DepthImage left = filled(80, 3, 0.0f), confidence = filled(80, 3, 0.0f), right, rightConfidence;
    // Column 50 minus a disparity of 10 is column 40, where depth and confidence are both expected
    // below.
    left.row(1)[50] = 1200.0f;  // d = 200 * 60 / 1200 = 10
    confidence.row(1)[50] = 0.7f;
    left.row(1)[5] = 1200.0f;  // would land at -5
    // An occluding pair: 1,200 mm at column 30 and 600 mm at column 40 both reach column 20.
    left.row(2)[30] = 1200.0f;
    // At 600 mm the disparity is 200 * 60 / 600 = 20, so 40 - 20 = 20, while the far point gives
    // 30 - 10 = 20.
    left.row(2)[40] = 600.0f;
    confidence.row(2)[40] = 0.9f;
    left.row(0)[60] = kv::unknownFloat();
    // 12,000 / Z is 7 in single precision, just below 7 in double.
    const float nearSeven = 12000.0f / 7.0f;
    // It must land at 70 - 7 = 63; a disparity cut down to 6 would put it at column 64.
    left.row(0)[70] = nearSeven;
    shiftWarpDepthToRight(left, confidence, right, rightConfidence, 200.0f, 60.0f);
    ASSERT_EQ(right.width, 80);
    EXPECT_EQ(right.row(1)[40], 1200.0f);
    EXPECT_FLOAT_EQ(rightConfidence.row(1)[40], 0.7f);
    EXPECT_EQ(right.row(2)[20], 600.0f);
    EXPECT_FLOAT_EQ(rightConfidence.row(2)[20], 0.9f);
    EXPECT_EQ(right.row(0)[63], nearSeven);
    // The three hits are (40, 1), (20, 2) and (63, 0). The point left of the image and the unknown
    // depth must leave no trace, and comparing with != also catches negative or NaN output.
    int reached = 0;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 80; ++c) reached += right.row(r)[c] != 0.0f;
    EXPECT_EQ(reached, 3);
}

// Pipeline state without a running pipeline, plus a left camera image with an 80 px focal length
// and a centred principal point. Tests set the request count and the left depth themselves.
struct RightView {
    DepthPipelineState state;
    kv::GrayCameraImage leftImage;
    explicit RightView(O options, int w = 96, int h = 72) : state(nullptr, options) {
        leftImage.allocate(w, h);
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) leftImage.row(r)[c] = static_cast<uint8_t>((r * 7 + c * 3) & 0xff);
        leftImage.info.intrinsics = VL::Intrinsics(w, h, 80.0f, 80.0f, w / 2.0f, h / 2.0f, 0, 0, 0, 0, 0);
        leftImage.info.cameraModelCode = 0;
        state.rightFromLeft.setIdentity();
        // The same 64 mm baseline is held twice, in metres here and in millimetres below; the two
        // must change together.
        state.rightFromLeft.translation()[0] = -0.064f;
        state.baselineMm = 64.0f;
    }
    // A plane slanted about the vertical axis: Z = z0 + slope * X, seen from the left camera.
    DepthImage slantedPlane(float z0, float slope) const {
        const VL::Intrinsics& K = leftImage.info.intrinsics;
        DepthImage depth = filled(K.width, K.height, 0.0f);
        for (int r = 0; r < K.height; ++r)
            for (int c = 0; c < K.width; ++c) {
                // With X = a * Z the plane equation becomes Z = z0 / (1 - slope * a), and the
                // factor 1000 turns metres into millimetres. For slope 0.3 and 96 columns, a stays
                // within about 0.594 of zero, so the divisor runs from 0.82 to 1.18 and never
                // reaches zero.
                const float a = (c + 0.5f - K.cx) / K.fx;
                depth.row(r)[c] = 1000.0f * z0 / (1.0f - slope * a);
            }
        return depth;
    }
    void warp(int strategy, const DepthImage& left) {
        state.warpLeftDepthToRight(strategy, leftImage, left, state.rightSparseDepth, state.rightConfidence);
    }
};

TEST(RightViewTest, ProcessorWarpWritesTheRequestCountFromTheFirstRequestAndThinsHoles) {
    RightView view(O{});
    DepthImage left = view.slantedPlane(1.0f, 0.0f);
    // A hole in the left depth leaves a hole in the right one, grown by a pixel.
    for (int r = 30; r < 34; ++r)
        for (int c = 40; c < 44; ++c) left.row(r)[c] = 0.0f;
    // Counts pass through as confidence until they saturate: 1 and 2 stay as they are, 250 becomes
    // 200.
    for (int count : {1, 2, 250}) {
        view.state.requestCount = count;
        view.warp(O::WarpOnProcessor, left);
        const float expected = std::min(count, 200);
        // 80 * 0.064 / 1 = 5.12 px to the left.
        EXPECT_FLOAT_EQ(view.state.rightSparseDepth.row(20)[30], 1000.0f);
        EXPECT_EQ(view.state.rightConfidence.row(20)[30], expected) << count;
        // The hole covers source columns 40 to 43, which land on 35 to 38. Column 36 is therefore
        // inside it, 34 is the rim that thinning removes, and 33 is the first column that keeps
        // its depth.
        EXPECT_EQ(view.state.rightSparseDepth.row(32)[36], 0.0f);
        EXPECT_EQ(view.state.rightSparseDepth.row(32)[34], 0.0f) << "the hole's rim is thinned";
        EXPECT_EQ(view.state.rightConfidence.row(32)[34], 0.0f);
        EXPECT_FLOAT_EQ(view.state.rightSparseDepth.row(32)[33], 1000.0f);
    }
}

TEST(RightViewTest, ParallelModeWarpsTheSparseLeftDepth) {
    O options;
    options.densifySidesInParallel = 1;
    RightView view(options);
    view.state.leftSparseDepth = view.slantedPlane(1.0f, 0.0f);
    view.state.requestCount = 3;
    // The dense depth is all zeros, so any depth in the right view can only have come from the
    // sparse left image.
    DepthImage dense = filled(96, 72, 0.0f);
    DepthRunInput input;
    input.leftImage = &view.leftImage;
    DepthRunOutput output;
    output.leftDepth = &dense;
    view.state.computeRightView(input, output);
    EXPECT_FLOAT_EQ(view.state.rightSparseDepth.row(20)[30], 1000.0f);
    EXPECT_EQ(view.state.rightConfidence.row(20)[30], 3.0f);
}

TEST(RightViewTest, GpuWarpAgreesWithTheProcessorWarpOnASlantedPlane) {
    ASSERT_NE(kv::platform::defaultGLDisplay(), nullptr) << "no off-screen EGL display";
    // The GPU warp needs a current context; this one is created by the test so that it can check
    // afterwards that the same context is bound again.
    kv::WindowsOpenGLContextWrapper* own = kv::WindowsOpenGLContextWrapper::create(nullptr);
    ASSERT_NE(own, nullptr);
    ASSERT_TRUE(kv::WindowsOpenGLContextWrapper::makeCurrent(own));
    {
        RightView view(O{});
        const DepthImage left = view.slantedPlane(1.2f, 0.3f);
        view.state.requestCount = 5;
        view.warp(O::WarpOnProcessor, left);
        // This has to be a copy: the GPU warp overwrites the same state image, and a reference
        // would compare the GPU result with itself.
        const DepthImage cpu = view.state.rightSparseDepth;
        view.warp(O::WarpOnGpu, left);
        EXPECT_EQ(kv::WindowsOpenGLContextWrapper::current(), own) << "the caller's context is bound again";
        const DepthImage& gpu = view.state.rightSparseDepth;
        int compared = 0;
        // The margin of 4 keeps image edges out of the comparison and keeps c - 1 and c + 1 inside
        // the row.
        for (int r = 4; r < 68; ++r)
            for (int c = 4; c < 92; ++c) {
                const float a = cpu.row(r)[c];
                if (!(a > 0.0f)) continue;
                // Within one pixel: the GPU depth at this pixel or a horizontal neighbour.
                float best = INFINITY;
                for (int dc = -1; dc <= 1; ++dc) {
                    const float b = gpu.row(r)[c + dc];
                    if (b > 0.0f) best = std::min(best, std::fabs(b - a));
                }
                // If none of the three GPU pixels holds depth, best is still infinite and the
                // check fails.
                ASSERT_LE(best, 0.01f * a) << c << "," << r;
                ++compared;
                // With a request count of 5 the GPU warp leaves 10 here, where the processor warp
                // would write 5.
                EXPECT_EQ(view.state.rightConfidence.row(r)[c], 10.0f);
            }
        // The loop visits 64 * 88 = 5632 pixels and skips those without processor depth, so this
        // guards against passing on an almost empty image.
        EXPECT_GT(compared, 3000);
        // A new view size is followed by the render target.
        RightView small(O{}, 48, 36);
        const DepthImage smallLeft = small.slantedPlane(1.2f, 0.0f);
        small.warp(O::WarpOnGpu, smallLeft);
        EXPECT_NEAR(small.state.rightSparseDepth.row(18)[20], 1200.0f, 12.0f);
        // The GL objects are released while their context is still current, before it is unbound
        // and destroyed below.
        view.state.gpuWarp.release();
    }
    kv::WindowsOpenGLContextWrapper::makeCurrent(nullptr);
    kv::WindowsOpenGLContextWrapper::destroy(own);
}

}  // namespace
}  // namespace norvik
