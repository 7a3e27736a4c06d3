// A full depth request (block matching, no cleaning, no densifying) on a 320 x 240 rendered pair
// against cv::StereoBM::compute on the same extended views; the default configuration's run on a
// real stereo pair at the 240 x 240 grid against the fastest OpenCV road to dense disparity
// (3-way semi-global matching, right matcher and WLS filter), both on the processors this
// process may use; and the latency from storing a request to its delivery against a
// condition-variable hand-off to a waiting thread that runs the same delivery. Each pair of calls
// is timed alternately in one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/ximgproc/disparity_filter.hpp>

#include "QV/DepthFromStereo.h"
#include "passthrough/frontend/depth_delivery.h"
#include "passthrough/pipeline/depth_from_stereo.h"
#include "sensor/frames/multi_camera_color_frame_that.h"

#include "../../support/side_by_side.h"
#include "../../support/available_processors.h"
#include "../sgbm_wls_peer.h"

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr float kFocal = 200.f;
constexpr float kBaseline = 0.064f;

// A slanted textured plane: OpenCV's baboon sample (random texture when it is missing) seen by both
// cameras, disparity 12 + 0.05 x pixels.
void renderPair(cv::Mat& left, cv::Mat& right) {
    cv::Mat texture = cv::imread("/usr/share/doc/opencv-doc/examples/data/baboon.jpg", cv::IMREAD_GRAYSCALE);
    if (texture.empty()) {
        texture = cv::Mat(512, 512, CV_8UC1);
        cv::randu(texture, 0, 256);
    }
    cv::resize(texture, texture, cv::Size(kWidth + 64, kHeight + 64));
    const cv::Matx33d toLeft(1, 0, -32, 0, 1, -32, 0, 0, 1);
    const cv::Matx33d leftToRight(1 - 0.05, 0, -12, 0, 1, 0, 0, 0, 1);
    cv::warpPerspective(texture, left, toLeft, cv::Size(kWidth, kHeight));
    cv::warpPerspective(texture, right, leftToRight * toLeft, cv::Size(kWidth, kHeight));
}

VL::MultiCameraColorFrame rectifiedFrame(const cv::Mat& left, const cv::Mat& right, double timestamp) {
    const VL::Intrinsics pinhole(kWidth, kHeight, kFocal, kFocal, kWidth / 2.f, kHeight / 2.f, 0, 0, 0, 0, 0);
    VL::Intrinsics pinholes[2] = {pinhole, pinhole};
    VL::KBIntrinsics fisheyes[2];
    VL::Extrinsics extrinsics[2];
    extrinsics[0].setExtrinsics(0, 0, 0, 0, 0, 0, 1);
    extrinsics[1].setExtrinsics(kBaseline, 0, 0, 0, 0, 0, 1);
    const float zeros[2] = {0, 0};
    VL::WhiteBalanceGains gains[2];
    VL::SampleBuffer samples[2] = {{left.data, int32_t(left.total())}, {right.data, int32_t(right.total())}};
    const double timestamps[2] = {timestamp, timestamp}, exposures[2] = {0.01, 0.01};
    VL::MultiCameraColorFrame frame;
    VL::createMultiCameraColorFrameWithMetadata(frame, 2, pinholes, fisheyes, extrinsics, zeros, zeros, gains,
                                                samples, "grey", timestamps, timestamps, exposures, 0);
    return frame;
}

norvik::DepthFromStereoOptions sparseOptions() {
    norvik::DepthFromStereoOptions o;
    o.sparseDepthCleaningAlgo = norvik::DepthFromStereoOptions::CleaningNone;
    o.postprocessingFilter = norvik::DepthFromStereoOptions::FilterNone;
    // Every request is computed, also for a repeated frame.
    o.solverOptions.temporalConsistentStrategy = norvik::HardwareFriendlyBilateralSolver::TemporalNone;
    return o;
}

void BM_FullRequestVsStereoBm(benchmark::State& state) {
    kv::bench::OpenCvThreads threads(1);
    cv::Mat left, right;
    renderPair(left, right);
    const VL::MultiCameraColorFrame frame = rectifiedFrame(left, right, 1.0);
    norvik::DepthFromStereo pipeline(sparseOptions());
    kv::Affine3x4 pose;
    pose.setIdentity();
    norvik::DepthImage leftDepth, rightDepth;
    auto request = [&] {
        kv::Affine3x4 output;
        float time = 0;
        norvik::DepthRunExtraImages extras;
        extras.leftColour = std::make_shared<norvik::RgbaCameraImage>();
        return pipeline.processFrame(*frame.that()->frame, leftDepth, output, time, pose, nullptr, rightDepth,
                                     extras);
    };

    const int e = 112 - 16;
    cv::Mat l = cv::Mat::zeros(kHeight, kWidth + e, CV_8UC1), r = l.clone(), reference;
    left.copyTo(l(cv::Rect(e, 0, kWidth, kHeight)));
    right.copyTo(r(cv::Rect(e, 0, kWidth, kHeight)));
    const cv::Ptr<cv::StereoBM> bm = cv::StereoBM::create(112, 15);
    auto stereoBm = [&] { bm->compute(l, r, reference); };

    if (request() != 0) state.SkipWithError("the request gave no depth");
    stereoBm();
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const float depth = leftDepth.row(y)[x];
            const int16_t d16 = reference.at<int16_t>(y, x + e);
            if (depth > 0 && std::abs(kFocal * kBaseline * 1000.f / depth - d16 / 16.f) > 1e-3f) {
                state.SkipWithError("the request's depth is not the matcher's");
                return;
            }
        }
    kv::bench::runSideBySide(state, request, stereoBm);
}
BENCHMARK(BM_FullRequestVsStereoBm)->UseRealTime()->Unit(benchmark::kMicrosecond);

