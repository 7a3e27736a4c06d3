/*
 * Checks the path from a depth image to world plane records, then single geometry steps on that
 * path. DepthFixture puts a rendered room behind a fake tracker; prepare takes the tracker, and
 * compute turns what prepare returned into one record per large region. Fixture tests change the
 * tracker's frame or reference direction before calling prepare again, since compute sees the
 * tracker only through that result. The later tests call the filters and the static helpers of
 * MaskPlaneEstimator directly, against OpenCV or values worked out by hand.
 */
#include "roomlayout/mask_plane_estimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>

#include "../support/rendered_depth_room.h"
#include "sensor/visual/visual_logger.h"
#include "fake_tracker.h"
#include "roomlayout/plane_store.h"
#include "roomlayout/room_layout_pipeline.h"
#include "sensor/frames/depth_frame_data.h"

namespace kv {
namespace {

constexpr double kPi = 3.14159265358979323846;

// gtest builds a new fixture for each test, so a frame or direction that one test sets does not
// reach the next.
struct DepthFixture : ::testing::Test {
    test::RenderedDepthRoom room;
    test::FakeTrackerDataSource tracker;

    void SetUp() override {
        auto frame = std::make_shared<DepthFrameData>();
        frame->depthImage = room.depthMillimetres;
        frame->hasDepthImage = true;
        frame->metadata.depthIntrinsics = room.intrinsics;
        frame->metadata.sensorKind = 0;
        frame->metadata.timestamp = 2.5;
        tracker.fake.world.currentFrame.depthFrame = frame;
        // With an unknown reference direction the planes come out unsnapped until a test sets a
        // real one.
        tracker.fake.setFrame(0, true, unknownDirection());
        // Differs from the frame's 2.5, so that a record's timestamp shows which of the two it was
        // taken from.
        tracker.cameraTime = 2.0;
        tracker.cameraRecord.status = 1;
        // The pose holds its 3x3 part column by column, so rotation(1, 2) goes to m[7]. Elements 9
        // to 11 are the translation; zero puts the camera at the world origin.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                tracker.cameraRecord.pose.m[3 * j + i] = static_cast<float>(room.rotation(i, j));
        for (int i = 9; i < 12; ++i) tracker.cameraRecord.pose.m[i] = 0.0f;
    }
};

TEST_F(DepthFixture, OneWorldRecordPerLargePlane) {
    MaskPlaneEstimator estimator;
    EXPECT_TRUE(estimator.compute({1, 2}, estimator.prepare({1, 2}, &tracker)).empty());
    const std::vector<PlaneRecord> records = estimator.compute({0}, estimator.prepare({0}, &tracker));
    ASSERT_EQ(records.size(), 3u);
    for (const PlaneRecord& record : records) {
        EXPECT_EQ(record.kind, kPlaneKindMaskRegion);
        EXPECT_EQ(record.id, kUnassignedPlaneId);
        EXPECT_EQ(record.timestamp, 2.5);
        ASSERT_EQ(record.polygon.size(), 4u);
        const Eigen::Vector3d n(record.plane.a, record.plane.b, record.plane.c);
        // The face this plane is nearest to in orientation.
        double bestAngle = 180.0;
        std::size_t best = 0;
        // The absolute value ignores which way the normal points, and the clamp keeps rounding
        // from pushing the cosine above 1, where acos gives NaN.
        for (std::size_t f = 0; f < 3; ++f) {
            const double angle =
                std::acos(std::min(1.0, std::fabs(n.normalized().dot(room.faces[f].n)))) * 180 / kPi;
            if (angle < bestAngle) {
                bestAngle = angle;
                best = f;
            }
        }
        EXPECT_LE(bestAngle, 1.0);
        // (n, d) and (-n, -d) are the same plane, so d is compared only after the normal is turned
        // to the face's side. Dividing by the norm makes it a distance whatever the length of n.
        const double sign = n.dot(room.faces[best].n) > 0 ? 1.0 : -1.0;
        EXPECT_NEAR(sign * record.plane.d / n.norm(), room.faces[best].d, 0.01);
        for (const Point3f& p : record.polygon)
            EXPECT_LT(std::fabs(n.dot(Eigen::Vector3d(p[0], p[1], p[2])) + record.plane.d) / n.norm(), 1e-3);
    }
}

TEST_F(DepthFixture, PipelineOfDepthStagesPublishesThePlanes) {
    // The tracker is a member of the fixture, so the shared pointer gets a deleter that does
    // nothing; the default one would delete an object that was not allocated on its own.
    auto source = std::shared_ptr<test::FakeTrackerDataSource>(&tracker, [](test::FakeTrackerDataSource*) {});
    RoomLayoutPipeline pipeline(1, 1, Json::object());
    PlaneStore store;
    pipeline.setListener(&store);
    pipeline.run(source, {0}, true);
    store.applyPendingEvents();
    std::vector<PublishedPlane> planes;
    store.snapshot(planes);
    EXPECT_EQ(planes.size(), 3u);
    for (const PublishedPlane& plane : planes) EXPECT_EQ(plane.kind, kPlaneKindMaskRegion);
}

TEST_F(DepthFixture, FloorSnapsToANearbyReferenceDirection) {
    MaskPlaneEstimator estimator;
    // The baseline without snapping. Later records are compared with it index by index, so the
    // test also relies on the planes keeping their order between runs.
    const std::vector<PlaneRecord> unsnapped = estimator.compute({0}, estimator.prepare({0}, &tracker));
    ASSERT_EQ(unsnapped.size(), 3u);
    for (double degrees : {10.0, 20.0}) {
        // The true floor normal (0, -1, 0) turned about z.
        const double t = degrees * kPi / 180;
        // At 10 degrees this is about (0.174, -0.985, 0), inside the 15 degree limit; at 20
        // degrees it lies outside and even the floor must stay as it was.
        const Direction3d v = {std::sin(t), -std::cos(t), 0.0};
        tracker.fake.setFrame(0, false, v);
        const std::vector<PlaneRecord> records = estimator.compute({0}, estimator.prepare({0}, &tracker));
        ASSERT_EQ(records.size(), 3u) << degrees;
        for (std::size_t r = 0; r < 3; ++r) {
            const PlaneEquation& plane = records[r].plane;
            const bool floor = std::fabs(unsnapped[r].plane.b) > 0.9;
            if (!floor || degrees > 15) {
                // Walls lie 90 degrees off the direction: no plane moves.
                EXPECT_EQ(plane.a, unsnapped[r].plane.a) << degrees << " " << r;
                EXPECT_EQ(plane.d, unsnapped[r].plane.d) << degrees << " " << r;
                continue;
            }
            // Exact equality: a snapped plane takes over the reference direction itself, not a fit
            // that comes close to it.
            EXPECT_EQ(plane.a, v[0]);
            EXPECT_EQ(plane.b, v[1]);
            EXPECT_EQ(plane.c, v[2]);
            // Turned about the rectangle's centre, which stays on the floor, with the corners on it.
            Eigen::Vector3d centre = Eigen::Vector3d::Zero();
            for (const Point3f& p : records[r].polygon) {
                EXPECT_LT(std::fabs(plane.a * p[0] + plane.b * p[1] + plane.c * p[2] + plane.d), 1e-4);
                centre += Eigen::Vector3d(p[0], p[1], p[2]) / 4.0;
            }
            EXPECT_NEAR(centre.y(), room.faces[0].d, 0.01);
        }
    }
}

// Keeps the window names in call order and drops the images, so a test can check what was shown
// and when without a display.
class WindowRecorder : public VisualLogSink {
  public:
    std::vector<std::string> windows;
    void showGrayImage(std::shared_ptr<GrayCameraImage>, std::string window) override {
        windows.push_back(window);
    }
};

TEST_F(DepthFixture, RegionsNeedATenthOfTheImageAfterFiltering) {
    // A wall 2 m ahead on a rectangle of valid depth; filtering never adds pixels.
    struct Case {
        // A tenth of 640 x 480 is 30,720 pixels. The first rectangle is below that from the start;
        // the second has 1,680 pixels to spare, enough to lose its outer rim of 716 and still
        // count.
        int width, height;
        std::size_t records;
    } cases[] = {{200, 150, 0}, {180, 180, 1}};  // 30,000 and 32,400 pixels before filtering
    std::mt19937 rng(4);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    for (const Case& c : cases) {
        auto frame = std::make_shared<DepthFrameData>(*tracker.fake.world.currentFrame.depthFrame);
        // Each pixel is rewritten, so nothing of the rendered room or of the previous case stays
        // in the image. Depths are in millimetres, with noise well under one.
        for (int i = 0; i < 480; ++i)
            for (int j = 0; j < 640; ++j) {
                const bool inside = i >= 100 && i < 100 + c.height && j >= 100 && j < 100 + c.width;
                frame->depthImage.row(i)[j] = inside ? 2000.0f + noise(rng) : unknownFloat();
            }
        tracker.fake.world.currentFrame.depthFrame = frame;
        MaskPlaneEstimator estimator;
        EXPECT_EQ(estimator.compute({0}, estimator.prepare({0}, &tracker)).size(), c.records) << c.width;
    }
}

TEST_F(DepthFixture, DebugWindowsFromVerbosityTwo) {
    WindowRecorder recorder;
    VisualLogger::instance().setSink(&recorder);
    MaskPlaneEstimator estimator;
    for (int verbosity : {1, 2}) {
        VisualLogger::instance().verbosity = verbosity;
        estimator.compute({0}, estimator.prepare({0}, &tracker));
    }
    // The logger is shared by the whole process and the recorder is a local, so the sink has to be
    // cleared before the recorder goes out of scope.
    VisualLogger::instance().verbosity = 0;
    VisualLogger::instance().setSink(nullptr);
    // One list covers both rounds: three names in total mean that verbosity 1 showed nothing.
    EXPECT_EQ(recorder.windows,
              (std::vector<std::string>{"Raw Mask before post processing", "Raw Mask after filtering",
                                        "Raw Mask after post processing"}));
}

TEST(MaskPlaneEstimator, CrossFiltersAreDilationAndErosionInside) {
    std::mt19937 rng(3);
    LabelImage image;
    image.width = 40;
    image.height = 30;
    cv::Mat binary(30, 40, CV_8U);
    // A freshly allocated matrix has no gaps between rows, so k = y * 40 + x addresses the same
    // pixel in both images.
    for (int k = 0; k < 1200; ++k) {
        const std::uint8_t v = (rng() % 3 == 0) ? 255 : 0;
        image.pixels.push_back(v);
        binary.data[k] = v;
    }
    const cv::Mat cross = cv::getStructuringElement(cv::MORPH_CROSS, cv::Size(3, 3));
    // The filters work in place, hence the copies. Their results must still come from the original
    // neighbours: reading pixels already written would let one set pixel spread along a row and
    // differ from OpenCV.
    LabelImage ored = image, anded = image;
    bitwiseOrCrossFilter(ored, 1);
    bitwiseAndCrossFilter(anded, 1);
    cv::Mat dilated, eroded;
    cv::dilate(binary, dilated, cross);
    cv::erode(binary, eroded, cross);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) {
            // The outermost pixels lack a full cross of neighbours. The filters set them to 0
            // where OpenCV computes a value, so only the inside is compared with it.
            const bool border = x == 0 || y == 0 || x == 39 || y == 29;
            EXPECT_EQ(ored.pixels[y * 40 + x], border ? 0 : dilated.at<std::uint8_t>(y, x));
            EXPECT_EQ(anded.pixels[y * 40 + x], border ? 0 : eroded.at<std::uint8_t>(y, x));
        }
}

TEST(MaskPlaneEstimator, SnapsOnlyNearTheReference) {
    const std::array<Point3f, 4> square = {{{-1, 1.5f, -1}, {-1, 1.5f, 1}, {1, 1.5f, -1}, {1, 1.5f, 1}}};
    for (double degrees : {10.0, 20.0}) {
        const double t = degrees * kPi / 180;
        // For either angle the plane passes through (0, 1.5, 0), the centre of the square. The
        // corners at x = 1 and x = -1 start sin t off it, about 0.17 at 10 degrees, and must end
        // on the snapped plane.
        PlaneEquation plane{std::sin(t), -std::cos(t), 0, 1.5 * std::cos(t)};
        std::array<Point3f, 4> points = square;
        MaskPlaneEstimator::snapPlaneToReference(points, plane, {0, -1, 0});
        EXPECT_EQ(plane.b == -1.0, degrees < 15) << degrees;
        if (degrees < 15) {
            EXPECT_EQ(plane.a, 0.0);
            EXPECT_NEAR(plane.d, 1.5, 1e-6);
            for (const Point3f& p : points) EXPECT_NEAR(p[1], 1.5f, 1e-6);
        }
        // An unknown reference must change nothing, even at 10 degrees. With d = 1.0 the plane
        // misses the centre of the square, so moving it there would show up in d.
        PlaneEquation unchanged{std::sin(t), -std::cos(t), 0, 1.0};
        MaskPlaneEstimator::snapPlaneToReference(points, unchanged, unknownDirection());
        EXPECT_EQ(unchanged.d, 1.0);
    }
}

TEST(MaskPlaneEstimator, RectangleFromTheLongestEdge) {
    // Corners in box order (x0, y0), (x0, y1), (x1, y0), (x1, y1). The longest edge runs from
    // p3 to p1; the rectangle keeps it and meets the line p0 p2 at right angles.
    const std::array<Point3f, 4> corners = {{{0, 0, 0}, {0, 1, 0}, {3, 0, 0}, {3, 1.2f, 0}}};
    // The kept edge runs along (3, 0.2), so the sides run along (0.2, -3). From p3 = (3, 1.2) such
    // a side meets y = 0 at (3.08, 0); the same offset (0.08, -1.2) takes p1 to (0.08, -0.2).
    const std::array<Point3f, 4> rectangle = MaskPlaneEstimator::rectangleFromCorners(corners);
    const Point3f expected[4] = {{0, 1, 0}, {3, 1.2f, 0}, {0.08f, -0.2f, 0}, {3.08f, 0, 0}};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(rectangle[i][j], expected[i][j], 1e-5) << i << " " << j;

    // A square: of four equal edges the first, p0 to p2, is kept.
    const std::array<Point3f, 4> square =
        MaskPlaneEstimator::rectangleFromCorners({{{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {1, 1, 0}}});
    // The result lists the end of the kept edge, its start, and then the corners opposite these
    // two. Here that is p2, p0, p3, p1.
    const Point3f squareExpected[4] = {{1, 0, 0}, {0, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(square[i][j], squareExpected[i][j], 1e-6) << i << " " << j;
}

TEST(MaskPlaneEstimator, CameraPlaneToWorld) {
    // The camera looks along world +x (a quarter turn about y) from (1, 2, 3); the plane lies
    // 2 m ahead. A pose scaled by 1.1 turns the normal as the rotation does but moves the point.
    for (const float scale : {1.0f, 1.1f}) {
        Affine3x4 pose;
        // Column by column: the third column (scale, 0, 0) sends the camera's z axis to world +x,
        // and the last three values are the position.
        const float m[12] = {0, 0, -scale, 0, scale, 0, scale, 0, 0, 1, 2, 3};
        std::copy(m, m + 12, pose.m);
        // The input is z = 2 with a normal of length 2; the result must have length 1. The point
        // (0, 0, 2) moves to (1 + 2 * scale, 2, 3), which with the normal (-1, 0, 0) gives d = 3
        // at scale 1 and 3.2 at 1.1.
        const PlaneEquation world = MaskPlaneEstimator::transformPlaneToWorld({0, 0, -2, 4}, pose);
        EXPECT_NEAR(world.a, -1.0, 1e-6) << scale;
        EXPECT_NEAR(world.b, 0.0, 1e-6) << scale;
        EXPECT_NEAR(world.c, 0.0, 1e-6) << scale;
        EXPECT_NEAR(world.d, 1.0 + 2.0 * scale, 1e-6) << scale;
    }
}

TEST(MaskPlaneEstimator, CornerRayParallelToThePlaneGivesNoCorners) {
    LabelImage labels;
    labels.width = 640;
    labels.height = 480;
    labels.pixels.assign(640 * 480, 255);
    for (int y = 100; y < 300; ++y)
        for (int x = 100; x < 400; ++x) labels.pixels[y * 640 + x] = 0;
    SensorDepthFrameMetadata metadata;
    metadata.depthIntrinsics = VL::Intrinsics(640, 480, 525, 525, 320, 240, 0, 0, 0, 0, 0);
    Affine3x4 pose;
    pose.setIdentity();
    std::vector<Point3f> world;
    std::vector<std::array<float, 2>> pixels;
    EXPECT_TRUE(
        MaskPlaneEstimator::projectRegionCorners({0, 0, -1, 2}, metadata, pose, labels, 0, world, pixels));
    ASSERT_EQ(world.size(), 4u);
    // With an identity pose the world depth is the camera depth, and -z + 2 = 0 puts it at 2. The
    // last corner is the region's last pixel, (399, 299), not one past it.
    EXPECT_NEAR(world[0][2], 2.0f, 1e-6);
    EXPECT_EQ(pixels[3][0], 399.0f);
    EXPECT_EQ(pixels[3][1], 299.0f);
    // The ray through column 100 lies in the plane x = -220 / 525 z shifted off the origin.
    world.clear();
    pixels.clear();
    // The ray's direction is (-220 / 525, y, 1), because (100 - 320) / 525 = -220 / 525. Its dot
    // product with this normal is 0 while d is 1, so the ray and the plane never meet.
    EXPECT_FALSE(MaskPlaneEstimator::projectRegionCorners({1, 0, 220.0 / 525.0, 1}, metadata, pose, labels, 0,
                                                          world, pixels));
    // A region whose columns hold at most 15 pixels each has no box.
    for (int y = 100; y < 300; ++y)
        for (int x = 100; x < 400; ++x) labels.pixels[y * 640 + x] = y < 115 ? 0 : 255;
    // The region is 15 rows by 300 columns, and plane and pose are those of the first call that
    // succeeded, so the thin columns alone make this one fail.
    EXPECT_FALSE(
        MaskPlaneEstimator::projectRegionCorners({0, 0, -1, 2}, metadata, pose, labels, 0, world, pixels));
}

}  // namespace
}  // namespace kv
