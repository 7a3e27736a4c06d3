/*
 * Runs whole triangulators over rendered camera walks through a room and checks the planes they
 * announce. runScene feeds the frames in order, with their times and poses, to one or more
 * triangulators and returns the calls of each and the frame of its first plane. checkFloor judges
 * these calls against the known floor height, while the control scenes demand that no plane lies
 * near the floor. A walk has to reach past the first plane, or the floor checks have nothing to
 * judge.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cctype>
#include <cstring>
#include <memory>
#include <ostream>
#include <map>
#include <string>
#include <vector>

#include "planedetector/patch_tracking_plane_detector.h"
#include "planedetector/point_triangulator/reference_point_triangulator.h"
#include "roomlayout/room_layout_estimation_that.h"
#include "../../support/rendered_room.h"
#include "../../support/scene_walks.h"

namespace kv {
namespace {

struct Call {
    bool added;
    HorizontalPlane plane;
};

class RecordingListener : public DetectedPlaneListener {
  public:
    std::vector<Call> calls;
    void planeAdded(const HorizontalPlane& plane) override { calls.push_back({true, plane}); }
    void planeUpdated(const HorizontalPlane& plane) override { calls.push_back({false, plane}); }
    // A removal counts as a failure at once and is not recorded, so calls holds additions and
    // updates only.
    void planeRemoved(std::uint64_t) override { ADD_FAILURE() << "the mode never removes a plane"; }

    // The latest state of every plane, by id.
    std::map<std::uint64_t, HorizontalPlane> latest() const {
        std::map<std::uint64_t, HorizontalPlane> out;
        for (const Call& call : calls) out[call.plane.id] = call.plane;
        return out;
    }
};

PatchTrackingPlaneDetectorSettings builtInSettings() {
    PatchTrackingPlaneDetectorSettings settings;
    const Json::object configuration = builtInRoomLayoutConfiguration();
    readPatchTrackingPlaneDetectorSettings(settings, configuration.at("patchTrackingPlaneDetectorConfig"));
    return settings;
}

// The short walks run at half the size, up to a few frames past the first plane (frame 14 of the
// stereo walk, 25 to 27 of the single-camera ones).
const test::PinholeCamera kSceneCamera =
    test::kShortSceneWalks ? test::PinholeCamera{225, 225, 160, 120, 320, 240} : test::PinholeCamera{};
// 32 and 20 lie a few frames past the first planes on frames 27 and 14; a walk that stopped
// earlier would leave no calls to check.
constexpr int kSceneFrames = test::sceneWalkFrames(150, 32);
constexpr int kStereoSceneFrames = test::sceneWalkFrames(150, 20);
// Both planes of the table scene need the longer stretch.
constexpr int kTableSceneFrames = test::sceneWalkFrames(150, 40);

struct SceneRun {
    std::vector<Call> calls;
    // Stays at -1 when no plane was announced, since 0 is a valid frame.
    int firstPlaneFrame = -1;
};

// Runs modes over the scene's frames, all of them on the same frames.
std::vector<SceneRun> runScene(const test::RoomOptions& options,
                               const PatchTrackingPlaneDetectorSettings& settings, int frames, bool stereo,
                               bool still = false, int modes = 1) {
    const test::PinholeCamera& camera = kSceneCamera;
    const std::vector<cv::Mat>& firstImages = test::roomPathImages(options, camera, frames, false, still);
    const std::vector<cv::Mat>* secondImages =
        stereo ? &test::roomPathImages(options, camera, frames, true, still) : nullptr;
    std::vector<std::unique_ptr<ReferencePointTriangulator>> triangulators;
    // Created at full size because each triangulator is given the address of its element; growing
    // the vector later could move the listeners and leave those addresses dangling.
    std::vector<RecordingListener> listeners(static_cast<std::size_t>(modes));
    for (int m = 0; m < modes; ++m) {
        triangulators.push_back(std::make_unique<ReferencePointTriangulator>(settings));
        triangulators.back()->setListener(&listeners[static_cast<std::size_t>(m)]);
    }
    std::vector<SceneRun> runs(static_cast<std::size_t>(modes));
    for (int k = 0; k < frames; ++k) {
        const Affine3x4 pose = test::roomPathPose(k, still);
        const GrayCameraImage image =
            test::toCameraImage(firstImages[k], camera, test::roomFrameTime(k), false);
        // Stays empty in single-camera runs, where processFrame receives it as a second image
        // without pixels.
        GrayCameraImage second;
        if (secondImages)
            second = test::toCameraImage((*secondImages)[k], camera, test::roomFrameTime(k), true);
        // The same image objects go to each mode, so a difference between two runs comes from the
        // modes and not from their input.
        for (int m = 0; m < modes; ++m) {
            triangulators[m]->processFrame(image, second, pose, GrayCameraImage());
            if (runs[m].firstPlaneFrame < 0 && !listeners[m].calls.empty()) runs[m].firstPlaneFrame = k;
        }
    }
    for (int m = 0; m < modes; ++m) runs[m].calls = listeners[m].calls;
    return runs;
}

// Compares without tolerance, as two runs on the same input have to agree exactly. The pose goes
// through memcmp, which also tells 0.0 from -0.0; of the footprint only the number of corners is
// compared.
bool samePlane(const HorizontalPlane& a, const HorizontalPlane& b) {
    return a.id == b.id && a.offset == b.offset && a.extentX == b.extentX && a.extentZ == b.extentZ &&
           std::memcmp(a.pose.m, b.pose.m, sizeof a.pose.m) == 0 && a.footprint.size() == b.footprint.size();
}

// Every call announces a horizontal plane with a sound pose and extents; the floor's calls stay
// within tolerance of h. Returns the largest error of the floor's offsets.
double checkFloor(const std::vector<Call>& calls, double h, double tolerance) {
    // An error of 0 would pass the tolerance check even with no calls, so found separately demands
    // at least one plane near h.
    double worst = 0.0;
    bool found = false;
    for (const Call& call : calls) {
        const HorizontalPlane& p = call.plane;
        EXPECT_EQ(p.normal[0], 0.0);
        EXPECT_EQ(p.normal[1], -1.0);
        EXPECT_EQ(p.normal[2], 0.0);
        // The float entry is widened to double here, so equality also requires that offset carries
        // no digits beyond single precision.
        EXPECT_EQ(static_cast<double>(p.pose.m[10]), p.offset);
        EXPECT_TRUE(std::isfinite(p.extentX) && p.extentX > 0.0f);
        EXPECT_TRUE(std::isfinite(p.extentZ) && p.extentZ > 0.0f);
        // A plane more than 0.1 m from h, such as a table top, is left out of the error, but it
        // has already gone through the checks above.
        if (std::fabs(p.offset - h) > 0.1) continue;
        found = true;
        worst = std::max(worst, std::fabs(p.offset - h));
    }
    EXPECT_TRUE(found) << "no plane near " << h;
    EXPECT_LE(worst, tolerance);
    return worst;
}

TEST(PointTriangulatorScene, FindsTheFloorWithDefaultsTheSameWayTwice) {
    test::RoomOptions options;
    options.floorHeight = 1.21;
    const std::vector<SceneRun> runs =
        runScene(options, PatchTrackingPlaneDetectorSettings(), kSceneFrames, false, false, 2);
    ASSERT_FALSE(runs[0].calls.empty());
    EXPECT_TRUE(runs[0].calls.front().added);
    EXPECT_EQ(runs[0].calls.front().plane.id, 0u);
    const double worst = checkFloor(runs[0].calls, 1.21, 0.02);
    std::printf("defaults, floor 1.21 m: first plane on frame %d, %zu calls, largest error %.4f m\n",
                runs[0].firstPlaneFrame, runs[0].calls.size(), worst);
    // An ASSERT and not an EXPECT, because the loop indexes both lists by the length of the first.
    ASSERT_EQ(runs[0].calls.size(), runs[1].calls.size());
    for (std::size_t i = 0; i < runs[0].calls.size(); ++i) {
        EXPECT_EQ(runs[0].calls[i].added, runs[1].calls[i].added);
        EXPECT_TRUE(samePlane(runs[0].calls[i].plane, runs[1].calls[i].plane));
    }
}

struct FloorCase {
    double height;
    double tolerance;
};

// GoogleTest finds this overload by the argument's type and prints a parameter with it in place of
// its raw bytes.
void PrintTo(const FloorCase& c, std::ostream* out) {
    *out << "floor " << c.height << " m, tolerance " << c.tolerance << " m";
}

// Test names may not contain a decimal point and have to differ, so the height goes in as whole
// millimetres: 1.565 becomes Floor1565mm. lround keeps a product just below the whole number from
// losing a millimetre.
std::string floorCaseName(const ::testing::TestParamInfo<FloorCase>& info) {
    return "Floor" + std::to_string(static_cast<int>(std::lround(info.param.height * 1000))) + "mm";
}

class PointTriangulatorBuiltInScene : public ::testing::TestWithParam<FloorCase> {};

TEST_P(PointTriangulatorBuiltInScene, FindsTheFloorWithTheBuiltInSettings) {
    test::RoomOptions options;
    options.floorHeight = GetParam().height;
    const std::vector<SceneRun> runs = runScene(options, builtInSettings(), kSceneFrames, false);
    const double worst = checkFloor(runs[0].calls, GetParam().height, GetParam().tolerance);
    std::printf("built-in settings, floor %.3f m: first plane on frame %d, %zu calls, largest error %.4f m\n",
                GetParam().height, runs[0].firstPlaneFrame, runs[0].calls.size(), worst);
}

// 1.61 lies on a bin centre of the built-in range, 1.60 on a bin edge.
INSTANTIATE_TEST_SUITE_P(Floors, PointTriangulatorBuiltInScene,
                         ::testing::Values(FloorCase{1.61, 0.01}, FloorCase{1.60, 0.02},
                                           FloorCase{1.565, 0.02}),
                         floorCaseName);

TEST(PointTriangulatorScene, StereoFramesFindTheFloor) {
    test::RoomOptions options;
    options.floorHeight = 1.61;
    const std::vector<SceneRun> runs = runScene(options, builtInSettings(), kStereoSceneFrames, true);
    const double worst = checkFloor(runs[0].calls, 1.61, 0.01);
    std::printf("stereo, built-in settings, floor 1.61 m: first plane on frame %d, largest error %.4f m\n",
                runs[0].firstPlaneFrame, worst);
}

TEST(PointTriangulatorScene, ATableTopGivesASecondPlane) {
    test::RoomOptions options;
    options.floorHeight = 1.21;
    options.table = true;
    // One peak per update would take the stronger plane every time.
    PatchTrackingPlaneDetectorSettings settings;
    settings.peaksPerUpdate = 2;
    const std::vector<SceneRun> runs = runScene(options, settings, kTableSceneFrames, false);
    // Later calls overwrite earlier ones, so each plane is judged by its last state. A plane that
    // came close to 1.21 or 0.41 and then drifted off does not count.
    std::map<std::uint64_t, HorizontalPlane> latest;
    for (const Call& call : runs[0].calls) latest[call.plane.id] = call.plane;
    bool floor = false, table = false;
    for (const auto& entry : latest) {
        floor = floor || std::fabs(entry.second.offset - 1.21) <= 0.02;
        table = table || std::fabs(entry.second.offset - 0.41) <= 0.02;
        std::printf("table scene: plane %lu at %.4f m\n", static_cast<unsigned long>(entry.first),
                    entry.second.offset);
    }
    EXPECT_TRUE(floor);
    EXPECT_TRUE(table);
}

struct ControlCase {
    const char* name;
    bool flatFloor;
    bool still;
    double floorHeight;
};

void PrintTo(const ControlCase& c, std::ostream* out) {
    *out << c.name;
}

// "floor beyond the band" becomes "FloorBeyondTheBand".
std::string controlCaseName(const ::testing::TestParamInfo<ControlCase>& info) {
    std::string name;
    bool upper = true;
    for (const char* p = info.param.name; *p; ++p) {
        if (*p == ' ') {
            upper = true;
        } else {
            // toupper is undefined for negative values other than EOF, and char may be signed, so
            // the letter passes through unsigned char first.
            name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*p))) : *p;
            upper = false;
        }
    }
    return name;
}

class PointTriangulatorControls : public ::testing::TestWithParam<ControlCase> {};

// Each case takes away something the search needs: texture on the floor, the camera motion that
// gives a baseline, or a floor inside the searched band, as 1.8 lies beyond 1.5.
TEST_P(PointTriangulatorControls, FindNoPlaneNearTheFloor) {
    test::RoomOptions options;
    options.floorHeight = GetParam().floorHeight;
    options.flatFloor = GetParam().flatFloor;
    options.walls = false;
    // Cuts the long walk of 150 frames to 60, while a short one of 32 stays whole.
    const std::vector<SceneRun> runs = runScene(options, PatchTrackingPlaneDetectorSettings(),
                                                std::min(kSceneFrames, 60), false, GetParam().still);
    // A run without any calls passes as well. Planes at other heights are tolerated as long as
    // they stay more than 0.1 m away from the floor's.
    for (const Call& call : runs[0].calls)
        EXPECT_GT(std::fabs(call.plane.offset - GetParam().floorHeight), 0.1);
}

// The default band reaches 1.5 m below the camera.
INSTANTIATE_TEST_SUITE_P(Cases, PointTriangulatorControls,
                         ::testing::Values(ControlCase{"uniform grey floor", true, false, 1.21},
                                           ControlCase{"still camera", false, true, 1.21},
                                           ControlCase{"floor beyond the band", false, false, 1.8}),
                         controlCaseName);

}  // namespace
}  // namespace kv
