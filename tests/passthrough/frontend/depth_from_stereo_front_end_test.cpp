/*
 * Drives QV::DepthFromStereo through its public calls with synthetic stereo frames and checks what
 * its worker thread hands back. A test usually sets a configuration, computes the rectification
 * data, stores a request and starts the worker; the worker then calls the Recorder, and the test
 * blocks in await until enough deliveries have arrived. Requests are often stored before init so
 * that the worker finds a known set of them. Gates hold the worker at a chosen point where a test
 * needs something to happen during a computation or a delivery.
 */
#include "QV/DepthFromStereo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/utility.hpp>

#include "../../core/gate.h"
#include "core/config/exception.h"
#include "platform/debugger_output.h"
#include "passthrough/frontend/cpu_support.h"
#include "passthrough/frontend/depth_from_stereo_that.h"
#include "passthrough/frontend/pose_conversion.h"
#include "../rendered_stereo.h"
#include "../stereo_rig.h"

namespace norvik {
namespace {

using testing::StereoRig;

// A copy of one callback's arguments. The null flags are kept apart from the vectors because a
// null pointer and an empty array would both leave a vector empty. In these tests status 0 comes
// with computed points, 1 means no result and 2 the fallback depth; -1 marks a Delivery that was
// never filled.
struct Delivery {
    int status = -1;
    std::vector<float> left, right;
    bool leftNull = true, rightNull = true;
};

// Records what the library hands over; a test can hold the worker inside the next delivery.
class Recorder : public QV::IDepthAugmentedPassthroughCallbacks {
  public:
    void onStereoRectificationDataReady() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++rectifications;
    }
    void onDepthPointsReady(const float* left, const float* right, const uint64_t& leftCount,
                            const uint64_t& rightCount, const int& status) override {
        Delivery d;
        d.status = status;
        d.leftNull = left == nullptr;
        d.rightNull = right == nullptr;
        // The counts are numbers of floats, not of points. Copying here means that the tests never
        // read the library's buffers after the callback has returned.
        if (left) d.left.assign(left, left + leftCount);
        if (right) d.right.assign(right, right + rightCount);
        // The gate is swapped out under the lock, so it holds one delivery and not the following
        // ones. It is passed after the lock is released; otherwise a test that calls await or
        // holdNextDelivery during the hold would block too. A held delivery is recorded only once
        // the gate opens.
        Gate* gate = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            std::swap(gate, holdNext);
        }
        if (gate) gate->pass();
        std::lock_guard<std::mutex> lock(mutex_);
        deliveries.push_back(std::move(d));
        changed_.notify_all();
    }
    // The first n deliveries, or fewer when they do not arrive within a generous bound.
    std::vector<Delivery> await(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Deliveries accumulate over the whole test, so n counts from its start and not from the
        // last call. After a timeout the list is shorter than n, and the callers' at() then throws
        // instead of reading past the end.
        changed_.wait_for(lock, std::chrono::seconds(120), [&] { return deliveries.size() >= n; });
        return deliveries;
    }
    void holdNextDelivery(Gate* gate) {
        std::lock_guard<std::mutex> lock(mutex_);
        holdNext = gate;
    }
    int rectificationCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return rectifications;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Delivery> deliveries;
    int rectifications = 0;
    // Not owned: the gate must outlive the delivery that passes it. It becomes null again when a
    // delivery takes it.
    Gate* holdNext = nullptr;
};

// Switches off both the cleaning and the filtering step, so that the delivered depth can be
// compared with the plain block matcher's.
constexpr const char* kSparseConfig =
    R"({"sparseDepthCleaningAlgo": "None", "postprocessingFilter": "None"})";

