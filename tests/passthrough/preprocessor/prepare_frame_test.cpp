/*
 * Checks QV::prepareFrame on a synthetic two-camera fisheye frame of 320 by 240: the size and
 * rectification a strategy yields, whether the result lands in the input or the output, and what a
 * rejected call leaves behind. The fixture builds one scene for the whole suite, and the tests
 * draw their frames from it. Helpers copy planes out of frames so that they can be compared byte
 * by byte, and converted pixels are also held against a rectification done with OpenCV.
 */
#include "QV/PrepareFrame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>

#include "../fisheye_stereo_scene.h"
#include "sensor/frames/multi_camera_color_frame_that.h"

namespace norvik {
namespace testing {
namespace {

constexpr int kW = 320, kH = 240;
constexpr double kScale = 0.8;

// The stride comes from the plane size, so padded rows work too: 84480 bytes over 240 rows give
// 352 bytes a row for 320 pixels. The clone owns its pixels and so outlives the local colour
// frame.
cv::Mat lumaPlane(const VL::MultiCameraColorFrame& frame, int camera) {
    const VL::ColorFrame c = frame.getColorFrame(camera);
    // Also keeps the division below from dividing by zero.
    if (!c.isValid() || c.height() <= 0) return cv::Mat();
    const auto stride = static_cast<size_t>(c.ySize() / static_cast<std::uint64_t>(c.height()));
    return cv::Mat(c.height(), c.width(), CV_8UC1, const_cast<std::uint8_t*>(c.yData()), stride).clone();
}

std::vector<std::uint8_t> chromaPlane(const VL::MultiCameraColorFrame& frame, int camera) {
    const VL::ColorFrame c = frame.getColorFrame(camera);
    return std::vector<std::uint8_t>(c.cbcrData(), c.cbcrData() + c.cbcrSize());
}

// Size and type come first, since OpenCV throws when a != b gets images of different shape.
bool samePixels(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::countNonZero(a != b) == 0;
}

// Pixels, intrinsics and transform of every camera agree bit for bit.
void expectIdentical(const VL::MultiCameraColorFrame& a, const VL::MultiCameraColorFrame& b) {
    // A failed assertion leaves only this helper; the calling test goes on.
    ASSERT_EQ(a.getNumberOfCameras(), b.getNumberOfCameras());
    for (int i = 0; i < a.getNumberOfCameras(); ++i) {
        EXPECT_TRUE(samePixels(lumaPlane(a, i), lumaPlane(b, i))) << "camera " << i;
        EXPECT_EQ(chromaPlane(a, i), chromaPlane(b, i)) << "camera " << i;
        const VL::Intrinsics ka = a.getColorFrame(i).intrinsics(), kb = b.getColorFrame(i).intrinsics();
        EXPECT_EQ(std::memcmp(&ka, &kb, sizeof ka), 0) << "camera " << i;
    }
    const VL::Matrix4 ta = a.firstCameraRawFromFirstCameraRectified();
    const VL::Matrix4 tb = b.firstCameraRawFromFirstCameraRectified();
    EXPECT_EQ(std::memcmp(ta.data(), tb.data(), 16 * sizeof(float)), 0);
}

// Compares exactly, without a tolerance. The tests take a non-identity matrix as the sign that a
// frame has been rectified.
bool isIdentity(const VL::Matrix4& m) {
    const VL::Matrix4 one = VL::Matrix4::identity();
    for (int k = 0; k < 16; ++k)
        if (m.data()[k] != one.data()[k]) return false;
    return true;
}

class PrepareFrameTest : public ::testing::Test {
  protected:
    // Runs once before the first test, so the tests share this scene and must leave it unchanged
    // for one another.
    static void SetUpTestSuite() { scene = new FisheyeStereoScene(kW, kH); }
    static void TearDownTestSuite() { delete scene; }
    static FisheyeStereoScene* scene;
};

FisheyeStereoScene* PrepareFrameTest::scene = nullptr;

// Passes no output, so the result must replace the input. A divisor of 4 turns 320 by 240 into 80
// by 60.
TEST_F(PrepareFrameTest, EachStrategyGivesItsSizeAndConversionInTheInputWithoutAnOutput) {
    struct Case {
        QV::FramePreparationStrategy strategy;
        int divisor;
        bool converted;
    };
    const Case cases[] = {{QV::ConvertThenQuarter, 4, true},          {QV::QuarterThenConvert, 4, true},
                          {QV::HalveConvertHalve, 4, true},           {QV::HalveThenConvert, 2, true},
                          {QV::HalveThenConvertAlternative, 2, true}, {QV::HalveOnly, 2, false},
                          {QV::HalveOnlyAlternative, 2, false},       {QV::ConvertOnly, 1, true},
                          {QV::ConvertOnlyAlternative, 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.strategy));
        // A fresh frame for each case, as the previous call has already altered its input.
        VL::MultiCameraColorFrame input = scene->frame();
        QV::prepareFrame(&input, c.strategy, kScale, nullptr, false, false);
        ASSERT_EQ(input.getNumberOfCameras(), 2);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(input.width(i), kW / c.divisor);
            EXPECT_EQ(input.height(i), kH / c.divisor);
            EXPECT_EQ(lumaPlane(input, i).cols, kW / c.divisor);
        }
        // The copy back of the halving strategies carries the rectification with the images.
        EXPECT_EQ(!isIdentity(input.firstCameraRawFromFirstCameraRectified()), c.converted);
        // Converted frames share the rectified camera; raw frames keep their own principal points.
        EXPECT_EQ(input.getColorFrame(0).intrinsics().cx == input.getColorFrame(1).intrinsics().cx,
                  c.converted);
    }
}

// Runs both strategies of a pair on one input with separate outputs. The comparison is fair only
// if the first call leaves the input alone, so the input is checked against an untouched frame as
// well.
TEST_F(PrepareFrameTest, StrategiesOfAPairGiveIdenticalFramesAndLeaveTheInputWithAnOutput) {
    const QV::FramePreparationStrategy pairs[][2] = {{QV::HalveThenConvert, QV::HalveThenConvertAlternative},
                                                     {QV::HalveOnly, QV::HalveOnlyAlternative},
                                                     {QV::ConvertOnly, QV::ConvertOnlyAlternative}};
    for (const auto& pair : pairs) {
        SCOPED_TRACE(static_cast<int>(pair[0]));
        VL::MultiCameraColorFrame input = scene->frame();
        const VL::MultiCameraColorFrame before = scene->frame();
        VL::MultiCameraColorFrame outputs[2];
        for (int k = 0; k < 2; ++k) QV::prepareFrame(&input, pair[k], kScale, &outputs[k], false, true);
        expectIdentical(outputs[0], outputs[1]);
        expectIdentical(input, before);
        // Two empty frames would also compare as identical, so the count proves that something was
        // written.
        ASSERT_EQ(outputs[0].getNumberOfCameras(), 2);

        // Without an output the input ends as the output would.
        QV::prepareFrame(&input, pair[0], kScale, nullptr, false, true);
        expectIdentical(input, outputs[0]);
    }
}

// Converts in place first to give the input a rectification, then halves into an output, which
// must carry the same matrix although halving itself converts nothing.
TEST_F(PrepareFrameTest, HalvingIntoTheOutputKeepsTheInputsRectification) {
    VL::MultiCameraColorFrame input = scene->frame();
    QV::prepareFrame(&input, QV::ConvertOnly, kScale, nullptr, false, false);
    const VL::Matrix4 rectification = input.firstCameraRawFromFirstCameraRectified();
    // With an identity here, the final comparison could pass without anything having been carried
    // over.
    ASSERT_FALSE(isIdentity(rectification));

    VL::MultiCameraColorFrame output;
    QV::prepareFrame(&input, QV::HalveOnly, kScale, &output, false, false);
    ASSERT_EQ(output.getNumberOfCameras(), 2);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(output.width(i), kW / 2);
    const VL::Matrix4 carried = output.firstCameraRawFromFirstCameraRectified();
    EXPECT_EQ(std::memcmp(carried.data(), rectification.data(), 16 * sizeof(float)), 0);
    EXPECT_EQ(input.width(0), kW);
}

// These strategies work in the input even when an output is passed: the input ends 80 pixels wide,
// while the output keeps its data pointer and has no cameras.
TEST_F(PrepareFrameTest, QuarteringStrategiesNeverWriteTheOutput) {
    for (auto strategy : {QV::ConvertThenQuarter, QV::QuarterThenConvert, QV::HalveConvertHalve}) {
        VL::MultiCameraColorFrame input = scene->frame();
        VL::MultiCameraColorFrame output;
        const kv::MultiCameraColorFrame* outputData = output.that()->frame.get();
        QV::prepareFrame(&input, strategy, kScale, &output, false, false);
        EXPECT_EQ(output.that()->frame.get(), outputData);
        EXPECT_EQ(output.getNumberOfCameras(), 0);
        EXPECT_EQ(input.width(0), kW / 4);
    }
}

// The reference uses the same scale that prepareFrame gets, or the two cameras would differ.
// Giving an output keeps the input raw, so the loop can still read the fisheye images from it
// after the call.
TEST_F(PrepareFrameTest, ConversionMatchesOpenCvsFisheyeRectification) {
    VL::MultiCameraColorFrame input = scene->frame();
    VL::Intrinsics rectified;
    VL::KBIntrinsics fisheyes[2];
    VL::Matrix4 rawFromRectified[2];
    ASSERT_TRUE(input.computeRectifiedStereoCalibration(kScale, &rectified, fisheyes, rawFromRectified));
    const cv::Mat p = openCvCameraMatrix(rectified.fx, rectified.fy, rectified.cx, rectified.cy);

    VL::MultiCameraColorFrame output;
    QV::prepareFrame(&input, QV::ConvertOnly, kScale, &output, false, false);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // The swapped indices in the loop below transpose the 3 by 3 part. For a rotation that is
        // the inverse, which gives the rectified-from-raw direction OpenCV's rectification
        // expects.
        cv::Mat r(3, 3, CV_64F);
        for (int row = 0; row < 3; ++row)
            for (int col = 0; col < 3; ++col) r.at<double>(row, col) = rawFromRectified[i].atRowCol(col, row);
        const cv::Mat expected = rectifyWithOpenCv(lumaPlane(input, i), *scene, i, r, p);
        const cv::Mat actual = lumaPlane(output, i);
        ASSERT_EQ(actual.size(), expected.size());
        // Two separate implementations need not agree to the bit, so a difference of up to 3
        // passes.
        EXPECT_LE(largestInnerDifference(actual, expected, 0.15), 3);
        // Colour is neutral unless rectified too.
        for (std::uint8_t v : chromaPlane(output, i)) ASSERT_EQ(v, 128);
    }
}

