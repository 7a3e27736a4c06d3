/*
 * Drives QV::DepthFromStereo with raw side-by-side YUYV buffers and checks the two-camera frame it
 * builds, the rectification it announces and the PNG files it dumps. The RawFrames fixture gives
 * each test a temporary home with a Documents directory, a stereo rig and a pipeline with a
 * counting callback already connected. Expected pixels come from the known luma pattern of the
 * rig's images or from an independent decoding with OpenCV. A separate test fixes the order of the
 * callbacks in the virtual table.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "QV/DepthFromStereo.h"
#include "VL/ColorFrame.h"
#include "sensor/frames/multi_camera_color_frame_that.h"
#include "../stereo_rig.h"
#include "../../support/temporary_home.h"

namespace norvik {
namespace {

using testing::StereoRig;

// The counter lets a test tell a newly computed rectification from a reused one.
class Announcements : public QV::IDepthAugmentedPassthroughCallbacks {
  public:
    void onStereoRectificationDataReady() override { ++count; }
    void onDepthPointsReady(const float*, const float*, const uint64_t&, const uint64_t&,
                            const int&) override {}
    int count = 0;
};

// The slot of a virtual member in its class's table (Itanium C++ ABI: a pointer to a virtual member
// holds 1 + the slot's byte offset).
template <class Member>
std::ptrdiff_t slotOf(Member member) {
    // Mirrors the two words of a member pointer. With 8-byte pointers the second slot lies at
    // offset 8 and is stored as 9, so (9 - 1) / 8 gives 1.
    struct {
        std::ptrdiff_t pointer, adjustment;
    } representation;
    // The copy below reads exactly two words, so a member pointer of another size must stop the
    // build.
    static_assert(sizeof(Member) == sizeof representation, "not the two-word member pointer");
    std::memcpy(&representation, &member, sizeof representation);
    return (representation.pointer - 1) / std::ptrdiff_t(sizeof(void*));
}

TEST(DepthCallbacks, TheCallbacksHoldTheFirstSlotsInTheirOrder) {
    EXPECT_EQ(slotOf(&QV::IDepthAugmentedPassthroughCallbacks::onStereoRectificationDataReady), 0);
    EXPECT_EQ(slotOf(&QV::IDepthAugmentedPassthroughCallbacks::onDepthPointsReady), 1);
}

// OpenCV's full-range decoding of camera i of count side-by-side YUYV images. (Its YUYV
// conversion is video range; the frames are full range, as JPEG's YCrCb.)
cv::Mat referenceRgba(const std::vector<uint8_t>& raw, int width, int height, int count, int i) {
    cv::Mat ycrcb(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Two pixels share four bytes, Y0 Cb Y1 Cr, and x & ~1 finds the even pixel that
            // starts the pair. For y = 0, i = 1, width 640 and x = 5 the pair starts at byte (640
            // + 4) * 2 = 1288.
            const uint8_t* pair = &raw[(size_t(y) * width * count + size_t(i) * width + (x & ~1)) * 2];
            // An odd x takes its luma from byte 2 of the pair. OpenCV's order is Y, Cr, Cb, so
            // byte 3 goes before byte 1.
            ycrcb.at<cv::Vec3b>(y, x) = cv::Vec3b(pair[(x & 1) * 2], pair[3], pair[1]);
        }
    cv::Mat rgb, rgba;
    cv::cvtColor(ycrcb, rgb, cv::COLOR_YCrCb2RGB);
    cv::cvtColor(rgb, rgba, cv::COLOR_RGB2RGBA);
    return rgba;
}

// Both images must have the same size and type; the maximum runs over all channels, alpha
// included.
double maxDifference(const cv::Mat& a, const cv::Mat& b) {
    double worst = 0;
    cv::minMaxLoc(cv::abs(a - b) + cv::abs(b - a), nullptr, &worst);
    return worst;
}

class RawFrames : public ::testing::Test {
  protected:
    RawFrames() {
        // The directory must exist before the dump tests, as one of them asks whether it is empty,
        // and is_empty throws on a missing path.
        std::filesystem::create_directories(home.path() + "/Documents");
        depth.connectCallbacksInterface(&announcements);
    }
    std::string documents(const std::string& name) const { return home.path() + "/Documents/" + name; }

    // Members are destroyed in reverse order: the pipeline goes first, while the callback object
    // it was given and the home directory still exist.
    kv::test::TemporaryHome home;
    StereoRig rig;
    Announcements announcements;
    QV::DepthFromStereo depth;
};

TEST_F(RawFrames, BuildsBothCamerasAndComputesTheRectificationOnceUnlessForced) {
    QV::DepthFromStereo::MeshRenderingInfo info;
    depth.fillRenderingInfoFromStereoRectificationData(info);
    // Filled before any rectification data exist: the sizes are 0, and the record is filled.
    EXPECT_TRUE(info.valid);
    EXPECT_EQ(info.rows, 0);
    EXPECT_EQ(info.cols, 0);
    EXPECT_EQ(depth.getPhToKbFocalLengthMultiplier(), 0.8f);

    const int w = StereoRig::kWidth, h = StereoRig::kHeight;
    const std::vector<uint8_t> raw = StereoRig::yuyv(w, h, 2);
    VL::MultiCameraColorFrame frame;
    // A null buffer leaves the frame without cameras and announces nothing, so the next call is
    // the first to compute the rectification.
    depth.createMCCFFromRawYUYVBuffer(frame, nullptr, 0, 0, 1.0, rig.pinholes, rig.fisheyes, rig.extrinsics,
                                      rig.poses, false);
    EXPECT_EQ(frame.getNumberOfCameras(), 0);
    EXPECT_EQ(announcements.count, 0);
    depth.createMCCFFromRawYUYVBuffer(frame, raw.data(), int(raw.size()), 3, 1.5, rig.pinholes, rig.fisheyes,
                                      rig.extrinsics, rig.poses, false);
    ASSERT_EQ(frame.getNumberOfCameras(), 2);
    EXPECT_EQ(announcements.count, 1);
    // The given timestamp is the one by which the pipeline recognises a repeated frame.
    EXPECT_EQ(frame.that()->frame->camera(1)->info.presentationTimestamp, 1.5);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(frame.width(i), w);
        const VL::ColorFrame camera = frame.getColorFrame(i);
        const uint8_t* y = camera.yData();
        ASSERT_NE(y, nullptr);
        // Row 5, column 9 holds 40 + 9 + 5 = 54 for camera 0 and 61 for camera 1; the step of 7
        // shows whether the halves were swapped.
        EXPECT_EQ(y[5 * w + 9], uint8_t(40 + 7 * i + 9 + 5));
    }
    depth.fillRenderingInfoFromStereoRectificationData(info);
    EXPECT_TRUE(info.valid);
    EXPECT_EQ(info.rows, h);
    EXPECT_EQ(info.cols, w);

    // A later timestamp with the same rig reuses the rectification; the last argument of the call
    // after this one forces a new one and raises the count to 2.
    depth.createMCCFFromRawYUYVBuffer(frame, raw.data(), int(raw.size()), 3, 2.0, rig.pinholes, rig.fisheyes,
                                      rig.extrinsics, rig.poses, false);
    EXPECT_EQ(announcements.count, 1);
    depth.createMCCFFromRawYUYVBuffer(frame, raw.data(), int(raw.size()), 3, 2.5, rig.pinholes, rig.fisheyes,
                                      rig.extrinsics, rig.poses, true);
    EXPECT_EQ(announcements.count, 2);
}

TEST_F(RawFrames, DumpsSideBySideYuyvImagesAsOpenCvDecodesThem) {
    const int w = 640, h = 48;
    const std::vector<uint8_t> raw = StereoRig::yuyv(w, h, 2);
    depth.dumpYUYVToPng(raw.data(), w, h, 2);
    for (int i = 0; i < 2; ++i) {
        const cv::Mat written =
            cv::imread(documents("decoded-rgba-" + std::to_string(i) + ".png"), cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(written.empty()) << i;
        cv::Mat rgba;
        // imread returns the channels as BGRA, so they are reordered before the comparison with
        // the RGBA reference.
        cv::cvtColor(written, rgba, cv::COLOR_BGRA2RGBA);
        // The frames' 6-bit kernel floors where OpenCV rounds.
        EXPECT_LE(maxDifference(rgba, referenceRgba(raw, w, h, 2, i)), 4.0) << i;
    }
    // Odd widths hold no pixel pairs, and no count means no file.
    depth.dumpYUYVToPng(raw.data(), 7, 4, 1);
    depth.dumpYUYVToPng(raw.data(), 8, 4, 0);
    EXPECT_FALSE(std::filesystem::exists(documents("decoded-rgba-2.png")));
}

TEST_F(RawFrames, DumpsTheFirstCameraDecodedAndEveryLumaPlane) {
    const int w = StereoRig::kWidth, h = StereoRig::kHeight;
    const std::vector<uint8_t> raw = StereoRig::yuyv(w, h, 2);
    VL::MultiCameraColorFrame frame;
    // A frame without cameras must write no file at all.
    depth.dumpMCCFToPng(frame, "empty");
    EXPECT_TRUE(std::filesystem::is_empty(home.path() + "/Documents"));

    depth.createMCCFFromRawYUYVBuffer(frame, raw.data(), int(raw.size()), 0, 1.0, rig.pinholes, rig.fisheyes,
                                      rig.extrinsics, rig.poses, false);
    depth.dumpMCCFToPng(frame, "cam");
    const cv::Mat rgba = cv::imread(documents("decoded-rgba.png"), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(rgba.empty());
    cv::Mat asRgba;
    cv::cvtColor(rgba, asRgba, cv::COLOR_BGRA2RGBA);
    // The decoded image is that of camera 0, hence index 0 in the reference; the luma planes are
    // written for both cameras, with the given name in the file name.
    EXPECT_LE(maxDifference(asRgba, referenceRgba(raw, w, h, 2, 0)), 4.0);
    const cv::Mat y = cv::imread(documents("decoded-y.png"), cv::IMREAD_GRAYSCALE);
    ASSERT_EQ(y.cols, w);
    for (int i = 0; i < 2; ++i) {
        const cv::Mat plane =
            cv::imread(documents("y-cam-fromMCCF-" + std::to_string(i) + ".png"), cv::IMREAD_GRAYSCALE);
        ASSERT_EQ(plane.rows, h) << i;
        EXPECT_EQ(plane.at<uint8_t>(5, 9), uint8_t(40 + 7 * i + 9 + 5));
    }
}

}  // namespace
}  // namespace norvik
