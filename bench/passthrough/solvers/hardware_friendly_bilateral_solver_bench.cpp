// The densifiers against the OpenCV calls a user would otherwise make, on rendered stereo with
// exact ground truth: the grid solver against ximgproc's fast bilateral solver on the pipeline's
// own sparse depth, the planar solver against its nine smoothings in a row, the default pipeline
// against SGBM + right matcher + WLS, the close-range cleaning against plain WLS cleaning, and the
// two sides densified in parallel against one after the other. The fast bilateral solver runs with
// spatial sigma 12, luma and chroma sigmas 12, lambda 2, 100 iterations and tolerance 1e-5 in the
// quality scores, and at the grid solver's sigmas (11 spatial, 9 luma and chroma) where the two are
// timed; SGBM (the full 8-path mode in the quality scores, the 3-way mode where timed)
// with 112 disparities, block 5, P1 200, P2 800, disp12MaxDiff 1, preFilterCap 63, uniqueness 10,
// speckle window 100 and range 2, its right matcher and WLS filter at their defaults. Times are taken side by
// side in one run; the quality counters (bad-pixel rate in percent, mean absolute error in pixels, density in
// percent) are computed once outside the timed loop.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/ximgproc.hpp>

#include "passthrough/pipeline/depth_from_stereo.h"
#include "passthrough/pipeline/depth_pipeline_state.h"
#include "passthrough/solvers/planar_bilateral_solver.h"

#include "../../../tests/passthrough/rendered_stereo.h"
#include "../../support/side_by_side.h"
#include "../../support/available_processors.h"
#include "../sgbm_wls_peer.h"

