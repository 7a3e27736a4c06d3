// An answer from the background result against the default full run it replaces, at 240 x 240,
// timed alternately in one run: once for a pose a few centimetres and degrees away, once from an
// empty result (the iterative fill runs all 20 sweeps).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

#include <opencv2/core.hpp>

#include "passthrough/views/background_depth_runner.h"
#include "passthrough/pipeline/depth_from_stereo.h"

#include "../../support/side_by_side.h"

namespace {

// A synthetic stereo pair of random dots feeds one pipeline, whose background runner and full run
// are then timed against each other. Both benchmarks go through the same routine and differ in one
// flag, which decides whether a frame is posted to the runner beforehand. The geometry is given
// twice, in the settings for the runner and in the pipeline's state for the full run, and the two
// must agree. The full run has to give depth once before the timing; the answer is checked after
// it.
constexpr int kGrid = 240;

// Copies row by row, so the image's stride may differ from the matrix width. The camera is fixed
// for a kGrid square, so mat must have that size.
kv::GrayCameraImage grey(const cv::Mat& mat) {
    kv::GrayCameraImage image;
    image.allocate(mat.cols, mat.rows);
    for (int r = 0; r < mat.rows; ++r) std::memcpy(image.row(r), mat.ptr(r), mat.cols);
    image.info.intrinsics = VL::Intrinsics(kGrid, kGrid, 180.f, 180.f, 120.f, 120.f, 0, 0, 0, 0, 0);
    return image;
}

void runAnswerVsFullRun(benchmark::State& state, bool emptyResult) {
    norvik::DepthFromStereoOptions options;
    options.backgroundProcessing = true;
    norvik::DepthFromStereo pipeline(options);
    norvik::DepthPipelineState& s = *pipeline.state;
    cv::Mat dots(kGrid, kGrid, CV_8UC1);
    cv::RNG(4).fill(dots, cv::RNG::UNIFORM, 0, 256);
    cv::Mat shifted = cv::Mat::zeros(dots.size(), CV_8UC1);
    // The right image is the left one moved 12 columns to the left, so the disparity is 12 pixels
    // and the depth 180 * 64 / 12 = 960 mm. Its last 12 columns stay zero.
    dots(cv::Rect(12, 0, kGrid - 12, kGrid)).copyTo(shifted(cv::Rect(0, 0, kGrid - 12, kGrid)));
    kv::GrayCameraImage left = grey(dots), right = grey(shifted);
    VL::Intrinsics camera = left.info.intrinsics;
    norvik::BackgroundRunSettings settings;
    settings.rightFromLeft.setIdentity();
    // In metres, while baselineMm holds the same distance in millimetres.
    settings.rightFromLeft.translation()[0] = -0.064f;
    settings.baselineMm = 64.0f;
    settings.requestCount = 1;
    s.rightFromLeft = settings.rightFromLeft;
    s.baselineMm = settings.baselineMm;
    kv::Affine3x4 resultPose, requestPose;
    resultPose.setIdentity();
    // 3 cm and 3 degrees away.
    const double a = 3.0 * M_PI / 180.0;
    requestPose.setIdentity();
    // The entries run column by column, so these four turn about the y axis: cos 0.9986, sin
    // 0.0523.
    requestPose.rotation()[0] = static_cast<float>(std::cos(a));
    requestPose.rotation()[2] = static_cast<float>(-std::sin(a));
    requestPose.rotation()[6] = static_cast<float>(std::sin(a));
    requestPose.rotation()[8] = static_cast<float>(std::cos(a));
    requestPose.translation()[0] = 0.03f;
    norvik::DepthRunInput input;
    input.leftImage = &left;
    input.rightImage = &right;
    input.pose = &resultPose;
    input.timestamp = 1.0;
    input.leftCamera = &camera;
    input.rightCamera = &camera;
    if (!emptyResult) pipeline.backgroundRunner->postUnlessBusy(input, settings);
    norvik::DepthRunInput request = input;
    request.pose = &requestPose;
    norvik::DepthImage answer, fullLeft, fullRight;
    norvik::DepthRunOutput answerOutput, fullOutput;
    answerOutput.leftDepth = &answer;
    fullOutput.leftDepth = &fullLeft;
    fullOutput.rightDepth = &fullRight;
    if (s.run(input, fullOutput, nullptr) != norvik::DepthProduced) {
        state.SkipWithError("the full run gave no depth");
        return;
    }
    double t = 2.0;
    kv::bench::runSideBySide(
        state, [&] { pipeline.backgroundRunner->depthForPose(request, answerOutput); },
        [&] {
            // t advances before use, so the timed runs carry 3, 4, 5 and so on, while the copied
            // request stays at 1.
            input.timestamp = (t += 1.0);
            s.run(input, fullOutput, nullptr);
        });
    if (answer.width != kGrid) state.SkipWithError("no answer");
}

void BM_BackgroundAnswerVsFullRun(benchmark::State& state) {
    runAnswerVsFullRun(state, false);
}
void BM_BackgroundAnswerFromEmptyResultVsFullRun(benchmark::State& state) {
    runAnswerVsFullRun(state, true);
}
BENCHMARK(BM_BackgroundAnswerVsFullRun)->UseRealTime();
BENCHMARK(BM_BackgroundAnswerFromEmptyResultVsFullRun)->UseRealTime();

}  // namespace
