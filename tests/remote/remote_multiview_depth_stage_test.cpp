#include "remote/remote_multiview_depth_stage.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../support/temporary_home.h"
#include "../../tools/inference_server_standin/inference_server_launcher.h"

namespace kv {
namespace {

// With the focal length of 50 pixels used at this size, one pixel covers 40 mm of a wall 2 m away,
// and a sideways move of b metres shifts that wall by 25 * b pixels. The expected values below
// rest on these numbers.
constexpr int kWidth = 64;
constexpr int kHeight = 48;

// The intrinsics, cy included, scale with the width alone, so a caller must keep the 4:3 shape for
// the centre to stay in the middle. At 640 by 480 this gives a focal length of 500 and a centre of
// (320, 240). The pixels are a uniform grey of 90, which the request test uses in its averaging.
std::shared_ptr<RgbCameraImage> cameraImage(double presentationTime, int width = kWidth,
                                            int height = kHeight) {
    auto image = std::make_shared<RgbCameraImage>();
    image->allocate(width, height);
    std::memset(image->pixels.data, 90, image->pixels.size);
    image->info.intrinsics = VL::Intrinsics(width, height, 50.0f * width / kWidth, 50.0f * width / kWidth,
                                            32.0f * width / kWidth, 24.0f * width / kWidth, 0, 0, 0, 0, 0);
    image->info.presentationTimestamp = presentationTime;
    image->info.cameraModelCode = 3;  // the frame's time is its presentation time
    image->info.exposureDuration = 0.0;
    return image;
}

// The twelve values hold the rotation in 0 to 8 and the translation in 9 to 11.
Affine3x4 translation(float x, float y = 0.0f, float z = 0.0f) {
    Affine3x4 pose;
    pose.setIdentity();
    pose.m[9] = x;
    pose.m[10] = y;
    pose.m[11] = z;
    return pose;
}

// The rotation is stored column by column, so element (row, c) goes to c * 3 + row; swapping the
// two would store the inverse rotation.
Affine3x4 fromEigen(const Eigen::Matrix3f& r, const Eigen::Vector3f& t) {
    Affine3x4 pose;
    for (int c = 0; c < 3; ++c) {
        for (int row = 0; row < 3; ++row) pose.m[c * 3 + row] = r(row, c);
    }
    for (int i = 0; i < 3; ++i) pose.m[9 + i] = t[i];
    return pose;
}

// The inverse has to be kept in step with leftPose by hand, so a test that changes the pose
// afterwards must update both. Left and right share one image object here, and rightPose is not
// set; the request test fills in its own.
MultiviewHistoryEntry entry(const Affine3x4& pose) {
    MultiviewHistoryEntry e;
    e.leftPose = pose;
    e.inverseLeftPose = pose.inverse();
    e.leftImage = cameraImage(0.0);
    e.rightImage = e.leftImage;
    return e;
}

// The flat index treats the rows as packed without padding, whereas at() goes through the stride.
// The tests that poke single pixels by y * kWidth + x rely on the same packing.
std::shared_ptr<PlainFloatImage> constantDepth(float value) {
    auto depth = std::make_shared<PlainFloatImage>();
    depth->allocate(kWidth, kHeight);
    for (int i = 0; i < kWidth * kHeight; ++i) reinterpret_cast<float*>(depth->pixels.data)[i] = value;
    return depth;
}

float at(const PlainFloatImage& image, int x, int y) {
    return reinterpret_cast<const float*>(image.pixels.data + y * image.stride)[x];
}

// Counts lines that begin with the prefix, not lines that merely contain it. A file that cannot be
// opened gives 0.
int countLines(const std::string& path, const std::string& prefix) {
    std::ifstream in(path);
    int count = 0;
    for (std::string line; std::getline(in, line);) count += line.rfind(prefix, 0) == 0;
    return count;
}

// The log and the cache folder live in a home that belongs to one test, so log counts start from
// nothing each time. server_ is declared after home_ and is therefore destroyed first, while the
// folder still exists.
class MultiviewStage : public ::testing::Test {
  protected:
    // The four plane values are a normal and a distance, with points p on the plane where normal ·
    // p = distance. The default 0 0 1 2 is a wall at z = 2 m, so its depth is 2000 mm in the whole
    // image.
    void startServer(std::vector<std::string> plane = {"0", "0", "1", "2"}) {
        std::vector<std::string> arguments{"--log", logPath(), "--time-cap", "60", "--plane"};
        arguments.insert(arguments.end(), plane.begin(), plane.end());
        server_ = std::make_unique<standin::InferenceServer>(arguments);
        ASSERT_TRUE(server_->start());
    }
    // Needs startServer to have run, since it reads the endpoint from server_. The address and
    // cache folder are set after parsing and so replace whatever the JSON says about them.
    RemoteMultiviewDepthSettings settings(const char* json) const {
        std::string error;
        RemoteMultiviewDepthSettings s(Json::parse(json, error));
        s.serverAddress = server_->endpoint();
        s.cacheFolderPath = home_.path() + "/cache";
        return s;
    }
    std::string logPath() const { return home_.path() + "/server.log"; }