namespace {

using O = norvik::DepthFromStereoOptions;

constexpr float kFocal320 = 200.0f;  // at 320 pixels wide; scaled with the width
constexpr float kBaselineMm = 64.0f;

float focalFor(int width) {
    return kFocal320 * width / 320.0f;
}

norvik::GrayCameraImage grayImage(const cv::Mat& mat) {
    norvik::GrayCameraImage image;
    image.allocate(mat.cols, mat.rows);
    for (int r = 0; r < mat.rows; ++r) std::memcpy(image.row(r), mat.ptr(r), mat.cols);
    const float f = focalFor(mat.cols);
    image.info.intrinsics =
        VL::Intrinsics(mat.cols, mat.rows, f, f, mat.cols / 2.0f, mat.rows / 2.0f, 0, 0, 0, 0, 0);
    return image;
}

cv::Mat matOf(const norvik::DepthImage& image) {
    return cv::Mat(image.height, image.width, CV_32FC1, const_cast<uint8_t*>(image.pixels.data),
                   static_cast<size_t>(image.stride));
}

cv::Mat matOf(const norvik::GrayCameraImage& image) {
    return cv::Mat(image.height, image.width, CV_8UC1, const_cast<uint8_t*>(image.pixels.data),
                   static_cast<size_t>(image.stride));
}

// One pipeline configuration run on one rendered pair.
struct PipelineRun {
    PipelineRun(const O& options, const norvik::testing::RenderedStereoPair& pair)
        : pipeline(options), left(grayImage(pair.left)), right(grayImage(pair.right)) {
        pipeline.state->baselineMm = kBaselineMm;
        pose.setIdentity();
        input.leftImage = &left;
        input.rightImage = &right;
        input.pose = &pose;
        output.leftDepth = &leftDepth;
        output.rightDepth = &rightDepth;
    }
    int32_t operator()() {
        input.timestamp += 1.0;
        return pipeline.state->run(input, output, nullptr);
    }
    norvik::DepthFromStereo pipeline;
    norvik::GrayCameraImage left, right;
    kv::Affine3x4 pose;
    norvik::DepthRunInput input;
    norvik::DepthImage leftDepth, rightDepth;
    norvik::DepthRunOutput output;
};

norvik::GrayCameraImage blurredGuide(const norvik::GrayCameraImage& guide) {
    norvik::GrayCameraImage blurred = guide;
    cv::Mat target = matOf(blurred);
    cv::GaussianBlur(matOf(guide), target, cv::Size(5, 5), 8, 8);
    return blurred;
}

// The rectangle every method covers: right of the search range, half a block in from the borders.
cv::Rect scoredRegion(int width, int height) {
    const int half = 15 / 2;
    return cv::Rect(112 + half, half, width - 112 - 2 * half, height - 2 * half);
}

struct Quality {
    double badPercent = 0, meanError = 0, densityPercent = 0, opencvBadPercent = 0;
    int64_t known = 0, bad = 0, withDepth = 0, inRegion = 0;
    double errorSum = 0, opencvBadSum = 0;
    int scenes = 0;
    // Disparity in pixels, 0 or NaN where a method gave nothing.
    void add(const cv::Mat& disparity, const cv::Mat& truth) {
        const cv::Rect roi = scoredRegion(truth.cols, truth.rows);
        cv::Mat gt16(truth.size(), CV_16SC1, cv::Scalar(16320)), d16(truth.size(), CV_16SC1, cv::Scalar(-16));
        for (int y = roi.y; y < roi.y + roi.height; ++y)
            for (int x = roi.x; x < roi.x + roi.width; ++x) {
                const float t = truth.at<float>(y, x), d = disparity.at<float>(y, x);
                const bool has = d > 0.0f;
                ++inRegion;
                withDepth += has;
                if (has)
                    d16.at<int16_t>(y, x) = static_cast<int16_t>(std::lround(std::min(d, 2000.0f) * 16.0f));
                if (!(t > 0.0f)) continue;
                gt16.at<int16_t>(y, x) = static_cast<int16_t>(std::lround(t * 16.0f));
                ++known;
                if (has) errorSum += std::abs(d - t);
                bad += !has || std::abs(d - t) > 1.0f;
            }
        opencvBadSum += cv::ximgproc::computeBadPixelPercent(gt16, d16, roi, 16);
        ++scenes;
        badPercent = 100.0 * bad / std::max<int64_t>(known, 1);
        meanError = errorSum / std::max<int64_t>(withDepth, 1);
        densityPercent = 100.0 * withDepth / std::max<int64_t>(inRegion, 1);
        opencvBadPercent = opencvBadSum / scenes;
    }
    void report(benchmark::State& state, const std::string& prefix) const {
        state.counters[prefix + "_bad%"] = badPercent;
        state.counters[prefix + "_cvbad%"] = opencvBadPercent;
        state.counters[prefix + "_mae"] = meanError;
        state.counters[prefix + "_dense%"] = densityPercent;
    }
};

cv::Mat disparityOf(const norvik::DepthImage& depth, float focal) {
    cv::Mat d(depth.height, depth.width, CV_32FC1);
    for (int y = 0; y < depth.height; ++y)
        for (int x = 0; x < depth.width; ++x) {
            const float z = depth.row(y)[x];
            d.at<float>(y, x) = z > 0.0f ? focal * kBaselineMm / z : 0.0f;
        }
    return d;
}

// The peer densifiers and matchers, as a user would call them. The full 8-path mode matches the
// pipeline's own semi-global matcher in the quality scores; the timings take the 3-way mode,
// OpenCV's fastest at the same quality.
using kv::bench::SgbmWlsPeer;

O peerSgbmOptions() {
    O o;
    o.initialDepthAlgo = O::InitialDepthSgbm;
    o.sparseDepthCleaningAlgo = O::CleaningWls;
    o.sgbmMinDisparity = 0;
    o.sgbmNumDisparities = 112;
    o.sgbmBlockSize = 5;
    o.sgbmP1 = 200;
    o.sgbmP2 = 800;
    o.sgbmDisp12MaxDiff = 1;
    o.sgbmPreFilterCap = 63;
    o.sgbmUniquenessRatio = 10;
    o.sgbmSpeckleWindowSize = 100;
    o.sgbmSpeckleRange = 2;
    return o;
}

// Quality of every method over the standard scenes at both sizes (no timing).
void BM_DensifierQuality(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0)), height = width * 3 / 4;
    const float focal = focalFor(width);
    Quality defaults, solver, fbs, wlsPipeline, sgbmWls;
    for (const norvik::testing::NamedScene& scene : norvik::testing::standardScenes(width, height)) {
        const norvik::testing::RenderedStereoPair pair =
            norvik::testing::renderStereoPair(width, height, scene.planes);
        PipelineRun byDefault(O(), pair);
        byDefault();
        defaults.add(disparityOf(byDefault.leftDepth, focal), pair.disparity);

        // The solver and the fast bilateral solver on the same sparse depth, confidence and guide.
        norvik::DepthFromStereoOptions sparseOnly;
        sparseOnly.postprocessingFilter = O::FilterNone;
        PipelineRun sparse(sparseOnly, pair);
        sparse();
        const norvik::DepthPipelineState& s = *sparse.pipeline.state;
        const norvik::GrayCameraImage guide = blurredGuide(sparse.left);
        norvik::HardwareFriendlyBilateralSolver grid{norvik::HardwareFriendlyBilateralSolverOptions()};
        norvik::DepthImage solved;
        grid.solve(s.leftSparseDepth, s.leftConfidence, guide, solved);
        solver.add(disparityOf(solved, focal), pair.disparity);
        cv::Mat peer;
        cv::ximgproc::fastBilateralSolverFilter(matOf(guide), matOf(s.leftSparseDepth),
                                                matOf(s.leftConfidence), peer, 12, 12, 12, 2.0, 100, 1e-5);
        norvik::DepthImage peerDepth;
        peerDepth.allocate(width, height);
        peer.copyTo(matOf(peerDepth));
        fbs.add(disparityOf(peerDepth, focal), pair.disparity);

        PipelineRun withWls(peerSgbmOptions(), pair);
        withWls();
        wlsPipeline.add(disparityOf(withWls.leftDepth, focal), pair.disparity);

        SgbmWlsPeer peerWls(cv::StereoSGBM::MODE_SGBM);
        peerWls(pair.left, pair.right);
        sgbmWls.add(peerWls.disparity(), pair.disparity);
    }
    for (auto _ : state) benchmark::DoNotOptimize(defaults.bad);
    defaults.report(state, "default");
    solver.report(state, "solver");
    fbs.report(state, "fbs");
    wlsPipeline.report(state, "sgbm4");
    sgbmWls.report(state, "sgbmwls");
    state.counters["solver/fbs_bad"] = solver.badPercent / fbs.badPercent;
    state.counters["solver/fbs_mae"] = solver.meanError / fbs.meanError;
    state.counters["sgbm4/peer_bad"] = wlsPipeline.badPercent / sgbmWls.badPercent;
    state.counters["sgbm4/peer_mae"] = wlsPipeline.meanError / sgbmWls.meanError;
    state.counters["default/peer_bad"] = defaults.badPercent / sgbmWls.badPercent;
}
BENCHMARK(BM_DensifierQuality)->Arg(320)->Arg(640)->Iterations(1)->Unit(benchmark::kMillisecond);

