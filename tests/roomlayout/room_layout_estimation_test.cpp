/*
 * Exercises QV::RoomLayoutEstimation, the front end that takes stereo frames with camera poses and
 * answers with a ground plane equation. The FrontEnd fixture gives it a pipeline of fake stages,
 * whose script records what was requested and hands out chosen planes, so that timing, pose
 * copying, rectification and lifetime can be checked separately. A frame's step runs on the
 * pipeline's queue, and its planes become readable once a later frame has applied them. The
 * remaining tests use the built-in stages, at the end on a rendered room whose floor height is
 * known.
 */
#include "QV/RoomLayoutEstimation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../core/gate.h"
#include "../support/rendered_room.h"
#include "../support/scene_walks.h"
#include "fake_stages.h"
#include "roomlayout/room_layout_estimation_that.h"

namespace {

using kv::test::FakeStageScript;
using kv::test::groundRecord;

// A small fisheye stereo rig whose cameras arrived at the given time; rise lifts camera 1.
VL::MultiCameraColorFrame stereoFrame(double arrival, float rise = 0.002f, int cameras = 2) {
    const int w = 32, h = 24;
    std::vector<std::uint8_t> pixels(size_t(w * h), 128);
    VL::SampleBuffer samples[2] = {{pixels.data(), std::int32_t(pixels.size())},
                                   {pixels.data(), std::int32_t(pixels.size())}};
    VL::Intrinsics pinholes[2];
    VL::KBIntrinsics fisheye[2];
    fisheye[0].setKBIntrinsics(0.4f * w, 0.4f * w, 0.5f * w, 0.5f * h, 0.01f, -0.002f, 0.f, 0.f, w, h);
    fisheye[1].setKBIntrinsics(0.41f * w, 0.405f * w, 0.51f * w, 0.49f * h, 0.012f, -0.001f, 0.f, 0.f, w, h);
    VL::Extrinsics extrinsics[2];
    extrinsics[0].setExtrinsics(0, 0, 0, 0, 0, 0, 1);
    // The sine and cosine of 0.015 form a unit quaternion that turns camera 1 by 0.03 rad about y,
    // so the pair is not parallel and rectification has something to correct.
    extrinsics[1].setExtrinsics(0.1f, rise, -0.001f, 0.f, std::sin(0.015f), 0.f, std::cos(0.015f));
    VL::WhiteBalanceGains gains[2];
    const float zeros[2] = {0, 0};
    const double presentation[2] = {arrival - 0.01, arrival - 0.01};
    const double arrivals[2] = {arrival, arrival};
    const double exposures[2] = {0.01, 0.01};
    VL::MultiCameraColorFrame frame;
    EXPECT_TRUE(VL::createMultiCameraColorFrameWithMetadata(frame, cameras, pinholes, fisheye, extrinsics,
                                                            zeros, zeros, gains, samples, "kb_stereo",
                                                            presentation, arrivals, exposures, 0));
    return frame;
}

VL::Matrix4 cameraPose(float y = -1.6f) {
    VL::Matrix4 pose = VL::Matrix4::identity();
    pose.atRowCol(1, 3) = y;
    return pose;
}

// NaN in all four components stands for "no ground"; a result that is only partly NaN does not
// pass.
bool allNan(const VL::Vector4& v) {
    return std::isnan(v.x) && std::isnan(v.y) && std::isnan(v.z) && std::isnan(v.w);
}

// A front end whose pipeline runs fake stages; between frames the test drains the pipeline's queue.
struct FrontEnd : ::testing::Test {
    std::shared_ptr<FakeStageScript> script = std::make_shared<FakeStageScript>();
    // A plain view of the state that the estimation handles own; it must not be used once the last
    // handle is gone.
    QV::RoomLayoutEstimation::That* that = nullptr;
    std::unique_ptr<QV::RoomLayoutEstimation> estimation;