// OpenCV's aloe pair (Middlebury) in grey, squeezed to the default 240 x 240 grid like the
// front end's working images, with its ground truth in pixels at that size.
struct AloePair {
    static constexpr int kGrid = 240;
    cv::Mat left, right, truth;
    AloePair() {
        const std::string folder = "/usr/share/doc/opencv-doc/examples/data/";
        const cv::Mat l = cv::imread(folder + "aloeL.jpg", cv::IMREAD_GRAYSCALE);
        const cv::Mat r = cv::imread(folder + "aloeR.jpg", cv::IMREAD_GRAYSCALE);
        cv::Mat gt16;
        if (l.empty() || r.empty() || cv::ximgproc::readGT(folder + "aloeGT.png", gt16) != 0) return;
        cv::resize(l, left, cv::Size(kGrid, kGrid), 0, 0, cv::INTER_AREA);
        cv::resize(r, right, cv::Size(kGrid, kGrid), 0, 0, cv::INTER_AREA);
        cv::Mat gt;
        gt16.convertTo(gt, CV_32F, 1.0 / 16.0 * kGrid / l.cols);
        cv::resize(gt, truth, cv::Size(kGrid, kGrid), 0, 0, cv::INTER_NEAREST);
    }
};

// Percentage of scored pixels (right of the search range, with ground truth) off by more than one
// pixel or without disparity; disparity in pixels, 0 where a method gave none.
double badPercent(const cv::Mat& disparity, const cv::Mat& truth) {
    int64_t known = 0, bad = 0;
    for (int y = 7; y < truth.rows - 7; ++y)
        for (int x = 112 + 7; x < truth.cols - 7; ++x) {
            const float t = truth.at<float>(y, x), d = disparity.at<float>(y, x);
            if (!(t > 0.0f)) continue;
            ++known;
            bad += !(d > 0.0f) || std::abs(d - t) > 1.0f;
        }
    return 100.0 * static_cast<double>(bad) / static_cast<double>(std::max<int64_t>(known, 1));
}

