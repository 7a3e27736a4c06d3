// The floor on the road an application takes: the stand-in tracking service, a second process,
// renders its fisheye stereo pairs; the session reads them and camera 0's poses; each pair is
// converted to rectified pinhole cameras and handed to the room-layout front end.

#include "QV/RoomLayoutEstimation.h"
#include "QV/XRSession.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "../../tools/xr_service_standin/demo_scene.h"
#include "../../tools/xr_service_standin/standin_launcher.h"
#include "platform/named_object.h"
#include "roomlayout/room_layout_estimation_that.h"
#include "sensor/frames/multi_camera_color_frame_that.h"

namespace {

using standin::DemoScene;

// Frames are asked for by their capture times, so the walk does not depend on how fast this
// machine runs: the service keeps its whole path. The walk is taken from where the front end
// sees the ground early, so that the sanitizer tree's short walk gets well past it.
constexpr double kStartTime = 517.9;

// The service in a name space of its own, a session on it, and a front end fed the way an
// application feeds it.
class StandInFloor : public ::testing::Test {
  protected:
    void SetUp() override {
        scope_ = "floor" + std::to_string(getpid());
        setenv(kv::platform::kObjectNamespaceVariable, scope_.c_str(), 1);
        standIn_ = std::make_unique<standin::Launcher>(
            std::string(VANTORIX_TOOLS_DIR) + "/xr_service_standin", std::vector<std::string>{"--demo"});
        ASSERT_TRUE(standIn_->start());
        ASSERT_EQ(session_.connectToServer(nullptr), QV::XRStatusSuccess);
        ASSERT_EQ(session_.startTracking(QV::XRSessionSettings()), QV::XRStatusSuccess);
        that_ = new QV::RoomLayoutEstimation::That;
        that_->initialise();
        layout_ = std::make_unique<QV::RoomLayoutEstimation>(that_);
    }
    void TearDown() override {
        session_.disconnectFromServer();
        standIn_.reset();
        standin::removeObjectsOfScope(scope_);
        unsetenv(kv::platform::kObjectNamespaceVariable);
    }

    // Stereo frame k of the walk, converted to rectified pinhole cameras, and the pose of its
    // rectified camera 0 in the front end's world (y down).
    VL::MultiCameraColorFrame convertedPair(int k, VL::Matrix4& pose) {
        const double taken = kStartTime + k / DemoScene::kCameraRate;
        VL::MultiCameraColorFrame pair;
        // Half a frame late, to be clear of the frame before.
        EXPECT_EQ(session_.readLastStereoPair(pair, taken + 0.5 / DemoScene::kCameraRate, VL::OwnImage),
                  QV::XRStatusSuccess);
        EXPECT_EQ(pair.getNumberOfCameras(), 2);
        EXPECT_NEAR(pair.timestamp(0), taken, 1e-9) << k;
        QV::XRPose cameraZero;
        EXPECT_EQ(session_.readLastWorldFromCameraPose(QV::XRFrameOfReferenceDefault, cameraZero,
                                                       pair.timestamp(0)),
                  QV::XRStatusSuccess);
        EXPECT_EQ(cameraZero.timestamp, pair.timestamp(0));
        // Taken from the fisheye cameras of the first frame, before a conversion replaces them.
        const VL::Matrix4 rawFromRectified = layout_->getRawLeftCameraFromRectifiedLeftCamera(pair);
        // The rectified cameras keep the fisheyes' focal length, and with it the centre's resolution.
        pair.convertKBToPH(true, true, 1.0, false, false);
        // The service's world has y up, the front end's y down.
        VL::Matrix4 yDownFromYUp = VL::Matrix4::identity();
        yDownFromYUp.atRowCol(1, 1) = -1.0f;
        yDownFromYUp.atRowCol(2, 2) = -1.0f;
        pose = yDownFromYUp * cameraZero.worldFromCamera * rawFromRectified;
        return pair;
    }