// Gives each test a front end with a connected recorder and no worker yet, since only init or
// startThread starts one. The OpenCV thread count is a setting of the whole process, so it is
// saved here and put back afterwards.
class FrontEnd : public ::testing::Test {
  protected:
    // OpenCV's matchers run on the calling thread: its pool's hand-offs are invisible to the race
    // checker, which would otherwise spend its time on them.
    FrontEnd() : openCvThreads(cv::getNumThreads()) {
        cv::setNumThreads(1);
        depth.connectCallbacksInterface(&recorder);
    }
    ~FrontEnd() override {
        // The worker is stopped first, so no computation is running when the OpenCV thread count
        // changes back.
        depth.stopThread();
        cv::setNumThreads(openCvThreads);
    }

    // Computes the rectification data from a first raw frame, as an application's first frame does.
    void rectify(int width = StereoRig::kWidth, int height = StereoRig::kHeight, bool force = false) {
        const StereoRig rig(width, height);
        const std::vector<uint8_t> raw = StereoRig::yuyv(width, height, 2);
        VL::MultiCameraColorFrame frame;
        // The built frame is thrown away; what counts is the rectification data that the call
        // leaves in the front end. The rendered scenes pass force as true because they change the
        // image size within one test.
        depth.createMCCFFromRawYUYVBuffer(frame, raw.data(), int(raw.size()), 0, 1.0, rig.pinholes,
                                          rig.fisheyes, rig.extrinsics, rig.poses, force);
    }
    // Random dots with a constant disparity. The seed comes from the timestamp, so 1.0 and 2.0
    // give different pictures (seeds 10 and 20) and equal timestamps give equal ones.
    VL::MultiCameraColorFrame dots(double timestamp, int shift = 12) {
        cv::Mat left(StereoRig::kHeight, StereoRig::kWidth, CV_8UC1);
        cv::RNG(int(timestamp * 10)).fill(left, cv::RNG::UNIFORM, 0, 256);
        cv::Mat right = cv::Mat::zeros(left.size(), CV_8UC1);
        // Left column shift + k becomes right column k, so with the default of 12 left column 12
        // appears at right column 0. The last 12 columns of the right view stay black.
        left(cv::Rect(shift, 0, left.cols - shift, left.rows))
            .copyTo(right(cv::Rect(0, 0, left.cols - shift, left.rows)));
        return StereoRig::rectifiedFrame(left, right, timestamp);
    }
    void full(const VL::MultiCameraColorFrame& frame, const VL::Matrix4& pose = VL::Matrix4::identity()) {
        depth.enqueueAllDataForFullProcessing(frame, pose, 1, VL::Matrix4(), VL::Matrix4());
    }

    int openCvThreads;
    // Members are destroyed in reverse order, so the recorder must stay declared before depth: the
    // front end keeps a pointer to it.
    Recorder recorder;
    QV::DepthFromStereo depth;
};

TEST_F(FrontEnd, DefaultDepthIsAConstantGridAtOneMetre) {
    depth.setUseDefaultDepth(true);
    full(VL::MultiCameraColorFrame());  // no cameras: nothing to compute
    depth.init(true);
    EXPECT_EQ(recorder.await(1).at(0).status, 1);

    // Before the rectification data exist the points are unknown.
    full(dots(1.0));
    ASSERT_EQ(recorder.await(2).size(), 2u);
    Delivery d = recorder.await(2)[1];
    EXPECT_EQ(d.status, 0);
    // The default depth uses a grid of 240 by 240 cells with three floats per point, whatever the
    // size of the frame.
    ASSERT_EQ(d.left.size(), 240u * 240u * 3u);
    EXPECT_TRUE(std::isnan(d.left[0]));
    EXPECT_TRUE(d.rightNull);

    // From here on the pipeline pose is known, so the same default depth gives real points instead
    // of NaN.
    rectify();
    const float t = 0.5f;
    depth.enqueuePoseDataForWarping(VL::Matrix4::identity(), t, VL::Matrix4(), VL::Matrix4());
    d = recorder.await(3).at(2);
    EXPECT_EQ(d.status, 0);
    // The default depth lies one metre in front of the camera, which looks along -z.
    const size_t centre = (size_t(120) * 240 + 120) * 3;
    // The centre cell is row 120, column 120, and + 2 picks its z.
    EXPECT_NEAR(d.left[centre + 2], -1.0f, 1e-5f);
}

