/*
 * Drives the triangulator with synthetic images and known poses, and compares its public state
 * with values worked out by hand. Two routes are used. The sampling tests install a histogram and
 * a current frame themselves and call addReferenceKeyframe directly, while the frame tests go
 * through processFrame or processMultiCamera and read the references, counters and histogram bins
 * left behind. Keyframes are keyed by their time in whole milliseconds, so the timestamps chosen
 * here decide which keyframes exist. The last test also touches the process-wide visual logger and
 * has to put it back as it was.
 */
#include "planedetector/point_triangulator/reference_point_triangulator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "../../support/rendered_room.h"
#include "sensor/visual/visual_logger.h"
#include "../detector_test_images.h"
#include "sensor/depth/sobel_gradients.h"
#include "sensor/frames/multi_camera_color_frame_data.h"

namespace kv {
namespace {

using Mode = ReferencePointTriangulator;

const test::PinholeCamera kCamera;

// The camera model code and the time are filled in by hand because the tests depend on them: the
// time becomes the keyframe key, and a frame whose time is NaN is ignored by processFrame.
GrayCameraImage noiseImage(double time) {
    GrayCameraImage image = test::grayImage(640, 480, kCamera.intrinsics());
    image.info.cameraModelCode = 4;
    image.info.presentationTimestamp = time;
    return image;
}

// Only m[9], the x part of the translation, is replaced. Rotation and the other two coordinates
// stay those of the path pose, so two such poses differ by a pure sideways shift.
Affine3x4 poseAt(float x) {
    Affine3x4 pose = test::roomPathPose(0);
    pose.m[9] = x;
    return pose;
}

std::unique_ptr<Mode> modeWithHistogram(PatchTrackingPlaneDetectorSettings settings = {}) {
    auto mode = std::make_unique<Mode>(settings);
    mode->globalHistogram.reset(new Mode::GlobalHeightHistogram(-2.0f, 2.0f, 0.02f));
    return mode;
}

TEST(PointTriangulatorSampling, FlatCellsGiveTheirTopLeftPixelAndPatchesSpanTheWindow) {
    auto mode = modeWithHistogram();
    GrayCameraImage flat = noiseImage(1.0);
    // With one grey value everywhere no pixel has a gradient, so no pixel in a cell beats the
    // first one looked at. The fill treats the buffer as a single run of 640 * 480 bytes, which
    // relies on rows without padding.
    std::fill_n(flat.pixels.data, 640 * 480, std::uint8_t(77));
    mode->currentFrame = std::make_shared<Mode::FrameData>(flat, poseAt(0), GrayCameraImage());
    mode->addReferenceKeyframe();
    const Mode::ReferenceKeyframe& reference = *mode->references.begin()->second;
    ASSERT_EQ(reference.points.size(), 25u);
    // Cells of 89.6 x 67.2 pixels from (96.5, 72.5).
    EXPECT_EQ(reference.points[0].pixel, (std::array<float, 2>{96.5f, 72.5f}));
    // Cell corners are rounded to whole pixels before the half-pixel centre is added: 96 + 89.6 =
    // 185.6 becomes 186, and 72 + 67.2 = 139.2 becomes 139. Index 5 is the first cell of the
    // second row, as the 25 points run row by row in a 5 x 5 layout.
    EXPECT_EQ(reference.points[1].pixel, (std::array<float, 2>{186.5f, 72.5f}));
    EXPECT_EQ(reference.points[5].pixel, (std::array<float, 2>{96.5f, 139.5f}));
    const Mode::ReferencePoint& point = reference.points[0];
    // 625 is a 25 x 25 window, 12 pixels to each side of the point: 96.5 - 12 = 84.5 and 96.5 + 12
    // = 108.5. Offsets are absolute pixel positions in row order, so entry 24 ends the first row
    // and the last entry is the bottom right corner.
    ASSERT_EQ(point.patchOffsets.size(), 625u);
    EXPECT_EQ(point.patchOffsets.front(), (std::array<float, 2>{84.5f, 60.5f}));
    EXPECT_EQ(point.patchOffsets[24], (std::array<float, 2>{108.5f, 60.5f}));
    EXPECT_EQ(point.patchOffsets.back(), (std::array<float, 2>{108.5f, 84.5f}));
    EXPECT_EQ(point.patchValues[300], 77.0f);
    EXPECT_EQ(point.histogram->bins.size(), 200u);
}

TEST(PointTriangulatorSampling, StrongestGradientWinsAndMasksLimitTheCells) {
    auto mode = modeWithHistogram();
    GrayCameraImage image = noiseImage(1.0);
    std::fill_n(image.pixels.data, 640 * 480, std::uint8_t(50));
    image.row(100)[150] = 255;  // inside cell (0, 0) on its row 28, column 54
    // The label image is smaller than the camera image: outside it counts as unlabelled.
    GrayCameraImage mask;
    mask.allocate(200, 150);
    std::fill_n(mask.pixels.data, 200 * 150, std::uint8_t(1));
    // With this selection and a mask, a cell gives a point only if it reaches labelled pixels.
    // Cell columns start at 96, 186 and 275 and rows at 72, 139 and 206, so against a 200 x 150
    // mask just the first two of each qualify, which makes 2 x 2 = 4 points.
    mode->settings.sampleSelection = 2;
    mode->currentFrame = std::make_shared<Mode::FrameData>(image, poseAt(0), mask);
    mode->addReferenceKeyframe();
    const auto& masked = mode->references.begin()->second->points;
    // Cells (0, 0) and (0, 1) reach into the 200 x 150 mask; (1, 0) and (1, 1) too.
    ASSERT_EQ(masked.size(), 4u);
    // The strongest Sobel response around the bright pixel is on its left neighbour's column.
    EXPECT_EQ(masked[0].pixel[1], 99.5f);

    // Both keyframes carry time 1.0 and so the same key; without the clear the masked one would be
    // kept. The reference `masked` points into the removed keyframe and must not be read from here
    // on. The selection setting is still 2, which shows that an empty mask limits nothing.
    mode->references.clear();
    mode->currentFrame = std::make_shared<Mode::FrameData>(image, poseAt(0), GrayCameraImage());
    mode->addReferenceKeyframe();
    EXPECT_EQ(mode->references.begin()->second->points.size(), 25u);
}

TEST(PointTriangulatorSampling, KeyframesOfTheSameMillisecondKeepTheFirst) {
    auto mode = modeWithHistogram();
    // 10.0001 s and 10.0004 s both shorten to key 10000. The poses differ in x, 0 against 1, so
    // the surviving pose tells which frame was kept.
    mode->currentFrame = std::make_shared<Mode::FrameData>(noiseImage(10.0001), poseAt(0), GrayCameraImage());
    const std::int64_t first = mode->addReferenceKeyframe();
    mode->currentFrame = std::make_shared<Mode::FrameData>(noiseImage(10.0004), poseAt(1), GrayCameraImage());
    EXPECT_EQ(mode->addReferenceKeyframe(), first);
    ASSERT_EQ(mode->references.size(), 1u);
    EXPECT_EQ(mode->references.begin()->second->pose.m[9], 0.0f);
    // The refused second call must leave latestReference on the existing entry, not on an end
    // iterator.
    EXPECT_EQ(mode->latestReference, mode->references.begin());
}

// The Sobel weights sum to 4 on each side and span two pixels, so dividing by 8 gives grey levels
// per pixel. Since 0.125 is a power of two the scaling is exact in float, which is why the
// comparison can demand equality.
TEST(PointTriangulatorState, SobelPlanesAreTheSobelGradientsOverEight) {
    const GrayCameraImage image = noiseImage(1.0);
    FloatImage gx, gy;
    computeScaledSobelPlanes(image, gx, gy);
    GradientImage reference;
    computeSobelGradients(image, reference);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            ASSERT_EQ(gx.row(y)[x], reference.row(y)[x].gx * 0.125f) << x << ", " << y;
            ASSERT_EQ(gy.row(y)[x], reference.row(y)[x].gy * 0.125f) << x << ", " << y;
        }
}

TEST(PointTriangulatorState, OfferKeepsTheSmallestVariance) {
    Mode::GlobalHeightHistogram histogram(-2.0f, 2.0f, 0.02f);
    const Mode::ReferencePointKey key{10000, 3};
    // The last two arguments are the height and its variance. An entry is replaced only by a
    // strictly smaller variance: after 0.5, a second 0.5 and then 0.7 are refused, and 0.1 is
    // taken.
    EXPECT_TRUE(histogram.offer(5, key, 1, 2, 1.0f, 0.5f));
    EXPECT_FALSE(histogram.offer(5, key, 9, 9, 1.1f, 0.5f));
    EXPECT_FALSE(histogram.offer(5, key, 9, 9, 1.1f, 0.7f));
    EXPECT_EQ(histogram.bins[5].at(key).x, 1.0f);
    EXPECT_TRUE(histogram.offer(5, key, 4, 4, 1.2f, 0.1f));
    EXPECT_EQ(histogram.bins[5].at(key).height, 1.2f);
    // Competition is per key within a bin. This offer has the largest variance of all, 1.0, yet is
    // accepted because its key has no entry there.
    EXPECT_TRUE(histogram.offer(5, Mode::ReferencePointKey{10000, 4}, 0, 0, 1.0f, 1.0f));
    EXPECT_EQ(histogram.bins[5].size(), 2u);
}

TEST(PointTriangulatorFrames, CountsUpdateFramesAndKeepsReferencesByStrategy) {
    PatchTrackingPlaneDetectorSettings settings;
    settings.referenceStrategy = 1;
    Mode mode(settings);
    std::vector<int> updateFrames;
    // A still camera, frames 0.1 s apart: strategy 1 adds a reference when the newest is older
    // than 0.3 s.
    for (int k = 0; k < 16; ++k) {
        // The counter has to be read before the call, because the frame that performs an update
        // also restarts it. The updates then fall five frames apart, on frames 6, 11 and 16.
        const std::int32_t before = mode.frameCounter;
        mode.processFrame(noiseImage(20.0 + 0.1 * k), GrayCameraImage(), poseAt(0), GrayCameraImage());
        if (before >= settings.histogramUpdatePeriod) updateFrames.push_back(k + 1);
    }
    EXPECT_EQ(updateFrames, (std::vector<int>{6, 11, 16}));
    EXPECT_EQ(mode.lastPlaneId, -1);
    // The age must exceed 0.3 s. The frame at 20.3 is exactly 0.3 s after 20.0 and adds nothing,
    // so 20.4 is the next key, then 20.8 and 21.2. The last frame, at 21.5, is again only 0.3 s
    // later.
    std::vector<std::int64_t> keys;
    for (const auto& entry : mode.references) keys.push_back(entry.first);
    EXPECT_EQ(keys, (std::vector<std::int64_t>{20000, 20400, 20800, 21200}));
    // Long after the lifetime, the references expire one per frame.
    mode.processFrame(noiseImage(30.0), GrayCameraImage(), poseAt(0), GrayCameraImage());
    EXPECT_EQ(mode.references.begin()->first, 20400);
    mode.processFrame(noiseImage(30.1), GrayCameraImage(), poseAt(0), GrayCameraImage());
    EXPECT_EQ(mode.references.begin()->first, 20800);

    settings.referenceStrategy = 0;
    Mode poseOnly(settings);
    for (int k = 0; k < 8; ++k)
        poseOnly.processFrame(noiseImage(20.0 + 0.1 * k), GrayCameraImage(), poseAt(0), GrayCameraImage());
    // Under strategy 0 age does not count: eight frames over 0.7 s from the same pose leave the
    // first reference alone.
    EXPECT_EQ(poseOnly.references.size(), 1u);
    // A negative strategy acts as the first: moving away adds references.
    settings.referenceStrategy = -1;
    // The camera moves 0.2 in x per frame, and all three frames lie within 0.2 s. That is too
    // short for the age rule of strategy 1, so the three references must come from the movement.
    Mode negative(settings);
    for (int k = 0; k < 3; ++k)
        negative.processFrame(noiseImage(20.0 + 0.1 * k), GrayCameraImage(), poseAt(0.2f * k),
                              GrayCameraImage());
    EXPECT_EQ(negative.references.size(), 3u);
}

TEST(PointTriangulatorFrames, IgnoresFramesWithoutTimeOrTooSmallAndCapsTimings) {
    PatchTrackingPlaneDetectorSettings settings;
    settings.logTimings = true;
    Mode mode(settings);
    // A NaN time and a 60 x 40 image are two separate grounds for refusal. Both must return before
    // any state is built, which the null histogram and empty reference map below confirm.
    GrayCameraImage untimed = noiseImage(std::numeric_limits<double>::quiet_NaN());
    mode.processFrame(untimed, GrayCameraImage(), poseAt(0), GrayCameraImage());
    GrayCameraImage small = test::grayImage(60, 40, kCamera.intrinsics());
    small.info.cameraModelCode = 4;
    small.info.presentationTimestamp = 1.0;
    mode.processFrame(small, GrayCameraImage(), poseAt(0), GrayCameraImage());
    EXPECT_EQ(mode.globalHistogram, nullptr);
    EXPECT_TRUE(mode.references.empty());
    // The cap is about the count of entries, not the frames' content: one small frame, retimed.
    GrayCameraImage frame = test::grayImage(160, 120, kCamera.intrinsics());
    frame.info.cameraModelCode = 4;
    // Times one second apart give each frame its own key. 1003 frames are three more than the cap,
    // so each of the four timing lists must stop at 1000 entries.
    for (int k = 0; k < 1003; ++k) {
        frame.info.presentationTimestamp = 1.0 + k;
        mode.processFrame(frame, GrayCameraImage(), poseAt(0), GrayCameraImage());
    }
    ASSERT_EQ(mode.timingTable.size(), 4u);
    for (const auto& entry : mode.timingTable) EXPECT_EQ(entry.second.size(), 1000u) << entry.first;
}

// Processes one two-camera frame; the reference it made, or null when it made not exactly one.
const Mode::ReferenceKeyframe* onlyReferenceAfter(Mode& mode, const MultiCameraColorFrame& frame,
                                                  const Affine3x4& pose) {
    // The returned pointer is borrowed: the keyframe belongs to mode.references, so the pointer is
    // good only while that entry stays in the map.
    mode.processMultiCamera(frame, pose, GrayCameraImage());
    return mode.references.size() == 1 ? mode.references.begin()->second.get() : nullptr;
}

// Adds up the entries of all bins. It dereferences the global histogram, so it may be called only
// after a frame has been accepted or a histogram installed.
std::size_t offeredHeights(const Mode& mode) {
    std::size_t offered = 0;
    for (const auto& bin : mode.globalHistogram->bins) offered += bin.size();
    return offered;
}

// A camera looking along +z with y down: a point below the principal point by fy tan(theta) sees a
// ray theta below the horizon (negative: above it).
TEST(PointTriangulatorRays, RaysTooCloseToTheHorizonOrPointingUpAreRejected) {
    // The threshold is inclusive, as an elevation of 0 passes a minimum of 0. With downwardOnly
    // the sign matters too: the level ray fails and 10 degrees passes, while -31 is refused
    // although its size exceeds 30.
    struct Case {
        float degrees;
        float minAngle;
        bool downwardOnly;
        bool accepted;
    } cases[] = {
        {29, 30, false, false}, {31, 30, false, true}, {-31, 30, false, true},  // |elevation| is tested
        {-31, 30, true, false}, {0, 0, true, false},   {0, 0, false, true},    {10, 0, true, true},
    };
    // The identity pose makes camera axes and world axes coincide, so the angle built into the
    // pixel is the ray's angle to the world horizon.
    Affine3x4 level;
    level.setIdentity();
    const Mode::FrameData frame(noiseImage(1.0), level, GrayCameraImage());
    for (const Case& c : cases) {
        PatchTrackingPlaneDetectorSettings settings;
        settings.minRayAngleBelowHorizon = c.minAngle;
        settings.downwardRaysOnly = c.downwardOnly;
        const Mode mode(settings);
        // The keyframe is built straight from the frame and given one point by hand, so the check
        // runs on a chosen pixel without any sampling.
        Mode::ReferenceKeyframe reference(frame);
        Mode::ReferencePoint point;
        point.pixel = {float(kCamera.cx),
                       float(kCamera.cy + kCamera.fy * std::tan(double(c.degrees) * M_PI / 180.0))};
        reference.points.push_back(point);
        EXPECT_EQ(mode.isSampleRayAcceptable(reference, 0), c.accepted)
            << c.degrees << " degrees, at least " << c.minAngle << (c.downwardOnly ? ", downward only" : "");
    }
}

TEST(PointTriangulatorFrames, ASecondImageWithPixelsButNoTimeMakesAStereoFrame) {
    Mode mode{PatchTrackingPlaneDetectorSettings()};
    GrayCameraImage second = noiseImage(std::numeric_limits<double>::quiet_NaN());
    // An offset of 0.06 in x with no rotation. The missing time of the second image must not
    // matter: having pixels is enough to make the frame kind 1.
    second.info.extrinsics = {0.06f, 0, 0, 0, 0, 0, 1};
    mode.processFrame(noiseImage(1.0), second, poseAt(0), GrayCameraImage());
    ASSERT_NE(mode.currentFrame, nullptr);
    EXPECT_EQ(mode.currentFrame->kind, 1);
    ASSERT_EQ(mode.currentFrame->secondImage.width, 640);
    EXPECT_EQ(mode.currentFrame->secondImage.row(200)[300], second.row(200)[300]);
}

// Both cameras carry a distortion-free rectified image: those are the pair, not the Y planes.
TEST(PointTriangulatorFrames, RectifiedImagesOfBothCamerasAreThePair) {
    const test::RenderedRoom room(test::RoomOptions{});
    const Affine3x4 pose = test::roomPathPose(0);
    MultiCameraColorFrame frame;
    std::shared_ptr<GrayCameraImage> rectified[2];
    for (int i = 0; i < 2; ++i) {
        rectified[i] = std::make_shared<GrayCameraImage>(
            test::toCameraImage(room.render(kCamera, i == 0 ? pose : test::secondCameraPose(pose), 7 + i),
                                kCamera, 10.0, i == 1));
        // The Y planes are flat, 90 and 91, while the rectified images show the rendered room.
        // Comparing pixels later therefore reveals which of the two sources the keyframe took.
        GrayCameraImage flat = noiseImage(10.0);
        std::fill_n(flat.pixels.data, 640 * 480, std::uint8_t(90 + i));
        auto camera = std::make_shared<ColorFrameData>();
        camera->setCameraImageInfo(rectified[i]->info);
        camera->setYImage(flat);
        auto rectification = std::make_shared<ColorFrameRectification>();
        rectification->firstAlternativeImage = rectified[i];
        camera->setRectification(rectification);
        frame.addCamera(camera);
    }
    Mode mode{PatchTrackingPlaneDetectorSettings()};
    const Mode::ReferenceKeyframe* reference = onlyReferenceAfter(mode, frame, pose);
    ASSERT_NE(reference, nullptr);
    EXPECT_EQ(reference->kind, 1);
    ASSERT_EQ(reference->secondImage.width, 640);
    // Samples two rows and two columns in each image, enough to tell the room from a flat plane
    // and the first camera from the second.
    for (int row : {100, 300})
        for (int column : {50, 333}) {
            EXPECT_EQ(reference->image.row(row)[column], rectified[0]->row(row)[column]);
            EXPECT_EQ(reference->secondImage.row(row)[column], rectified[1]->row(row)[column]);
        }
    // The mode has seen a single frame, so these heights can only come from matching the two
    // images of that frame with each other.
    EXPECT_GT(offeredHeights(mode), 0u);
}

TEST(PointTriangulatorFrames, StereoFrameWithoutRectifiedSecondCameraUsesUndistortedPair) {
    const test::RenderedRoom room(test::RoomOptions{});
    const Affine3x4 pose = test::roomPathPose(0);
    MultiCameraColorFrame frame;
    for (int i = 0; i < 2; ++i) {
        const GrayCameraImage grey = test::toCameraImage(
            room.render(kCamera, i == 0 ? pose : test::secondCameraPose(pose), 7 + i), kCamera, 10.0, i == 1);
        auto camera = std::make_shared<ColorFrameData>();
        camera->setCameraImageInfo(grey.info);
        camera->setYImage(grey);
        frame.addCamera(camera);
    }
    // Only camera 0 carries a rectified image.
    auto rectification = std::make_shared<ColorFrameRectification>();
    // The rectified image is a copy of camera 0's own Y image, so the pair keeps the geometry of
    // the poses and matching can still succeed.
    rectification->firstAlternativeImage =
        std::make_shared<GrayCameraImage>(*frame.camera(0)->sharedYImage());
    frame.camera(0)->setRectification(rectification);
    Mode mode{PatchTrackingPlaneDetectorSettings()};
    const Mode::ReferenceKeyframe* reference = onlyReferenceAfter(mode, frame, pose);
    ASSERT_NE(reference, nullptr);
    EXPECT_EQ(reference->kind, 1);
    EXPECT_EQ(reference->secondImage.width, 640);
    // The same-time match against camera 1 already placed heights on the floor.
    EXPECT_GT(offeredHeights(mode), 0u);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// Ignores the image and records window names in the order they are shown, so a test can compare
// the whole sequence.
struct WindowRecorder : VisualLogSink {
    std::vector<std::string> windows;
    void showRgbaImage(std::shared_ptr<RgbaCameraImage>, std::string window) override {
        windows.push_back(window);
    }
};

// With debugging on, a stereo keyframe whose second image is smaller than the first is shown
// without reading past either image.
TEST(PointTriangulatorDebug, PostsItsWindowsForEachImagesOwnSize) {
    WindowRecorder recorder;
    VisualLogger& logger = VisualLogger::instance();
    const int savedVerbosity = logger.verbosity;
    // The logger is a process-wide singleton and the recorder lives on this test's stack. The sink
    // must be detached and the verbosity restored before the test ends, or later tests would log
    // into a destroyed object.
    logger.setSink(&recorder);
    logger.verbosity = 2;
    PatchTrackingPlaneDetectorSettings settings;
    settings.showDebugImages = true;
    settings.showDebugDetails = true;
    Mode mode(settings);
    const test::RenderedRoom room(test::RoomOptions{});
    // Half the resolution of the first image, 320 x 240 with its centre at (160, 120). Using the
    // first image's size to walk the second would run past its end.
    const test::PinholeCamera small{225, 225, 160, 120, 320, 240};
    const Affine3x4 pose = test::roomPathPose(0);
    const GrayCameraImage first = test::toCameraImage(room.render(kCamera, pose, 1), kCamera, 10.0, false);
    const GrayCameraImage second =
        test::toCameraImage(room.render(small, test::secondCameraPose(pose), 2), small, 10.0, true);
    mode.processFrame(first, second, pose, GrayCameraImage());
    logger.setSink(nullptr);
    logger.verbosity = savedVerbosity;
    // Names and order must both match. The 10000 in the titles is the keyframe key of the 10.0 s
    // frame.
    EXPECT_EQ(recorder.windows,
              (std::vector<std::string>{"Sampling Points Ref 10000", "Reference Matching Costs [10000]",
                                        "Candidate matches [10000]", "Global Histogram Number Samples",
                                        "Global Histogram Weights"}));
}

}  // namespace
}  // namespace kv