    std::string scope_;
    std::unique_ptr<standin::Launcher> standIn_;
    QV::XRSession session_;
    QV::RoomLayoutEstimation::That* that_ = nullptr;
    std::unique_ptr<QV::RoomLayoutEstimation> layout_;
};

// One converted camera: its grey pixels, pinhole intrinsics and pose (world y down from camera).
struct View {
    cv::Mat image;
    VL::Intrinsics k;
    VL::Matrix4 pose;
};

View viewOf(const VL::MultiCameraColorFrame& pair, int camera, const VL::Matrix4& cameraZero) {
    const VL::ColorFrame frame = pair.getColorFrame(camera);
    View view;
    view.k = frame.intrinsics();
    view.image = cv::Mat(frame.height(), frame.width(), CV_8U, const_cast<std::uint8_t*>(frame.yData()),
                         frame.ySize() / frame.height())
                     .clone();
    const kv::ExtrinsicsValues& e = pair.that()->frame->camera(camera)->info.extrinsics;
    VL::Matrix4 zeroFromCamera;
    zeroFromCamera.fromExtrinsics(e.tx, e.ty, e.tz, e.qx, e.qy, e.qz, e.qw);
    view.pose = cameraZero * zeroFromCamera;
    return view;
}

// Where b's pixels look at: those whose rays go at least 40 degrees below the horizon, each
// with its grey value and its ray in the world. Pixel centres are at i + 0.5.
struct FloorRays {
    std::vector<double> values, rays;  // one value, three ray components per pixel
};

FloorRays floorRaysOf(const View& b) {
    FloorRays out;
    const auto m = [&b](int r, int c) { return double(b.pose.atRowCol(r, c)); };
    for (int y = 40; y < b.image.rows - 40; y += 3)
        for (int x = 40; x < b.image.cols - 40; x += 3) {
            const double ray[3] = {(x + 0.5 - b.k.cx) / b.k.fx, (y + 0.5 - b.k.cy) / b.k.fy, 1.0};
            double world[3];
            for (int i = 0; i < 3; ++i) world[i] = m(i, 0) * ray[0] + m(i, 1) * ray[1] + m(i, 2) * ray[2];
            const double length = std::sqrt(world[0] * world[0] + world[1] * world[1] + world[2] * world[2]);
            if (world[1] < length * std::sin(40.0 * M_PI / 180.0)) continue;
            out.values.push_back(b.image.at<std::uint8_t>(y, x));
            out.rays.insert(out.rays.end(), world, world + 3);
        }
    return out;
}

// The correlation of b's floor pixels with a's where the plane y = h maps them.
double agreementThroughPlane(const View& a, const View& b, const FloorRays& floor, double h) {
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    int n = 0;
    const auto m = [](const View& v, int r, int c) { return double(v.pose.atRowCol(r, c)); };
    for (size_t p = 0; p < floor.values.size(); ++p) {
        const double* world = &floor.rays[3 * p];
        const double s = (h - m(b, 1, 3)) / world[1];
        double offset[3], inA[3];
        for (int i = 0; i < 3; ++i) offset[i] = m(b, i, 3) + s * world[i] - m(a, i, 3);
        for (int i = 0; i < 3; ++i)
            inA[i] = m(a, 0, i) * offset[0] + m(a, 1, i) * offset[1] + m(a, 2, i) * offset[2];
        if (inA[2] <= 0) continue;
        const double u = a.k.fx * inA[0] / inA[2] + a.k.cx - 0.5, v = a.k.fy * inA[1] / inA[2] + a.k.cy - 0.5;
        if (!(u >= 0 && v >= 0 && u < a.image.cols - 1 && v < a.image.rows - 1)) continue;
        const int u0 = int(u), v0 = int(v);
        const double fu = u - u0, fv = v - v0;
        const std::uint8_t* top = a.image.ptr<std::uint8_t>(v0) + u0;
        const std::uint8_t* bottom = a.image.ptr<std::uint8_t>(v0 + 1) + u0;
        const double va =
            (1 - fv) * ((1 - fu) * top[0] + fu * top[1]) + fv * ((1 - fu) * bottom[0] + fu * bottom[1]);
        const double vb = floor.values[p];
        sa += va;
        sb += vb;
        saa += va * va;
        sbb += vb * vb;
        sab += va * vb;
        ++n;
    }
    if (n < 1000) return -1.0;
    return (sab - sa * sb / n) / std::sqrt((saa - sa * sa / n) * (sbb - sb * sb / n));
}

// The floor height from 1.5 to 1.7 m at which two views agree best: in steps of 4 mm, then of
// 1 mm around the best of those.
double bestFloorHeight(const View& a, const View& b) {
    const FloorRays floor = floorRaysOf(b);
    double best = 1.6, bestAgreement = -2;
    const auto search = [&](int from, int to, int step) {
        for (int mm = from; mm <= to; mm += step) {
            const double agreement = agreementThroughPlane(a, b, floor, mm / 1000.0);
            if (agreement > bestAgreement) {
                bestAgreement = agreement;
                best = mm / 1000.0;
            }
        }
    };
    search(1500, 1700, 4);
    const int coarse = static_cast<int>(std::lround(best * 1000.0));
    search(coarse - 3, coarse + 3, 1);
    return best;
}

// An application that holds a pair's capture time, and asks for the pair or the pose at that
// time, gets that very pair and its pose, not the frame before. Around 4.1 s and 8.2 s the
// frame times times the rate fall just short of whole numbers.
TEST_F(StandInFloor, APairAskedForAtItsOwnCaptureTimeIsThatPair) {
    for (int frame : {122, 123, 245, 246, 247}) {
        VL::MultiCameraColorFrame pair, again;
        ASSERT_EQ(session_.readLastStereoPair(pair, (frame + 0.5) / DemoScene::kCameraRate, VL::OwnImage),
                  QV::XRStatusSuccess);
        const double taken = pair.timestamp(0);
        ASSERT_EQ(session_.readLastStereoPair(again, taken, VL::OwnImage), QV::XRStatusSuccess);
        EXPECT_EQ(again.timestamp(0), taken) << "frame " << frame;
        QV::XRPose pose;
        ASSERT_EQ(session_.readLastWorldFromCameraPose(QV::XRFrameOfReferenceDefault, pose, taken),
                  QV::XRStatusSuccess);
        EXPECT_EQ(pose.timestamp, taken) << "frame " << frame;
    }
}

// Without the detector: the converted cameras of one pair, and camera 0 half a second apart,
// line up through the scene's floor. This holds only when the pixels carry the calibration
// that rendered them, the extrinsics are the rig's and the poses are camera 0's at the capture
// time.
TEST_F(StandInFloor, ConvertedViewsLineUpThroughTheFloor) {
    const double floor = -DemoScene::kFloorHeight;
    std::vector<View> zeros;
    for (int k : {0, 15, 30}) {
        VL::Matrix4 pose;
        const VL::MultiCameraColorFrame pair = convertedPair(k, pose);
        ASSERT_EQ(pair.getNumberOfCameras(), 2);
        zeros.push_back(viewOf(pair, 0, pose));
        EXPECT_NEAR(bestFloorHeight(zeros.back(), viewOf(pair, 1, pose)), floor, 0.003)
            << "stereo, frame " << k;
    }
    EXPECT_NEAR(bestFloorHeight(zeros[0], zeros[1]), floor, 0.003) << "frames 0 and 15";
    EXPECT_NEAR(bestFloorHeight(zeros[1], zeros[2]), floor, 0.003) << "frames 15 and 30";
}

// The front end's built-in stages find the floor within 2 cm and 1 degree by frame 16 and keep
// it there to the end of the walk.
TEST_F(StandInFloor, TheFrontEndFindsTheFloor) {
    constexpr int kBound = 16;
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer tree's service renders slowly: its walk ends soon after the bound.
    constexpr int kFrames = kBound + 2;
#else
    constexpr int kFrames = 40;
#endif
    int first = -1;
    VL::Vector4 ground, firstGround;
    for (int k = 0; k < kFrames; ++k) {
        VL::Matrix4 pose;
        const VL::MultiCameraColorFrame pair = convertedPair(k, pose);
        ASSERT_EQ(pair.getNumberOfCameras(), 2);
        layout_->provideFrameAndPose(pair, pose);
        // Each step's detection runs to its end before the next frame, as on an idle machine.
        that_->pipeline->drain();
        ground = layout_->getGroundPlaneEquationInWorld();
        if (first < 0 && !std::isnan(ground.x)) {
            first = k;
            firstGround = ground;
        }
        if (k < kBound) continue;
        ASSERT_FALSE(std::isnan(ground.x)) << "no ground by frame " << k;
        EXPECT_LT(std::fabs(DemoScene::floorHeightError(ground.x, ground.y, ground.z, ground.w)), 0.02)
            << "frame " << k << ": " << ground.w;
        EXPECT_LT(DemoScene::floorTiltDegrees(ground.x, ground.y, ground.z), 1.0) << "frame " << k;
    }
    std::printf(
        "stand-in floor: first ground on frame %d, %.1f mm from the floor then, %.1f mm after %d frames\n",
        first,
        1000.0 * DemoScene::floorHeightError(firstGround.x, firstGround.y, firstGround.z, firstGround.w),
        1000.0 * DemoScene::floorHeightError(ground.x, ground.y, ground.z, ground.w), kFrames);
}

}  // namespace