// After the null input, which only has to return, each case must keep its data pointers, and its
// pixels where it has any.
TEST_F(PrepareFrameTest, RejectedCallsTouchNeitherFrame) {
    QV::prepareFrame(nullptr, QV::ConvertOnly, kScale, nullptr, false, false);

    VL::MultiCameraColorFrame withoutIntrinsics = scene->frame();
    // Only camera 0 loses its intrinsics, so one incomplete camera must be enough for a rejection.
    kv::CameraImageInfo info = withoutIntrinsics.that()->frame->cameras[0]->info;
    info.intrinsics = VL::Intrinsics();
    withoutIntrinsics.that()->frame->cameras[0]->setCameraImageInfo(info);
    const VL::MultiCameraColorFrame empty;

    struct Case {
        VL::MultiCameraColorFrame input;
        int strategy;
    };
    const Case cases[] = {{empty, QV::ConvertOnly},
                          {withoutIntrinsics, QV::HalveOnly},
                          {scene->frame(), -1},
                          {scene->frame(), 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strategy);
        VL::MultiCameraColorFrame input = c.input;
        const kv::MultiCameraColorFrame* data = input.that()->frame.get();
        // Cloned because a cv::Mat built on yData only points at the frame's buffer, and the later
        // comparison would set that buffer against itself. A frame without data gives an empty
        // image, which skips the pixel check.
        const cv::Mat luma = !data ? cv::Mat() : cv::Mat(kH, kW, CV_8UC1, data->cameras[1]->yData()).clone();
        VL::MultiCameraColorFrame output;
        const kv::MultiCameraColorFrame* outputData = output.that()->frame.get();
        QV::prepareFrame(&input, static_cast<QV::FramePreparationStrategy>(c.strategy), kScale, &output,
                         false, false);
        EXPECT_EQ(input.that()->frame.get(), data);
        EXPECT_EQ(output.that()->frame.get(), outputData);
        EXPECT_EQ(output.getNumberOfCameras(), 0);
        // An unchanged pointer shows only that the data was not replaced, so camera 1 is also
        // checked for pixels written in place.
        if (!luma.empty()) {
            EXPECT_EQ(input.width(1), kW);
            EXPECT_TRUE(samePixels(cv::Mat(kH, kW, CV_8UC1, data->cameras[1]->yData()), luma));
        }
    }
}

}  // namespace
}  // namespace testing
}  // namespace norvik