norvik::testing::RenderedStereoPair slantedPair(int width, int height) {
    return norvik::testing::renderStereoPair(width, height,
                                             norvik::testing::standardScenes(width, height)[1].planes);
}

// The fast bilateral solver at the grid solver's own resolution (sigmas 11 spatial, 9 luma and
// chroma), so that both solve a grid of the same cells.
void fastBilateralSolver(const norvik::GrayCameraImage& guide, const norvik::DepthImage& sparse,
                         const norvik::ConfidenceImage& confidence, cv::Mat& out) {
    const norvik::HardwareFriendlyBilateralSolverOptions ours;
    cv::ximgproc::fastBilateralSolverFilter(matOf(guide), matOf(sparse), matOf(confidence), out,
                                            ours.sigmaSpatial, ours.sigmaIntensity, ours.sigmaIntensity, 2.0,
                                            100, 1e-5);
}

// Cells a pixel's own cell falls in (the vertices the fast bilateral solver keeps) and the cells of
// the grid solver's dense grid.
void reportCells(benchmark::State& state, const norvik::GrayCameraImage& guide,
                 const norvik::HardwareFriendlyBilateralSolver& grid) {
    const norvik::HardwareFriendlyBilateralSolverOptions o;
    std::vector<uint8_t> seen(static_cast<std::size_t>(grid.cellCount), 0);
    int64_t occupied = 0;
    for (int y = 0; y < guide.height; ++y)
        for (int x = 0; x < guide.width; ++x) {
            const int cx = static_cast<int>(x / o.sigmaSpatial), cy = static_cast<int>(y / o.sigmaSpatial);
            const int cz = static_cast<int>(guide.row(y)[x] / o.sigmaIntensity);
            const std::size_t cell =
                static_cast<std::size_t>(cx + cy * static_cast<int>(grid.gridWidth) +
                                         cz * static_cast<int>(grid.gridWidth * grid.gridHeight));
            occupied += seen[cell] == 0;
            seen[cell] = 1;
        }
    state.counters["grid_cells"] = grid.cellCount;
    state.counters["occupied_cells"] = static_cast<double>(occupied);
}