void BM_DefaultRunVsSgbm3WayWls(benchmark::State& state) {
    // Both sides get the processors the process may use: OpenCV's threads here, the library's
    // own from the same affinity.
    const int processors = kv::bench::availableProcessors();
    kv::bench::OpenCvThreads threads(processors);
    const AloePair pair;
    if (pair.left.empty()) {
        state.SkipWithError("OpenCV's aloe sample pair is missing");
        return;
    }
    constexpr float kGridFocal = 150.0f, kGridBaselineMm = 64.0f;
    auto camera = [&](const cv::Mat& grey) {
        norvik::GrayCameraImage image;
        image.allocate(grey.cols, grey.rows);
        for (int r = 0; r < grey.rows; ++r) std::memcpy(image.row(r), grey.ptr(r), grey.cols);
        image.info.intrinsics = VL::Intrinsics(grey.cols, grey.rows, kGridFocal, kGridFocal, grey.cols / 2.f,
                                               grey.rows / 2.f, 0, 0, 0, 0, 0);
        return image;
    };
    const norvik::GrayCameraImage left = camera(pair.left), right = camera(pair.right);
    norvik::DepthFromStereo pipeline{norvik::DepthFromStereoOptions()};
    pipeline.state->baselineMm = kGridBaselineMm;
    kv::Affine3x4 pose;
    pose.setIdentity();
    norvik::DepthRunInput input;
    input.leftImage = &left;
    input.rightImage = &right;
    input.pose = &pose;
    norvik::DepthImage leftDepth, rightDepth;
    norvik::DepthRunOutput output;
    output.leftDepth = &leftDepth;
    output.rightDepth = &rightDepth;
    auto ours = [&] {
        input.timestamp += 1.0;
        return pipeline.state->run(input, output, nullptr);
    };
    kv::bench::SgbmWlsPeer threeWay(cv::StereoSGBM::MODE_SGBM_3WAY), full(cv::StereoSGBM::MODE_SGBM);
    auto reference = [&] { threeWay(pair.left, pair.right); };

    if (ours() != norvik::DepthProduced) {
        state.SkipWithError("the default run gave no depth");
        return;
    }
    // Quality once, outside the timed loop: the 3-way peer must be as good as the full 8-path
    // matcher it stands in for, and ours is reported beside both.
    reference();
    full(pair.left, pair.right);
    const cv::Mat threeWayDisparity = threeWay.disparity(), fullDisparity = full.disparity();
    cv::Mat ourDisparity(leftDepth.height, leftDepth.width, CV_32F);
    for (int y = 0; y < leftDepth.height; ++y)
        for (int x = 0; x < leftDepth.width; ++x) {
            const float z = leftDepth.row(y)[x];
            ourDisparity.at<float>(y, x) = z > 0.0f ? kGridFocal * kGridBaselineMm / z : 0.0f;
        }
    const double threeWayBad = badPercent(threeWayDisparity, pair.truth);
    const double fullBad = badPercent(fullDisparity, pair.truth);
    if (threeWayBad > fullBad + 5.0) {
        state.SkipWithError("the 3-way matcher is not as good as the full one on this pair");
        return;
    }
    const auto seconds = kv::bench::timeInTurn(state, ours, reference);
    state.counters["ours_us"] = seconds[0] * 1e6;
    state.counters["reference_us"] = seconds[1] * 1e6;
    state.counters["ratio"] = seconds[0] / seconds[1];
    state.counters["processors"] = processors;
    state.counters["opencv_threads"] = cv::getNumThreads();
    state.counters["ours_bad%"] = badPercent(ourDisparity, pair.truth);
    state.counters["sgbm3way_bad%"] = threeWayBad;
    state.counters["sgbm_bad%"] = fullBad;
}
BENCHMARK(BM_DefaultRunVsSgbm3WayWls)->UseRealTime()->Unit(benchmark::kMillisecond);

class Arrival : public QV::IDepthAugmentedPassthroughCallbacks {
  public:
    void onStereoRectificationDataReady() override {}
    void onDepthPointsReady(const float*, const float*, const uint64_t&, const uint64_t&,
                            const int&) override {
        arrived = true;
    }
    std::atomic<bool> arrived{false};
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void BM_EnqueueToCallbackVsConditionVariableHandOff(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    cv::Mat left(kHeight, kWidth, CV_8UC1, cv::Scalar(0)), right = left.clone();
    const VL::MultiCameraColorFrame frame = rectifiedFrame(left, right, 1.0);
    Arrival arrival;
    QV::DepthFromStereo depth;
    depth.setUseDefaultDepth(true);
    depth.connectCallbacksInterface(&arrival);
    depth.init(true);

    // The reference: a thread that waits to be woken, then runs the same conversion of the default
    // 240 x 240 grid.
    norvik::DepthDeliveryGeometry geometry;
    geometry.pose = VL::Matrix4::identity();
    geometry.rawFromRectified[0] = VL::Matrix4::identity();
    geometry.rectifiedIntrinsics = VL::Intrinsics(kWidth, kHeight, kFocal, kFocal, 160, 120, 0, 0, 0, 0, 0);
    geometry.gridWidth = geometry.gridHeight = 240;
    const std::vector<float> defaultDepth(240 * 240, 1000.f);
    std::mutex mutex;
    std::condition_variable wake;
    bool go = false, quit = false;
    std::atomic<bool> handedOff{false};
    std::thread waiter([&] {
        std::vector<float> points;
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return go || quit; });
            if (quit) return;
            go = false;
            norvik::depthToWorldPoints(geometry, defaultDepth, points, true);
            handedOff = true;
        }
    });

    std::vector<double> ours, reference;
    for (auto _ : state) {
        arrival.arrived = false;
        auto t0 = Clock::now();
        depth.enqueueAllDataForFullProcessing(frame, VL::Matrix4::identity(), 1, VL::Matrix4(),
                                              VL::Matrix4());
        while (!arrival.arrived) {
        }
        auto t1 = Clock::now();
        ours.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        // Wait until the request is finished, so the next one is not stored into a running one.
        while (depth.stillProcessingLatestInput()) {
        }

        handedOff = false;
        t0 = Clock::now();
        {
            std::lock_guard<std::mutex> lock(mutex);
            go = true;
        }
        wake.notify_one();
        while (!handedOff) {
        }
        t1 = Clock::now();
        reference.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        quit = true;
    }
    wake.notify_one();
    waiter.join();
    depth.stopThread();
    state.counters["ours_median_us"] = median(ours);
    state.counters["handoff_median_us"] = median(reference);
    state.counters["ratio"] = median(ours) / median(reference);
}
BENCHMARK(BM_EnqueueToCallbackVsConditionVariableHandOff)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