TEST_F(FrontEnd, DeliversSparseDepthAndTheStatusOfEachComputation) {
    depth.setDepthFromStereoConfig(kSparseConfig, false);
    // Before the rectification data exist the pipeline pose is unknown: no result.
    full(dots(1.0));
    depth.init(true);
    Delivery d = recorder.await(1).at(0);
    EXPECT_EQ(d.status, 1);
    EXPECT_TRUE(d.leftNull && d.rightNull);

    rectify();
    EXPECT_EQ(recorder.rectificationCount(), 1);
    const VL::MultiCameraColorFrame frame = dots(2.0);
    full(frame);
    d = recorder.await(2).at(1);
    EXPECT_EQ(d.status, 0);
    // Sparse depth arrives with one point per pixel of the frame, unlike the fixed grid of the
    // default depth.
    EXPECT_EQ(d.left.size(), size_t(StereoRig::kWidth) * StereoRig::kHeight * 3);
    EXPECT_TRUE(d.rightNull);
    // The same frame again is recognised and not delivered; the next one is.
    full(frame);
    const cv::Mat flat(StereoRig::kHeight, StereoRig::kWidth, CV_8UC1, cv::Scalar(90));
    // Whether the worker sees the repeated frame or finds it already replaced by this one, the
    // third delivery has to belong to the flat frame.
    full(StereoRig::rectifiedFrame(flat, flat, 3.0));
    const std::vector<Delivery> all = recorder.await(3);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2].status, 2);  // too little texture: the fallback depth at 2 m
    const size_t centre = (size_t(120) * StereoRig::kWidth + 160) * 3;
    EXPECT_NEAR(all[2].left[centre + 2], -2.0f, 1e-4f);
}

TEST_F(FrontEnd, TheVisibilityMaskBlanksTheLeftDepthOfFullRequests) {
    depth.setDepthFromStereoConfig(
        R"({"sparseDepthCleaningAlgo": "None", "postprocessingFilter": "None", "useVisibilityMask": true})",
        false);
    rectify();
    full(dots(1.0));
    depth.init(true);
    const Delivery d = recorder.await(1).at(0);
    ASSERT_EQ(d.status, 0);
    // A pixel without depth has NaN coordinates, so looking at x alone is enough.
    const auto hasPoint = [&](int row, int col) {
        return !std::isnan(d.left[(size_t(row) * StereoRig::kWidth + col) * 3]);
    };
    // Row 20 is masked from column 209 to 239, row 100 not at all; the matcher has depth there.
    for (int col = 209; col < 240; ++col) EXPECT_FALSE(hasPoint(20, col)) << col;
    // Columns 205 and 245 lie just outside the masked range. They show that the row has depth and
    // that the blanks above come from the mask, not from the matcher.
    EXPECT_TRUE(hasPoint(20, 205));
    EXPECT_TRUE(hasPoint(20, 245));
    EXPECT_TRUE(hasPoint(100, 220));
}

TEST_F(FrontEnd, PendingRequestsAreServedFullFirstWithTheInputsStoredLast) {
    depth.setDepthFromStereoConfig(kSparseConfig, false);
    rectify();
    const float t = 1.0f;
    // The two poses move along different axes, so a delivered point tells which of them was used.
    const VL::Matrix4 early = VL::Matrix4::identity().translated(5, 0, 0);
    const VL::Matrix4 late = VL::Matrix4::identity().translated(0, 7, 0);
    full(dots(1.0), early);
    full(dots(2.0), early);
    depth.enqueuePoseDataForWarping(late, t, VL::Matrix4(), VL::Matrix4());
    EXPECT_TRUE(depth.stillProcessingLatestInput());
    // The worker starts only after all three requests are stored. Started earlier, it could serve
    // the first one alone and the number of deliveries would depend on timing.
    depth.init(true);
    const std::vector<Delivery> all = recorder.await(2);
    ASSERT_EQ(all.size(), 2u);
    // One computation for the two full requests, with the later pose; then the warp, which has no
    // background result to answer from.
    EXPECT_EQ(all[0].status, 0);
    const size_t centre = (size_t(120) * StereoRig::kWidth + 160) * 3;
    // The warp request came last and brought the late pose, which the full computation then uses:
    // y is 7, where the early pose would leave it near 0.
    EXPECT_NEAR(all[0].left[centre + 1], 7.0f, 1e-3f);
    EXPECT_EQ(all[1].status, 1);
}