    // TimeGateTable also calls this before each case, so it builds everything anew, the script
    // included. The former state stays owned by the old estimation until that is replaced on the
    // last line.
    void SetUp() override {
        script = std::make_shared<FakeStageScript>();
        that = new QV::RoomLayoutEstimation::That;
        // Has to come before initialise, which sets up the pipeline from these factories.
        that->stageFactories = kv::test::fakeStageFactories(script);
        that->initialise();
        estimation.reset(new QV::RoomLayoutEstimation(that));
    }
    void frame(double arrival, VL::Matrix4 pose = cameraPose()) {
        estimation->provideFrameAndPose(stereoFrame(arrival), pose);
        // Waits for the queued step, so that the script can be read without racing the queue.
        that->pipeline->drain();
    }
    // One entry for each step that ran, true where exactly {1} was asked for. A frame the time
    // gate turns down still runs a step and shows up as false.
    std::vector<bool> groundRequests() const {
        std::vector<bool> requests;
        for (const kv::PlaneKinds& kinds : script->kindsSeen) requests.push_back(kinds == kv::PlaneKinds{1});
        return requests;
    }
};

TEST_F(FrontEnd, TimeGateTable) {
    // Time counts from the last frame that made a request, not from the last frame: 0.06 passes
    // because it is 0.06 s after 0.00, though only 0.03 s after its predecessor. The limit lies
    // slightly above 0.05, since 1.05 - 1.0 comes to 0.05000000000000004 in double and is refused,
    // while 0.0500001 passes. The NaN frame leaves 3.0 in place as the known time.
    struct Case {
        const char* name;
        std::vector<double> times;
        std::vector<bool> requested;
    } cases[] = {
        {"first frame, then more than 0.05 s", {0.00, 0.03, 0.06, 0.12}, {true, false, true, true}},
        {"0.05 s in double is not enough", {1.0, 1.05, 1.0500001}, {true, false, true}},
        {"a clock going back starts over", {5.0, 5.1, 2.0, 2.03, 2.1}, {true, true, true, false, true}},
        {"NaN times never request once a time is known", {3.0, std::nan(""), 3.2}, {true, false, true}},
    };
    for (const Case& c : cases) {
        SetUp();
        for (double t : c.times) frame(t);
        EXPECT_EQ(groundRequests(), c.requested) << c.name;
    }
}

TEST_F(FrontEnd, NanTimesRequestUntilATimeIsKnown) {
    frame(std::nan(""));
    frame(std::nan(""));
    EXPECT_EQ(groundRequests(), (std::vector<bool>{true, true}));
    // A NaN arrival leaves the last time unknown, so the next frame has nothing to be too close
    // to.
    EXPECT_TRUE(std::isnan(that->lastStepTime));
}

TEST_F(FrontEnd, GroundBecomesVisibleOneCallLater) {
    EXPECT_TRUE(allNan(estimation->getGroundPlaneEquationInWorld()));
    script->found = {{groundRecord(1, 1.5)}};
    // The step's compute is held until the call has applied what was pending, so its events can
    // only arrive after the call: the query itself applies nothing.
    Gate gate;
    // Occupies the queue, so the step queued by the next frame has to wait behind it.
    kv::cxx_dispatch_async(that->pipeline->queue(), 0, [&gate] { gate.pass(); });
    ASSERT_TRUE(gate.waitUntilEntered());
    estimation->provideFrameAndPose(stereoFrame(0.0), cameraPose());
    gate.open();
    that->pipeline->drain();
    EXPECT_TRUE(allNan(estimation->getGroundPlaneEquationInWorld())) << "the query applies no events";
    // Only 0.01 s later, too soon for another ground request; this frame is here to apply the
    // events of the first.
    frame(0.01);
    const VL::Vector4 ground = estimation->getGroundPlaneEquationInWorld();
    EXPECT_EQ(ground.x, 0.0f);
    EXPECT_EQ(ground.y, -1.0f);
    EXPECT_EQ(ground.z, 0.0f);
    EXPECT_EQ(ground.w, 1.5f);

    estimation->reset();
    EXPECT_TRUE(allNan(estimation->getGroundPlaneEquationInWorld())) << "reset forgets every plane";
}

TEST_F(FrontEnd, GroundWithoutNormalIsNan) {
    script->found = {{groundRecord(1, 1.5)}, {groundRecord(1, 1.5)}};
    // A normal of zero length describes no plane, whatever its d.
    script->found[1][0].plane = {0, 0, 0, 1.5};
    frame(0.0);
    frame(0.1);
    // Three frames are needed: the step at 0.1 delivers the invalid update, and only the call at
    // 0.2 applies it.
    frame(0.2);
    EXPECT_EQ(estimation->getGroundPlaneEquationInWorld().w, 1.5f)
        << "the invalid update does not replace it";
    // With an empty store in place there is no ground to report.
    that->planeStore.reset(new kv::PlaneStore);
    EXPECT_TRUE(allNan(estimation->getGroundPlaneEquationInWorld()));
}

TEST_F(FrontEnd, PoseBottomRowIsIgnored) {
    VL::Matrix4 pose = cameraPose(-1.25f);
    // NaN spreads through arithmetic, so any use of the bottom row would show up in the pose
    // compared below.
    pose.atRowCol(3, 0) = std::nanf("");
    pose.atRowCol(3, 3) = std::nanf("");
    pose.atRowCol(0, 3) = 0.5f;
    frame(0.0, pose);
    ASSERT_EQ(script->sourceAnswered, (std::vector<bool>{true}));
    const float* m = script->lastLatest.pose.m;
    // Twelve floats, column by column: the three rotation columns, then the translation (0.5,
    // -1.25, 0).
    EXPECT_EQ(std::vector<float>(m, m + 12),
              (std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1, 0.5f, -1.25f, 0}));
    EXPECT_TRUE(script->lastLatest.frame);
}