    test::TemporaryHome home_;
    std::unique_ptr<standin::InferenceServer> server_;
};

// A camera stepping sideways 0.15 m a frame, a tenth of a second apart, before a wall at z = 2 m.
struct Step {
    // What compute reported in this call; with the cross-check on, this belongs to an earlier view
    // than the one in requested.
    std::vector<MultiviewDepthResult> results;
    int requested = -1;  // the view number that got depth in this call
};

// Calls compute once per step and finds out which view received depth by comparing the history
// before and after. The stage is passed by reference, so the caller can inspect the final history.
std::vector<Step> walk(RemoteMultiviewDepthStage& stage, int calls, float step = 0.15f) {
    std::vector<Step> steps;
    for (int n = 0; n < calls; ++n) {
        std::set<std::int32_t> withDepth;
        // The set has to be taken before compute, because afterwards a fresh depth image looks the
        // same as one from an earlier call.
        for (const auto& v : stage.history()) {
            if (v.depth) withDepth.insert(v.viewNumber);
        }
        Step s;
        stage.compute(cameraImage(0.1 * n), cameraImage(0.1 * n), translation(step * n), translation(-0.064f),
                      s.results);
        // A view that has depth now but was not in the set got it during this call. If there were
        // several, the last one in history order would be kept.
        for (const auto& v : stage.history()) {
            if (v.depth && withDepth.count(v.viewNumber) == 0) s.requested = v.viewNumber;
        }
        steps.push_back(std::move(s));
    }
    return steps;
}

TEST_F(MultiviewStage, DefaultsRequestOnceTwoNeighboursExistAndReportAfterALaterDepth) {
    startServer();
    RemoteMultiviewDepthStage stage(settings("{\"computeDepthFrameStep\": 1}"));
    const std::vector<Step> steps = walk(stage, 9);
    for (int n = 0; n < 9; ++n) {
        // Depth is requested two views behind the newest and reported one call later. Call 5, for
        // example, requests view 3 and reports view 2, with time key 200 and x = 0.30 m.
        EXPECT_EQ(steps[n].requested, n >= 2 ? n - 2 : -1) << "call " << n;
        ASSERT_EQ(steps[n].results.size(), n >= 3 ? 1u : 0u) << "call " << n;
        if (n < 3) continue;
        const MultiviewDepthResult& r = steps[n].results[0];
        EXPECT_TRUE(r.valid);
        EXPECT_EQ(r.timeKeyMs, 100 * (n - 3));
        EXPECT_NEAR(r.pose.m[9], 0.15f * (n - 3), 1e-6);
        // The wall's depth survives the speckle step and the cross-check in the middle of the view.
        EXPECT_FLOAT_EQ(at(*r.depth, 20, 24), 2000.0f) << "call " << n;
    }
    // Seven requests: the first of three views (the reference's pair, the first neighbour's pair,
    // the second neighbour's left), the second of four (one image each after the pairs), then five.
    EXPECT_EQ(countLines(logPath(), "request "), 7);
    // Image numbers start at 0, so five images end at image4 and six at image5. Calls 2 and 3 send
    // five images, calls 4 to 8 send six, which gives seven and five lines.
    EXPECT_EQ(countLines(logPath(), "tensor image4"), 7);
    EXPECT_EQ(countLines(logPath(), "tensor image5"), 5);
    EXPECT_EQ(countLines(logPath(), "tensor image6"), 0);
    // Views more than a metre from the newest are gone.
    for (const auto& v : stage.history()) EXPECT_LE(std::abs(v.leftPose.m[9] - 1.2f), 1.0f + 1e-5f);
    // The newest view, number 8, is at 1.2 m. View 2 at 0.30 m is 0.9 m away and stays, while view
    // 1 at 0.15 m is 1.05 m away and is dropped.
    EXPECT_EQ(stage.history().front().viewNumber, 2);
}

// With a single view there is no neighbour to wait for, and without the cross-check no later depth
// is needed, so request and result fall into the same call. The request holds that view's left and
// right image, image0 and image1.
TEST_F(MultiviewStage, OneViewIsRequestedAndReportedAtOnce) {
    startServer();
    RemoteMultiviewDepthStage stage(
        settings("{\"numViews\": 1, \"doCrossCheck\": false, \"computeDepthFrameStep\": 1}"));
    const std::vector<Step> steps = walk(stage, 3);
    for (int n = 0; n < 3; ++n) {
        EXPECT_EQ(steps[n].requested, n);
        ASSERT_EQ(steps[n].results.size(), 1u);
        EXPECT_EQ(steps[n].results[0].timeKeyMs, 100 * n);
    }
    EXPECT_EQ(countLines(logPath(), "tensor image1"), 3);
    EXPECT_EQ(countLines(logPath(), "tensor image2"), 0);
}

TEST_F(MultiviewStage, TwoViewsAndTheFrameStep) {
    // The settings leave computeDepthFrameStep at its default of 2, so the views that enter the
    // history are 0.30 m apart instead of 0.15 m.
    startServer();
    RemoteMultiviewDepthStage stage(settings("{\"numViews\": 2, \"doCrossCheck\": false}"));
    std::vector<Step> steps = walk(stage, 5);
    // Every second call processes (0, 2, 4); the others add nothing.
    EXPECT_EQ(stage.history().size(), 3u);
    EXPECT_TRUE(steps[1].results.empty());
    EXPECT_TRUE(steps[3].results.empty());
    EXPECT_EQ(steps[2].requested, 0);
    ASSERT_EQ(steps[2].results.size(), 1u);
    // The reference's pair and the short list's neighbour's pair.
    EXPECT_EQ(countLines(logPath(), "tensor image3"), 2);
    // A step below 1 processes every call.
    RemoteMultiviewDepthStage everyCall(settings("{\"computeDepthFrameStep\": 0, \"numViews\": 1}"));
    walk(everyCall, 2);
    EXPECT_EQ(everyCall.history().size(), 2u);
}

// Recomputes the decision with Eigen for random pose pairs. The second camera is placed at most
// 0.2 m away along each axis, so baselines fall on both sides of the 0.1 m limit.
TEST(MultiviewNeighbours, BaselineAndAngleAgainstEigen) {
    RemoteMultiviewDepthSettings s;
    std::mt19937 random(7);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (bool twoDimensional : {true, false}) {
        s.use2DBaselineCheck = twoDimensional;
        const RemoteMultiviewDepthStage stage(s);
        for (int i = 0; i < 200; ++i) {
            const Eigen::Matrix3f ra(
                Eigen::AngleAxisf(unit(random) * 3.0f, Eigen::Vector3f::Random().normalized()));
            const Eigen::Matrix3f rb(
                Eigen::AngleAxisf(unit(random) * 3.0f, Eigen::Vector3f::Random().normalized()));
            const Eigen::Vector3f ta(unit(random), unit(random), unit(random));
            const Eigen::Vector3f tb = ta + 0.2f * Eigen::Vector3f(unit(random), unit(random), unit(random));
            const MultiviewHistoryEntry a = entry(fromEigen(ra, ta)), b = entry(fromEigen(rb, tb));
            // Both the rotation and the offset are expressed in the frame of camera a. This
            // matters for the two-dimensional check, which drops the part of the offset along that
            // camera's own viewing axis.
            const Eigen::Matrix3f relative = ra.transpose() * rb;
            const Eigen::Vector3f t = ra.transpose() * (tb - ta);
            const float baseline = twoDimensional ? t.head<2>().norm() : t.norm();
            const float angle = Eigen::AngleAxisf(relative).angle();
            // Pairs this close to a limit are skipped, because rounding in the two computations
            // could put them on different sides.
            if (std::abs(baseline - 0.1f) < 1e-4f || std::abs(angle - 45.0f * 0.0174532925f) < 1e-4f)
                continue;
            EXPECT_EQ(stage.checkBaselineAndAngle(a, b, 0.1f),
                      baseline > 0.1f && angle < 45.0f * 0.0174532925f)
                << i;
        }
    }
    // Moving along the viewing axis is no baseline in two dimensions.
    const RemoteMultiviewDepthStage stage(s = RemoteMultiviewDepthSettings());
    // The loop ends with use2DBaselineCheck false, so the settings were reset to their defaults
    // just above. Two metres along z leave x and y unchanged, which makes the two-dimensional
    // baseline 0.
    EXPECT_FALSE(stage.checkBaselineAndAngle(entry(translation(0)), entry(translation(0, 0, 2.0f)), 0.1f));
}

// Uses the default limits of 256 pixels and 0.01 m. The 9-pixel island at 3000 mm differs from its
// 1235 mm surroundings by far more than 10 mm and is small enough to be removed. Depth is also
// rounded to whole millimetres and capped at 32767.
TEST(MultiviewSpeckles, WholeMillimetresAndSmallBlobsRemoved) {
    RemoteMultiviewDepthSettings s;
    const RemoteMultiviewDepthStage stage(s);
    PlainFloatImage depth = *constantDepth(1234.6f);
    float* d = reinterpret_cast<float*>(depth.pixels.data);
    d[0] = 40000.0f;
    d[kWidth + 1] = std::nanf("");
    for (int y = 20; y < 23; ++y) {
        for (int x = 40; x < 43; ++x) d[y * kWidth + x] = 3000.0f;  // a 9-pixel island
    }
    stage.removeSpeckles(depth);
    EXPECT_FLOAT_EQ(at(depth, 5, 5), 1235.0f);
    EXPECT_TRUE(std::isnan(at(depth, 41, 21)));
    EXPECT_TRUE(std::isnan(at(depth, 1, 1)));
    // The saturated corner is a one-pixel speckle of its own.
    EXPECT_TRUE(std::isnan(at(depth, 0, 0)));
    // The capped value is itself kept: here the entire image becomes 32767 and forms one region of
    // 3072 pixels, well above the speckle size.
    PlainFloatImage far = *constantDepth(40000.0f);
    stage.removeSpeckles(far);
    EXPECT_FLOAT_EQ(at(far, 10, 10), 32767.0f);
}

TEST(MultiviewCrossCheck, KeepsAPlaneSeenFromTwoPosesAndDropsANearerPixel) {
    RemoteMultiviewDepthSettings s;
    RemoteMultiviewDepthStage stage(s);
    auto& history = stage.history();
    for (int i = 0; i < 3; ++i) {
        history.push_back(entry(translation(0.15f * i)));
        history.back().depth = constantDepth(2000.0f);
    }
    // This pixel claims 1900 mm, but the other views hold 2000 mm where it projects, so no view
    // confirms it.
    reinterpret_cast<float*>(history[0].depth->pixels.data)[24 * kWidth + 20] = 1900.0f;
    history.push_back(entry(translation(0.3f)));
    history.back().depth = constantDepth(2000.0f);
    history.back().depth->allocate(kWidth / 2, kHeight / 2);  // another size: skipped
    stage.crossCheckDepth({0, 1, 2, 3});
    const PlainFloatImage& r = *history[0].depth;
    EXPECT_FLOAT_EQ(at(r, 10, 24), 2000.0f);
    EXPECT_TRUE(std::isnan(at(r, 20, 24)));
    // Pixels that no other view sees lose their depth: the left border leaves views to the right.
    EXPECT_TRUE(std::isnan(at(r, 0, 24)));
    EXPECT_FLOAT_EQ(at(r, kWidth - 1, 24), 2000.0f);
}

// Checks how many images a list of views turns into, then the pixel order, the scaling of the
// intrinsics and the JSON document sent along.
TEST(MultiviewRequest, TensorsDocumentAndCameraScaling) {
    RemoteMultiviewDepthSettings s;
    std::vector<MultiviewHistoryEntry> history;
    for (int i = 0; i < 6; ++i) {
        MultiviewHistoryEntry e = entry(translation(0.15f * i));
        e.leftImage = cameraImage(0.0, 640, 480);
        e.rightImage = cameraImage(0.0, 640, 480);
        e.rightPose = translation(0.15f * i + 0.064f);
        history.push_back(e);
    }
    // A red pixel arrives as B 0, G 0, R 255.
    std::uint8_t* red = history[0].leftImage->pixels.data;
    red[0] = 255;
    red[1] = red[2] = 0;
    // Up to three views, the first two give a left and right pair and the third its left image: 2,
    // 4, 5. From four views on, only the first gives a pair: 2 + 3 = 5 and 2 + 4 = 6.
    const std::size_t expectedImages[] = {2, 4, 5, 5, 6};
    for (std::size_t views = 1; views <= 5; ++views) {
        std::vector<std::size_t> list;
        for (std::size_t i = 0; i < views; ++i) list.push_back(i);
        TensorMap tensors;
        std::vector<Affine3x4> poses;
        buildMultiviewRequestTensors(s, history, list, tensors, poses);
        // Each image has its own camera tensor, hence twice as many tensors as images, and one
        // pose per image.
        EXPECT_EQ(tensors.size(), 2 * expectedImages[views - 1]) << views;
        EXPECT_EQ(poses.size(), expectedImages[views - 1]) << views;
    }
    s.frameSize = {320, 240};
    TensorMap tensors;
    std::vector<Affine3x4> poses;
    buildMultiviewRequestTensors(s, history, {0, 1}, tensors, poses);
    const cv::Mat& image = tensors.at("image0");
    EXPECT_EQ(image.size(), cv::Size(320, 240));
    // The red channel is (255 + 3 * 90) / 4 = 131.25, stored as 131. Index 2 is red because the
    // order is BGR.
    EXPECT_EQ(image.at<cv::Vec3b>(0, 0)[2], 131);  // halving averages the red pixel with three grey ones
    for (const char* name : {"cam0", "cam1", "cam2", "cam3"}) {
        const cv::Mat& cam = tensors.at(name);
        ASSERT_EQ(cam.type(), CV_32FC4);
        ASSERT_EQ(cam.size(), cv::Size(4, 2));
        // The tensor is 32 floats in a row: 0 to 15 are a 4x4 pose and 16 to 31 a 4x4 block with
        // the intrinsics, both row by row. The last row of the second block starts at 28 and
        // carries the minimum depth, 0.3, and at 30 the number of depths, 192.
        const float* c = cam.ptr<float>();
        EXPECT_FLOAT_EQ(c[16], 250.0f) << name;  // fx / 2
        EXPECT_FLOAT_EQ(c[18], 160.0f) << name;  // cx / 2
        EXPECT_FLOAT_EQ(c[21], 250.0f) << name;
        EXPECT_FLOAT_EQ(c[22], 120.0f) << name;
        EXPECT_FLOAT_EQ(c[28], 0.3f);
        EXPECT_FLOAT_EQ(c[30], 192.0f);
        EXPECT_FLOAT_EQ(c[15], 1.0f);
    }
    EXPECT_FLOAT_EQ(tensors.at("cam1").ptr<float>()[3], 0.064f);  // the right camera's tx
    // A frame size of zero leaves the image at its own size, so the red pixel arrives unaveraged.
    s.frameSize = {0, 0};
    tensors.clear();
    buildMultiviewRequestTensors(s, history, {0}, tensors, poses);
    EXPECT_EQ(tensors.at("image0").at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 255));