TEST_F(FrontEnd, ARequestStoredDuringADeliveryIsServedNext) {
    // The default depth is the same for both requests, so the difference between their first
    // points is just the difference between the poses.
    depth.setUseDefaultDepth(true);
    rectify();
    Gate gate;
    recorder.holdNextDelivery(&gate);
    full(dots(1.0));
    depth.init(true);
    // Waiting here makes sure that the worker has finished the first request and sits inside its
    // callback, so the next request cannot replace the first one.
    ASSERT_TRUE(gate.waitUntilEntered());
    full(dots(2.0), VL::Matrix4::identity().translated(3, 0, 0));
    EXPECT_TRUE(depth.stillProcessingLatestInput());
    gate.open();
    const std::vector<Delivery> all = recorder.await(2);
    ASSERT_EQ(all.size(), 2u);
    // Served with its own pose: moved 3 m along x.
    EXPECT_NEAR(all[1].left[0] - all[0].left[0], 3.0f, 1e-4f);
}

TEST_F(FrontEnd, StoppingDropsPendingRequestsAndAStoppedFrontEndDeliversNothing) {
    depth.setUseDefaultDepth(true);
    full(dots(1.0));
    depth.enqueueMCCFDataAndPoseForProcessing(dots(2.0), VL::Matrix4::identity(), 1);
    EXPECT_TRUE(depth.stillProcessingLatestInput());
    // Stopping straight after starting leaves open whether the worker reached a request. Both
    // outcomes must end with nothing pending.
    depth.startThread();
    depth.stopThread();
    EXPECT_FALSE(depth.stillProcessingLatestInput());
    // A factor below 1 is refused.
    depth.enqueueAllDataForFullProcessing(dots(3.0), VL::Matrix4::identity(), 0, VL::Matrix4(),
                                          VL::Matrix4());
    // A refused call stores no request. If it had stored one, it would stay pending, as no worker
    // is left to take it.
    EXPECT_FALSE(depth.stillProcessingLatestInput());
}

TEST_F(FrontEnd, ConfigurationKeepsOrResetsTheOptionsAndRefusesBadText) {
    // The second argument chooses the starting point: false applies the text to fresh default
    // options, true to the current ones. So an empty object with true keeps the background option
    // on, and a null text with false turns it off again.
    depth.setDepthFromStereoConfig(R"({"backgroundProcessing": true})", false);
    EXPECT_TRUE(depth.useBackgroundProcessing());
    depth.setDepthFromStereoConfig("{}", true);
    EXPECT_TRUE(depth.useBackgroundProcessing());
    depth.setDepthFromStereoConfig(nullptr, false);
    EXPECT_FALSE(depth.useBackgroundProcessing());
    depth.setDepthFromStereoConfig(R"({"backgroundProcessing": true, "postprocessingFilter": "None"})",
                                   false);
    EXPECT_FALSE(depth.useBackgroundProcessing());  // nothing densifies in the background

    depth.setDepthFromStereoConfig(R"({"backgroundProcessing": true})", false);
    std::string message;
    try {
        // The text ends inside the object. It has to be refused before the reset that false asks
        // for, or the option set just above would be lost.
        depth.setDepthFromStereoConfig("{\"backgroundProcessing\": false,", false);
    } catch (const kv::exception& e) {
        message = e.what();
    }
    // Searching backwards from position 0 can only match at the start, so this compares the prefix
    // and leaves the parser's own wording open.
    EXPECT_EQ(message.rfind("OptionInvalidValueException: ", 0), 0u) << message;
    EXPECT_TRUE(depth.useBackgroundProcessing());  // nothing changed
}