TEST_F(FrontEnd, RectificationComputedOnceFromTheFirstFrame) {
    const VL::MultiCameraColorFrame first = stereoFrame(0.0, 0.002f);
    VL::Intrinsics rectified;
    VL::KBIntrinsics fisheye[2];
    VL::Matrix4 expected[2];
    ASSERT_TRUE(
        first.computeRectifiedStereoCalibration(static_cast<double>(0.7f), &rectified, fisheye, expected));

    const VL::MultiCameraColorFrame other = stereoFrame(0.1, 0.03f);
    VL::Matrix4 different[2];
    ASSERT_TRUE(
        other.computeRectifiedStereoCalibration(static_cast<double>(0.7f), &rectified, fisheye, different));
    // Makes sure the two rigs really differ; otherwise the checks below would pass even if the
    // calibration were computed again.
    ASSERT_FALSE(different[0].isApprox(expected[0]));

    estimation->provideFrameAndPose(first, cameraPose());
    // Exact comparison of all sixteen elements, stricter than isApprox, so a recomputed matrix
    // that is merely close would fail.
    auto same = [](const VL::Matrix4& a, const VL::Matrix4& b) {
        return std::vector<float>(a.data(), a.data() + 16) == std::vector<float>(b.data(), b.data() + 16);
    };
    // Asks with the second rig's frame but expects the first one's result, because the stored
    // calibration wins over the argument.
    EXPECT_TRUE(same(estimation->getRawLeftCameraFromRectifiedLeftCamera(other), expected[0]));
    EXPECT_TRUE(same(that->rawRightFromRectifiedRight, expected[1]));
    estimation->provideFrameAndPose(other, cameraPose());
    // Reset forgets the planes but keeps the calibration.
    estimation->reset();
    EXPECT_TRUE(same(estimation->getRawLeftCameraFromRectifiedLeftCamera(other), expected[0]));

    QV::RoomLayoutEstimation fresh;
    EXPECT_TRUE(same(fresh.getRawLeftCameraFromRectifiedLeftCamera(other), different[0]))
        << "the query alone computes it too";
}

TEST_F(FrontEnd, FramesWithoutTheStereoPairThrow) {
    EXPECT_THROW(estimation->provideFrameAndPose(stereoFrame(0.0, 0.002f, 1), cameraPose()),
                 std::out_of_range);
    EXPECT_TRUE(script->kindsSeen.empty()) << "no step runs";
    // The throw comes before the frame is counted or a step is queued, so a refused frame leaves
    // no trace. The empty frame below likewise leaves the count at 1.
    EXPECT_EQ(that->frameCount, 0);
    frame(0.0);
    EXPECT_THROW(estimation->provideFrameAndPose(VL::MultiCameraColorFrame(), cameraPose()),
                 std::out_of_range);
    EXPECT_EQ(that->frameCount, 1);
}