    // output_size is null until depthSize is set, whereas frameSize is sent even when it is zero.
    // normals is null while requestNormals is false.
    EXPECT_TRUE(multiviewRequestDocument(s)["init_config"]["output_size"].is_null());
    s.depthSize = {160, 120};
    const Json document = multiviewRequestDocument(s);
    EXPECT_EQ(document["init_config"]["output_size"][0].int_value(), 160);
    EXPECT_EQ(document["frameSize"][1].int_value(), 0);
    EXPECT_EQ(document["image_format"].string_value(), "BGR");
    EXPECT_TRUE(document["normals"].is_null());
}

// A pixel keeps its depth when enough of the listed cameras see its point, here two. From the
// camera at 0.5 m the wall shifts by 12.5 pixels: column 50 moves to 37.5 and stays in view,
// column 0 moves to -12.5 and is cleared to 0.
TEST(MultiviewRequest, VisibilityFilter) {
    RemoteMultiviewDepthSettings s;
    s.minViewVisibility = 2;
    const RemoteMultiviewDepthStage stage(s);
    const CameraImageInfo info = cameraImage(0.0)->info;
    cv::Mat depth(kHeight, kWidth, CV_16UC1, cv::Scalar(2000));
    // A second camera beside the first sees most of the wall; one turned round sees none of it.
    const Affine3x4 turned = fromEigen(
        Eigen::Matrix3f(Eigen::AngleAxisf(3.14159265f, Eigen::Vector3f::UnitY())), Eigen::Vector3f::Zero());
    cv::Mat kept = depth.clone();
    stage.filterByVisibility(kept, {translation(0), translation(0.5f)}, info);
    EXPECT_EQ(kept.at<std::uint16_t>(24, 50), 2000);
    EXPECT_EQ(kept.at<std::uint16_t>(24, 0), 0);  // 0.5 m to the right, the left edge leaves the view
    cv::Mat dropped = depth.clone();
    stage.filterByVisibility(dropped, {translation(0), turned}, info);
    EXPECT_EQ(cv::countNonZero(dropped), 0);
    // With a limit of 1, the same pair of cameras removes nothing, even though the turned one sees
    // no part of the wall.
    s.minViewVisibility = 1;
    cv::Mat untouched = depth.clone();
    RemoteMultiviewDepthStage(s).filterByVisibility(untouched, {translation(0), turned}, info);
    EXPECT_EQ(cv::countNonZero(untouched), kWidth * kHeight);
}

TEST_F(MultiviewStage, RepliedMillimetresBecomeFloatDepthAndZeroBecomesNaN) {
    startServer({"0", "1", "0", "0.5"});  // a floor half a metre below the camera
    // Speckle removal is switched off because the floor's depth changes quickly from row to row:
    // row 44 is at 1250 mm and row 45 at about 1190 mm. With the default limits each 64-pixel row
    // would count as a separate small blob and be erased.
    RemoteMultiviewDepthStage stage(settings(
        "{\"numViews\": 1, \"doCrossCheck\": false, \"computeDepthFrameStep\": 1, \"maxSpeckleSize\": 0}"));
    std::vector<MultiviewDepthResult> results;
    stage.compute(cameraImage(0.0), cameraImage(0.0), translation(0), translation(-0.064f), results);
    ASSERT_EQ(results.size(), 1u);
    const PlainFloatImage& depth = *results[0].depth;
    // Row 44 lies 20 pixels below the centre, a slope of 20 / 50 = 0.4, so the floor 0.5 m down is
    // met at 0.5 / 0.4 = 1.25 m, or 1250 mm.
    EXPECT_FLOAT_EQ(at(depth, 5, 44), std::round(0.5f / ((44 - 24) / 50.0f) * 1000.0f));
    EXPECT_TRUE(std::isnan(at(depth, 5, 10)));  // above the horizon the floor has no depth
}

// Seconds become whole milliseconds by cutting towards zero, so 1234.5 gives 1234 and -1.9 gives
// -1. NaN gives 0, and values beyond the 32-bit range stop at its ends.
TEST(MultiviewTimeKey, NaNAndOutOfRange) {
    EXPECT_EQ(timeKeyMs(1.2345), 1234);
    EXPECT_EQ(timeKeyMs(-0.0019), -1);
    EXPECT_EQ(timeKeyMs(std::nan("")), 0);
    EXPECT_EQ(timeKeyMs(1e12), 2147483647);
    // The smallest value is written as a subtraction because 2147483648 does not fit in an int, so
    // negating that literal would give a wider type.
    EXPECT_EQ(timeKeyMs(-1e12), -2147483647 - 1);
}

}  // namespace
}  // namespace kv