TEST_F(FrontEnd, AConfigurationErrorRestartsTheWantedWorker) {
    depth.setUseDefaultDepth(true);
    depth.init(true);
    EXPECT_THROW(depth.setDepthFromStereoConfig(R"({"bogus": 1})", false), kv::exception);
    // This request is answered only if the worker runs again after the exception; otherwise await
    // would time out with an empty list.
    full(dots(1.0));
    EXPECT_EQ(recorder.await(1).size(), 1u);
}

TEST_F(FrontEnd, AFailingComputationIsReportedAsNoResult) {
    // An even block size makes the matcher refuse to run.
    depth.setDepthFromStereoConfig(R"({"sparseDepthCleaningAlgo": "None", "bm": {"bmBlockSize": 4}})", false);
    rectify();
    full(dots(1.0));
    depth.init(true);
    // The matcher's exception must stay within the worker and reach the application as a status
    // with no points.
    EXPECT_EQ(recorder.await(1).at(0).status, 1);
}

// Runs an application thread's calls while a computation is held, then lets the computation go:
// true when the calls returned while it was held. The bound only keeps a fault from hanging the run.
bool returnsWhileHeld(const std::function<void()>& calls, const std::function<void()>& release) {
    // The async policy forces a real thread. A deferred call would never report ready and would
    // run only when asked for its result.
    auto done = std::async(std::launch::async, calls);
    const bool returned = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // The release must come before done is destroyed, because the destructor of a future from
    // std::async waits for its thread. Calls stuck on a held lock could then never finish.
    release();
    return returned;
}

TEST_F(FrontEnd, StateQueriesAndFrameBuildingDoNotWaitForARunningComputation) {
    // The failing run's log line is written while the worker holds both of the front end's locks;
    // the sink holds it there.
    depth.setDepthFromStereoConfig(R"({"sparseDepthCleaningAlgo": "None", "bm": {"bmBlockSize": 4}})", false);
    rectify();
    Gate computation;
    // The sink runs on the thread that writes the log line, so passing the gate in it stops the
    // worker in the middle of its failure handling. Other log text goes through without waiting.
    kv::platform::setDebuggerOutputSink([&computation](const char* text) {
        if (std::strstr(text, "Depth computation failed")) computation.pass();
    });
    full(dots(1.0));
    depth.init(true);
    if (!computation.waitUntilEntered(std::chrono::seconds(120))) {
        // Opened before leaving, so that a failure logged late cannot hold the worker while the
        // fixture waits to stop it.
        computation.open();
        FAIL() << "the computation did not log its failure";
    }
    const StereoRig rig(StereoRig::kWidth, StereoRig::kHeight);
    const std::vector<uint8_t> raw = StereoRig::yuyv(StereoRig::kWidth, StereoRig::kHeight, 2);
    VL::MultiCameraColorFrame built;
    QV::DepthFromStereo::MeshRenderingInfo info;
    const bool returned = returnsWhileHeld(
        [&] {
            depth.useBackgroundProcessing();
            depth.backgroundThreadHasResult();
            depth.backgroundThreadIsProcessing();
            depth.createMCCFFromRawYUYVBuffer(built, raw.data(), int(raw.size()), 0, 2.0, rig.pinholes,
                                              rig.fisheyes, rig.extrinsics, rig.poses, false);
            depth.fillRenderingInfoFromStereoRectificationData(info);
        },
        [&] { computation.open(); });
    EXPECT_EQ(recorder.await(1).at(0).status, 1);
    // The sink refers to the local gate and must be removed before the gate goes out of scope. By
    // now the delivery has arrived, so the held log call is over.
    kv::platform::setDebuggerOutputSink(nullptr);
    EXPECT_TRUE(returned);
    EXPECT_EQ(built.getNumberOfCameras(), 2);
    EXPECT_TRUE(info.valid);
    EXPECT_GT(info.rows, 0);
    // Building a second frame of the same size without force reuses the existing rectification
    // data.
    EXPECT_EQ(recorder.rectificationCount(), 1);
}