TEST_F(FrontEnd, LastHandleStopsTheQueueAfterItsComputation) {
    Gate gate;
    // Stops the step inside its computation until the gate opens, so the handles can be dropped
    // while it is still running.
    script->duringCompute = [&] { gate.pass(); };
    script->found = {{groundRecord(1, 1.5)}};
    // A weak pointer, so the test itself does not keep the queue alive.
    const std::weak_ptr<kv::cxx_dispatch_queue> queue = that->pipeline->queue();
    estimation->provideFrameAndPose(stereoFrame(0.0), cameraPose());
    ASSERT_TRUE(gate.waitUntilEntered());
    {
        // Both handles end with this block while the fixture's own remains, so the shared state
        // has to survive them.
        QV::RoomLayoutEstimation copy = *estimation;
        QV::RoomLayoutEstimation assigned;
        assigned = copy;
    }
    EXPECT_FALSE(queue.expired()) << "copies share the one state";
    // The opening comes from another thread because the reset below waits for the running
    // computation; opening the gate after it on this thread would block forever.
    std::thread opener([&] { gate.open(); });
    estimation.reset();
    opener.join();
    // When reset returns, the computation has ended and the queue is gone, so the gate on this
    // stack is no longer in use.
    EXPECT_TRUE(queue.expired());
}

TEST(RoomLayoutEstimation, BuiltInStagesGiveNoGround) {
    QV::RoomLayoutEstimation estimation;
    EXPECT_TRUE(allNan(estimation.getGroundPlaneEquationInWorld()));
    // Uniform grey images at 0.1 s spacing pass the time gate but hold nothing to detect a plane
    // from. The frame after the reset checks that the front end goes on working.
    for (int i = 0; i < 3; ++i) estimation.provideFrameAndPose(stereoFrame(0.1 * i), cameraPose());
    estimation.reset();
    estimation.provideFrameAndPose(stereoFrame(0.5), cameraPose());
    EXPECT_TRUE(allNan(estimation.getGroundPlaneEquationInWorld()));
}

TEST(RoomLayoutEstimation, BuiltInConfiguration) {
    const kv::Json config(kv::builtInRoomLayoutConfiguration());
    const kv::Json& detector = config["patchTrackingPlaneDetectorConfig"];
    ASSERT_TRUE(detector.is_object());
    // The exact count means that an entry added to the configuration has to be added here as well.
    EXPECT_EQ(detector.object_items().size(), 5u);
    EXPECT_EQ(detector["keyframingStrategy"].string_value(), "minPoseDeltaOrTimeBased");
    EXPECT_EQ(detector["minDegreeToDeviateFromHorizontalRay"].number_value(), 40.0);
    // This is 0.2 rounded to float and widened to double; a plain 0.2 would not compare equal.
    EXPECT_EQ(detector["minTimeToAddKeyframeInSeconds"].number_value(), 0.20000000298023224);
    EXPECT_TRUE(detector["yLowerBoundAppliedToCurrCameraInMeters"].is_integer());
    EXPECT_EQ(detector["yLowerBoundAppliedToCurrCameraInMeters"].int_value(), 2);
    EXPECT_EQ(detector["yUpperBoundAppliedToCurrCameraInMeters"].number_value(), 0.75);
}

}  // namespace

