// provideFrameAndPose on the application's thread while the pipeline's computation is in flight,
// side by side with the data source's bare hand-over (one lock, one shared-pointer copy, 12 floats).
#include "QV/RoomLayoutEstimation.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "../support/side_by_side.h"
#include "roomlayout/room_layout_estimation_that.h"
#include "sensor/frames/multi_camera_color_frame_that.h"

namespace {

// Holds the one computation until released, so every timed step finds the pipeline busy.
struct Hold {
    // Guards `released`: wait() reads it and release() sets it under this lock, so a release that
    // comes before the wait is still seen.
    std::mutex mutex;
    std::condition_variable condition;
    bool released = false;
    void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate absorbs spurious wake-ups. The flag is not set back, so a wait that starts
        // after release() returns at once.
        condition.wait(lock, [&] { return released; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        condition.notify_all();
    }
};

// Stage one reduced to a switch: compute() blocks on the Hold, then reports no planes, so the
// pipeline's work lasts as long as the benchmark wants.
struct HeldEstimator : kv::PlaneEstimator {
    // Not owned; the Hold must outlive any compute() call that may still touch it.
    Hold* hold;
    explicit HeldEstimator(Hold* h) : hold(h) {}
    void reset() override {}
    State prepare(const kv::PlaneKinds&, kv::TrackerDataSource*) override { return nullptr; }
    State process(const kv::PlaneKinds&, const std::shared_ptr<kv::RoomLayoutDataSource>&) override {
        return std::make_shared<EstimatorState>();
    }
    std::vector<kv::PlaneRecord> compute(const kv::PlaneKinds&, const State&) override {
        hold->wait();
        return {};
    }
};

// Stage two without work of its own: stage one's records are published unchanged and the last
// output is left as it came.
struct PassingStage : kv::LayoutStage {
    void reset() override {}
    State prepare(const kv::PlaneKinds&, kv::TrackerDataSource*, const kv::PlaneEstimator::State&) override {
        return std::make_shared<EstimatorState>();
    }
    void compute(const std::vector<kv::PlaneRecord>& records, const State&,
                 std::vector<kv::PlaneRecord>& published, std::vector<kv::PlaneRecord>&) override {
        published = records;
    }
};

VL::MultiCameraColorFrame stereoFrame() {
    const int w = 640, h = 480;
    // One byte a pixel, 640 * 480 = 307,200 in all; both samples below point at this one buffer.
    std::vector<std::uint8_t> pixels(size_t(w * h), 100);
    VL::SampleBuffer samples[2] = {{pixels.data(), std::int32_t(pixels.size())},
                                   {pixels.data(), std::int32_t(pixels.size())}};
    VL::Intrinsics pinholes[2];
    VL::KBIntrinsics fisheye[2];
    fisheye[0].setKBIntrinsics(250, 250, 320, 240, 0.01f, -0.002f, 0, 0, w, h);
    fisheye[1].setKBIntrinsics(252, 251, 322, 238, 0.01f, -0.002f, 0, 0, w, h);
    VL::Extrinsics extrinsics[2];
    extrinsics[0].setExtrinsics(0, 0, 0, 0, 0, 0, 1);
    extrinsics[1].setExtrinsics(0.1f, 0.002f, 0, 0, 0, 0, 1);
    VL::WhiteBalanceGains gains[2];
    const float zeros[2] = {0, 0};
    const double times[2] = {1.0, 1.0};
    VL::MultiCameraColorFrame frame;
    if (!VL::createMultiCameraColorFrameWithMetadata(frame, 2, pinholes, fisheye, extrinsics, zeros, zeros,
                                                     gains, samples, "kb_stereo", times, times, times, 0))
        std::abort();
    return frame;
}

void BM_ProvideFrameAndPoseWhileBusyVsBareHandOver(benchmark::State& state) {
    // Declared before `estimation`, so it is destroyed after it; the estimator built by the
    // factory below keeps a pointer to it.
    Hold hold;
    auto* that = new QV::RoomLayoutEstimation::That;
    that->stageFactories.makeStageOne = [&](std::int32_t, const kv::Json::object&) {
        return std::unique_ptr<kv::PlaneEstimator>(new HeldEstimator(&hold));
    };
    that->stageFactories.makeStageTwo = [](std::int32_t) {
        return std::unique_ptr<kv::LayoutStage>(new PassingStage);
    };
    that->initialise();
    QV::RoomLayoutEstimation estimation(that);
    const VL::MultiCameraColorFrame frame = stereoFrame();
    const VL::Matrix4 pose = VL::Matrix4::identity();
    // Untimed first hand-over, which sets off the computation that then sticks in hold.wait().
    // Without it the first timed step would meet an idle pipeline.
    estimation.provideFrameAndPose(frame, pose);
    if (!that->pipeline->isBusy()) std::abort();

    kv::TrackerRoomLayoutAdapter adapter;
    // The reference side gets the same frame and an identity pose once; only reading them back is
    // timed.
    adapter.setFrame(frame.that()->frame);
    kv::Affine3x4 affine;
    affine.setIdentity();
    adapter.setPose(affine);
    kv::FrameAndPose latest;
    kv::bench::runSideBySide(
        state, [&] { estimation.provideFrameAndPose(frame, pose); },
        [&] { benchmark::DoNotOptimize(adapter.getLatest(latest)); });
    // Still busy after the last step means the held computation has not finished, since nothing
    // has released it yet.
    if (!that->pipeline->isBusy()) std::abort();
    // Has to come before the scope ends: until then compute() is blocked and its thread cannot
    // finish.
    hold.release();
}
BENCHMARK(BM_ProvideFrameAndPoseWhileBusyVsBareHandOver)->Repetitions(5)->ReportAggregatesOnly(false);

}  // namespace