TEST_F(FrontEnd, TheFrameAndPoseServiceDoesNotTakeTheConfigurationLock) {
    // The test keeps the raw pointer only to reach configMutex, and it does not delete the record.
    auto* record = new QV::DepthFromStereo::That;
    QV::DepthFromStereo adopted(record);
    adopted.setDepthFromStereoConfig(kSparseConfig, false);
    adopted.init(true);
    // As a computation or a GL clean-up holds it.
    std::unique_lock<std::mutex> held(record->configMutex);
    adopted.enqueueMCCFDataAndPoseForProcessing(dots(1.0), VL::Matrix4::identity(), 1);
    // The release runs on this thread, which is also the one that locked the mutex, as std::mutex
    // requires. No recorder is connected to this front end, so polling the pending state replaces
    // await.
    EXPECT_TRUE(returnsWhileHeld(
        [&] {
            while (adopted.stillProcessingLatestInput()) std::this_thread::yield();
        },
        [&] { held.unlock(); }));
    adopted.stopThread();
}

TEST_F(FrontEnd, WithoutAPipelineOrCallbacksRequestsGetNoResultAndNothingFails) {
    depth.setUseDefaultDepth(false);
    depth.destroy();  // no worker: the clean-up runs here
    EXPECT_FALSE(depth.useBackgroundProcessing());
    EXPECT_FALSE(depth.backgroundThreadHasResult());
    EXPECT_FALSE(depth.backgroundThreadIsProcessing());
    const unsigned char side = 0;
    depth.setControllerMeshPath(side, "/nowhere.obj");
    depth.startThread();
    const float t = 0;
    depth.enqueuePoseDataForWarping(VL::Matrix4::identity(), t, VL::Matrix4(), VL::Matrix4());
    // Without a pipeline the request is still answered, so an application waiting for its callback
    // is not left hanging.
    EXPECT_EQ(recorder.await(1).at(0).status, 1);
    depth.cleanGLContextIfNeededAndMakeSureThreadsAreFinished();
    depth.connectCallbacksInterface(nullptr);
    // With no callbacks connected there is nothing to await. The test only shows that the request
    // and the shutdown get through.
    full(dots(1.0));
    depth.destroy();  // started by startThread alone: the worker keeps running
    depth.stopThread();
    depth.setDepthFromStereoConfig("{}", false);  // a new pipeline
    EXPECT_FALSE(depth.useBackgroundProcessing());
}