// solve with the defaults at 320 x 278 against the fast bilateral solver on the same input, at the
// same grid resolution: range(0) 0 runs both on this thread, 1 gives both the processors the
// process may use (ours on a pool of that many workers, OpenCV's threads set to that count).
void BM_SolveVsFastBilateralSolver(benchmark::State& state) {
    const bool pooled = state.range(0) != 0;
    const int processors = pooled ? kv::bench::availableProcessors() : 1;
    kv::bench::OpenCvThreads threads(processors);
    const norvik::testing::RenderedStereoPair pair = slantedPair(320, 278);
    O sparseOnly;
    sparseOnly.postprocessingFilter = O::FilterNone;
    PipelineRun sparse(sparseOnly, pair);
    sparse();
    const norvik::DepthPipelineState& s = *sparse.pipeline.state;
    const norvik::GrayCameraImage guide = blurredGuide(sparse.left);
    norvik::HardwareFriendlyBilateralSolver grid{norvik::HardwareFriendlyBilateralSolverOptions()};
    std::unique_ptr<kv::WorkerThreadPool> pool;
    if (processors > 1) {
        pool = kv::WorkerThreadPool::create("BenchGrid", processors);
        grid.setThreadPool(pool.get());
    }
    norvik::DepthImage solved;
    cv::Mat peer;
    auto ours = [&] { grid.solve(s.leftSparseDepth, s.leftConfidence, guide, solved); };
    auto reference = [&] { fastBilateralSolver(guide, s.leftSparseDepth, s.leftConfidence, peer); };
    ours();
    reference();
    // Both must densify the same slanted plane: within 5 % of each other on nine pixels in ten.
    int64_t close = 0, total = 0;
    for (int y = 20; y < 258; ++y)
        for (int x = 130; x < 300; ++x) {
            const float a = solved.row(y)[x], b = peer.at<float>(y, x);
            ++total;
            close += std::abs(a - b) <= 0.05f * b;
        }
    if (close < total * 9 / 10) state.SkipWithError("the two solvers disagree");
    kv::bench::runSideBySide(state, ours, reference);
    reportCells(state, guide, grid);
    state.counters["processors"] = processors;
    kv::WorkerThreadPool::destroy(pool);
}
BENCHMARK(BM_SolveVsFastBilateralSolver)
    ->ArgName("pooled")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The planar solver (nine threads) against its nine smoothings in a row on this thread, both on
// the first range(0) of the processors the process may use (its pool starts there and keeps that
// set); 0 stands for all of them, and counts above what is available are skipped.
void BM_PlanarSolverVsNineFilterCalls(benchmark::State& state) {
    const int available = kv::bench::availableProcessors();
    const int processors = state.range(0) == 0 ? available : static_cast<int>(state.range(0));
    if (processors > available) {
        state.SkipWithError("fewer processors available");
        return;
    }
    kv::bench::FirstProcessors restricted(processors);
    const norvik::testing::RenderedStereoPair pair = slantedPair(320, 240);
    O sparseOnly;
    sparseOnly.postprocessingFilter = O::FilterNone;
    PipelineRun sparse(sparseOnly, pair);
    sparse();
    const norvik::DepthPipelineState& s = *sparse.pipeline.state;
    const int w = 320, h = 240;
    norvik::PlanarBilateralSolver planar;
    norvik::DepthImage out;
    std::vector<norvik::HardwareFriendlyBilateralSolver> smoothers(9);
    std::vector<std::vector<float>> moments(9, std::vector<float>(w * h)), smoothed = moments;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float fx = float(x), fy = float(y), d = s.leftSparseDepth.row(y)[x];
            const float m[9] = {1, fx, fy, fx * fx, fy * fy, fy * fx, d, fx * d, fy * d};
            for (int k = 0; k < 9; ++k) moments[k][y * w + x] = m[k];
        }
    auto ours = [&] { planar.solve(s.leftSparseDepth, s.leftConfidence, sparse.left, out); };
    auto reference = [&] {
        for (int k = 0; k < 9; ++k)
            smoothers[k].filter(moments[k].data(), s.leftConfidence, sparse.left, smoothed[k].data());
    };
    ours();
    reference();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (planar.smoothedMoments[6][y * w + x] != smoothed[6][y * w + x]) {
                state.SkipWithError("the pool's smoothing differs from the sequential one");
                return;
            }
    kv::bench::runSideBySide(state, ours, reference);
    state.counters["processors"] = processors;
}
BENCHMARK(BM_PlanarSolverVsNineFilterCalls)
    ->ArgName("processors")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(9)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The default full run (block matching, small-region cleaning, grid solver) against 3-way SGBM +