namespace {

// The first ground comes on frame 9; with the table, the floor outweighs it from frame 33. The long
// walk goes well past that (the pipeline runs at the lowest priority, so a busy machine stretches
// every frame), the short one runs at half the size to a few frames past the first ground.
const kv::test::PinholeCamera kSceneCamera = kv::test::kShortSceneWalks
                                                 ? kv::test::PinholeCamera{225, 225, 160, 120, 320, 240}
                                                 : kv::test::PinholeCamera{};
constexpr int kSceneFrames = kv::test::sceneWalkFrames(60, 20);

// A stereo frame of the rendered room: pinhole cameras without distortion, with matching
// Kannala-Brandt blocks so that the front end's rectification has its fisheye cameras.
VL::MultiCameraColorFrame roomFrame(const kv::test::RoomOptions& options, int k) {
    const kv::test::PinholeCamera& c = kSceneCamera;
    // Asks for k + 1 images so that index k exists; the extra true selects the second camera's
    // view.
    const cv::Mat images[2] = {kv::test::roomPathImages(options, c, k + 1)[k],
                               kv::test::roomPathImages(options, c, k + 1, true)[k]};
    VL::SampleBuffer samples[2] = {{images[0].data, std::int32_t(images[0].total())},
                                   {images[1].data, std::int32_t(images[1].total())}};
    VL::Intrinsics pinholes[2] = {c.intrinsics(), c.intrinsics()};
    VL::KBIntrinsics fisheye[2];
    for (VL::KBIntrinsics& f : fisheye)
        f.setKBIntrinsics(float(c.fx), float(c.fy), float(c.cx), float(c.cy), 0.f, 0.f, 0.f, 0.f, c.width,
                          c.height);
    VL::Extrinsics extrinsics[2];
    extrinsics[0].setExtrinsics(0, 0, 0, 0, 0, 0, 1);
    // Moved along x without any turn, so the pair is already parallel, unlike the rig in
    // stereoFrame.
    extrinsics[1].setExtrinsics(kv::test::kStereoBaseline, 0, 0, 0, 0, 0, 1);
    VL::WhiteBalanceGains gains[2];
    const float zeros[2] = {0, 0};
    const double t = kv::test::roomFrameTime(k);
    const double times[2] = {t, t};
    const double exposures[2] = {0.0, 0.0};
    VL::MultiCameraColorFrame frame;
    EXPECT_TRUE(VL::createMultiCameraColorFrameWithMetadata(frame, 2, pinholes, fisheye, extrinsics, zeros,
                                                            zeros, gains, samples, "kb_stereo", times, times,
                                                            exposures, 0));
    return frame;
}

VL::Matrix4 toMatrix4(const kv::Affine3x4& pose) {
    VL::Matrix4 m = VL::Matrix4::identity();
    for (int row = 0; row < 3; ++row) {
        // The source holds its columns one after another: row 1, column 2 is m[7], and the
        // translation's y is m[10].
        for (int col = 0; col < 3; ++col) m.atRowCol(row, col) = pose.m[row + 3 * col];
        m.atRowCol(row, 3) = pose.m[9 + row];
    }
    return m;
}

struct GroundCase {
    double floorHeight;
    bool table;
};

// Without these the test names and gtest's listing show the record's raw bytes, padding included.
void PrintTo(const GroundCase& c, std::ostream* out) {
    *out << "floor " << c.floorHeight << " m" << (c.table ? " with a table" : "");
}

std::string groundCaseName(const ::testing::TestParamInfo<GroundCase>& info) {
    // The height goes into the name as whole millimetres, since test names may not contain a
    // decimal point: 1.565 gives Floor1565mm. Rounding guards against a product just below 1565,
    // which truncation would turn into 1564.
    const long millimetres = std::lround(info.param.floorHeight * 1000.0);
    return "Floor" + std::to_string(millimetres) + "mm" + (info.param.table ? "WithTable" : "");
}

class FrontEndScene : public ::testing::TestWithParam<GroundCase> {};

// The built-in stages on the rendered room: the floor becomes the ground plane.
TEST_P(FrontEndScene, FindsTheFloorAsTheGroundPlane) {
    kv::test::RoomOptions options;
    options.floorHeight = GetParam().floorHeight;
    options.table = GetParam().table;
    auto* that = new QV::RoomLayoutEstimation::That;
    // No stage factories are set here, so the built-in stages run. The estimation takes over the
    // state on the next line, and the raw pointer serves only to drain the queue.
    that->initialise();
    QV::RoomLayoutEstimation estimation(that);
    int firstGround = -1;
    VL::Vector4 ground;
    for (int k = 0; k < kSceneFrames; ++k) {
        estimation.provideFrameAndPose(roomFrame(options, k), toMatrix4(kv::test::roomPathPose(k)));
        // Draining after each frame keeps the walk in step, so the frame of the first ground does
        // not depend on the machine's speed.
        that->pipeline->drain();
        ground = estimation.getGroundPlaneEquationInWorld();
        // Records the frame on which the ground can first be read, which is at least one after the
        // frame whose step found it.
        if (firstGround < 0 && !allNan(ground)) firstGround = k;
    }
    ASSERT_GE(firstGround, 0);
    EXPECT_EQ(ground.x, 0.0f);
    EXPECT_EQ(ground.y, -1.0f);
    EXPECT_EQ(ground.z, 0.0f);
    // Checks the ground at the end of the walk, not the first one found, because with a table the
    // floor takes over only later.
    EXPECT_NEAR(ground.w, GetParam().floorHeight, 0.02);
    std::printf("front end, floor %.3f m%s: first ground on frame %d, d = %.4f m\n", GetParam().floorHeight,
                GetParam().table ? " with a table" : "", firstGround, ground.w);
}

// The short walk ends before the floor outweighs the table.
std::vector<GroundCase> groundCases() {
    if (kv::test::kShortSceneWalks) return {GroundCase{1.565, false}};
    return {GroundCase{1.565, false}, GroundCase{1.565, true}};
}

INSTANTIATE_TEST_SUITE_P(Rooms, FrontEndScene, ::testing::ValuesIn(groundCases()), groundCaseName);

}  // namespace