TEST(FrontEndProcessor, ProcessorsWithoutSse41AreRefused) {
    EXPECT_TRUE(QV::DepthFromStereo::isSupportedOnThisCpu());
    // The replaced test applies to the whole process, and the call returns the former one so that
    // it can be put back.
    const ProcessorTest previous = replaceSse41Test([] { return false; });
    EXPECT_FALSE(QV::DepthFromStereo::isSupportedOnThisCpu());
    std::string message;
    try {
        QV::DepthFromStereo refused;
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    // Restored before the message is checked, so the following tests can build front ends again.
    // If the constructor had not thrown, message would be empty and the comparison would fail.
    replaceSse41Test(previous);
    EXPECT_EQ(message, "We require SSE4.1 for some parts of the code, like HFBS");
}

// Every delivered point of a rendered scene, back in the rectified left camera, is the depth of
// OpenCV's block matcher on the same extended views.
TEST_F(FrontEnd, RenderedScenesArriveAsTheBlockMatchersDepthInTheWorld) {
    depth.setDepthFromStereoConfig(kSparseConfig, false);
    depth.init(true);
    const VL::Matrix4 pose =
        VL::Matrix4::identity().rotated(VL::Vector3<float>{0.3f, -0.2f, 0.1f}).translated(0.5f, 1.5f, -2.0f);
    const float f = StereoRig::kFisheyeFocal * 0.8f, baselineMm = StereoRig::kBaselineMetres * 1000.0f;
    // Both views get 96 black columns on the left. The matcher searches to the left in the right
    // view, and without this room it would have no disparity for a wide strip at the left edge.
    const int e = 112 - 16;
    size_t posted = 0;
    for (int w : {320, 640}) {
        const int h = w * 3 / 4;
        // The second size needs new rectification data, hence force.
        rectify(w, h, true);
        for (const testing::NamedScene& scene : testing::standardScenes(w, h)) {
            const testing::RenderedStereoPair pair = testing::renderStereoPair(w, h, scene.planes);
            // The growing timestamp keeps a frame from being taken for a repeat. Each delivery is
            // awaited before the next request, because a newer request replaces a pending one.
            full(StereoRig::rectifiedFrame(pair.left, pair.right, 10.0 + posted), pose);
            const Delivery d = recorder.await(posted + 1).at(posted);
            ++posted;
            ASSERT_EQ(d.status, 0) << scene.name;
            ASSERT_EQ(d.left.size(), size_t(w) * h * 3);

            cv::Mat l = cv::Mat::zeros(h, w + e, CV_8UC1), r = l.clone(), reference;
            pair.left.copyTo(l(cv::Rect(e, 0, w, h)));
            pair.right.copyTo(r(cv::Rect(e, 0, w, h)));
            cv::StereoBM::create(112, 15)->compute(l, r, reference);

            // The rig's rectified cameras are its raw ones: P = pose F. Its inverse as plain rows,
            // since the check runs for every pixel.
            const Eigen::Matrix4f p =
                Eigen::Map<const Eigen::Matrix4f>(pose.data()) * Eigen::Vector4f(1, -1, -1, 1).asDiagonal();
            // Row-major storage puts row k of the inverse at m[4 * k] to m[4 * k + 3], the layout
            // that the loop below reads.
            const Eigen::Matrix<float, 4, 4, Eigen::RowMajor> inverse = p.inverse();
            const float* m = inverse.data();
            int64_t compared = 0, measured = 0, bad = 0;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const float* q = &d.left[(size_t(y) * w + x) * 3];
                    const int16_t d16 = reference.at<int16_t>(y, x + e);
                    if (std::isnan(q[0])) {
                        // A point may be missing only where the matcher found no disparity or
                        // where the depth is below 140 mm. The matcher stores disparities in
                        // sixteenths of a pixel, hence the factor 16.
                        EXPECT_TRUE(d16 <= 0 || f * baselineMm * 16.0f / d16 < 140.0f) << x << "," << y;
                        continue;
                    }
                    float c[3];
                    for (int k = 0; k < 3; ++k)
                        c[k] = m[4 * k] * q[0] + m[4 * k + 1] * q[1] + m[4 * k + 2] * q[2] + m[4 * k + 3];
                    // Camera z is in metres and the baseline in millimetres, so z is scaled before
                    // the depth is turned back into a disparity.
                    const float disparity = f * baselineMm / (c[2] * 1000.0f);
                    ASSERT_NEAR(disparity, d16 / 16.0f, 1e-3) << scene.name;
                    ASSERT_NEAR(c[0] / c[2] * f + w / 2.0f, x, 1e-2);
                    ASSERT_NEAR(c[1] / c[2] * f + h / 2.0f, y, 1e-2);
                    ++compared;
                    const float truth = pair.disparity.at<float>(y, x);
                    // Only pixels with a known true disparity enter the bad-pixel rate; the
                    // comparison with the matcher covers every delivered one.
                    if (truth > 0) {
                        ++measured;
                        bad += std::abs(disparity - truth) > 1.0f;
                    }
                }
            // Keeps the test from passing on a mostly empty delivery: at 320 by 240 more than
            // 38400 points must be there.
            EXPECT_GT(compared, w * h / 2) << scene.name;
            const double badRate = measured ? 100.0 * bad / measured : 0.0;
            std::printf("%dx%d %-28s delivered, bad pixels (> 1 px) %.2f %%\n", w, h, scene.name.c_str(),
                        badRate);
            EXPECT_LT(badRate, 5.0) << scene.name;
        }
    }
}

}  // namespace
}  // namespace norvik