// right matcher + WLS on a 320 x 240 pair, both on this thread.
void BM_DefaultRunVsSgbmWls(benchmark::State& state) {
    kv::bench::OpenCvThreads threads(1);
    const norvik::testing::RenderedStereoPair pair = slantedPair(320, 240);
    PipelineRun run(O(), pair);
    SgbmWlsPeer peer(cv::StereoSGBM::MODE_SGBM_3WAY);
    auto ours = [&] { run(); };
    auto reference = [&] { peer(pair.left, pair.right); };
    if (run() != norvik::DepthProduced) state.SkipWithError("the default run gave no depth");
    kv::bench::runSideBySide(state, ours, reference);
}
BENCHMARK(BM_DefaultRunVsSgbmWls)->UseRealTime()->Unit(benchmark::kMillisecond);

// A run with the close-range cleaning against one with plain WLS cleaning: the close-range
// matching runs on its own queue and must not hold the run up.
void BM_CloseRangeCleaningVsWls(benchmark::State& state) {
    kv::bench::OpenCvThreads threads(1);
    const norvik::testing::RenderedStereoPair pair = slantedPair(320, 240);
    O seven, four;
    seven.sparseDepthCleaningAlgo = O::CleaningWlsCloseDepth;
    four.sparseDepthCleaningAlgo = O::CleaningWls;
    PipelineRun withClose(seven, pair), plain(four, pair);
    auto ours = [&] { withClose(); };
    auto reference = [&] { plain(); };
    kv::bench::runSideBySide(state, ours, reference);
    withClose.pipeline.state->waitForCloseDepth();
}
BENCHMARK(BM_CloseRangeCleaningVsWls)->UseRealTime()->Unit(benchmark::kMillisecond);

// Both sides densified by the grid solver on the two-thread pool against one after the other.
void BM_ParallelSidesVsSequential(benchmark::State& state) {
    kv::bench::OpenCvThreads threads(1);
    const norvik::testing::RenderedStereoPair pair = slantedPair(320, 240);
    O options;
    options.computeRightDepth = 1;
    options.densifySidesInParallel = 1;
    PipelineRun run(options, pair);
    norvik::DepthPipelineState& s = *run.pipeline.state;
    O sparseOnly;
    sparseOnly.postprocessingFilter = O::FilterNone;
    PipelineRun sparse(sparseOnly, pair);
    sparse();
    s.leftSparseDepth = sparse.pipeline.state->leftSparseDepth;
    s.leftConfidence = sparse.pipeline.state->leftConfidence;
    s.rightSparseDepth = s.leftSparseDepth;
    s.rightConfidence = s.leftConfidence;
    auto ours = [&] {
        s.bilateralPool->parallelForChunks(0, 2, [&](int64_t, int64_t first, int64_t last) {
            for (int64_t side = first; side < last; ++side) s.densify(run.input, run.output, side == 1);
        });
    };
    auto reference = [&] {
        s.densify(run.input, run.output, true);
        s.densify(run.input, run.output, false);
    };
    // Both ways give both sides the same depth.
    ours();
    const norvik::DepthImage parallelLeft = run.leftDepth, parallelRight = run.rightDepth;
    reference();
    if (cv::norm(matOf(parallelLeft), matOf(run.leftDepth), cv::NORM_INF) != 0 ||
        cv::norm(matOf(parallelRight), matOf(run.rightDepth), cv::NORM_INF) != 0) {
        state.SkipWithError("the parallel sides differ from the sequential ones");
        return;
    }
    kv::bench::runSideBySide(state, ours, reference);
    state.counters["processors"] = kv::bench::availableProcessors();
}
BENCHMARK(BM_ParallelSidesVsSequential)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
