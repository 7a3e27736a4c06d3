/*
 * Exercises a colour frame, which joins a luma plane, an interleaved half-size chroma plane and
 * camera metadata, through copying, RGB conversion, downsampling, fisheye-to-pinhole conversion
 * and undistortion. The metadata exists in the frame, its image and the luma plane, and the tests
 * change it through the frame's setter so that the three stay equal. Resampled pixels are checked
 * against OpenCV with principal points moved by half a pixel. Two caches hang off a frame: the RGB
 * one survives direct pixel edits, the undistorted one is tied to the presentation time.
 */
#include "sensor/frames/color_frame_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "color_frame_test_frames.h"

namespace kv {
namespace {

using testing::makeFrame;

TEST(ColorFrameData, NewRecordIsEmptyWithDefaults) {
    ColorFrameData data;
    EXPECT_FALSE(data.info.isValid());
    EXPECT_EQ(data.ySize(), 0u);
    EXPECT_EQ(data.cbcrSize(), 0u);
    // The image and the rectification exist from the start, so they can be dereferenced without a
    // null check; the mesh and the two caches are null until something fills them.
    ASSERT_TRUE(data.image);
    ASSERT_TRUE(data.rectification());
    EXPECT_FALSE(data.rectification()->mesh);
    EXPECT_FALSE(data.rgbCache);
    EXPECT_FALSE(data.undistortedCache);
}

TEST(ColorFrameData, PlaneSizesOf640x480) {
    auto frame = makeFrame(640, 480);
    EXPECT_EQ(frame->ySize(), 307200u);
    // Chroma is halved both ways but holds two bytes per sample: 320 * 240 * 2 = 153600.
    EXPECT_EQ(frame->cbcrSize(), 153600u);
    EXPECT_EQ(frame->rgbSize(), 640u * 480u * 3u);
}

TEST(ColorFrameData, InfoSetterKeepsTheThreeInfosEqual) {
    auto frame = makeFrame(8, 4);
    CameraImageInfo info = frame->info;
    info.sensorWidth = 1234;
    frame->setCameraImageInfo(info);
    EXPECT_EQ(frame->image->info.sensorWidth, 1234);
    EXPECT_EQ(frame->image->luma.info.sensorWidth, 1234);

    GrayCameraImage copy;
    frame->copyYImageTo(copy);
    EXPECT_EQ(copy.width, 8);
    EXPECT_EQ(copy.info.sensorWidth, 1234);
    EXPECT_EQ(copy.row(3)[7], frame->image->luma.row(3)[7]);

    // The shared luma plane keeps the image alive after the frame is gone.
    std::shared_ptr<GrayCameraImage> luma = frame->sharedYImage();
    const uint8_t corner = luma->row(3)[7];
    frame.reset();
    EXPECT_EQ(luma->row(3)[7], corner);
}

TEST(ColorFrameData, RgbCacheIsKeptWhenPixelsChangeButDroppedByInPlaceOperations) {
    auto frame = makeFrame(8, 4);
    const uint8_t* rgb = frame->rgbData();
    const std::vector<uint8_t> first = testing::bytesOf(rgb, frame->rgbSize());
    // Writing to the plane directly goes past the frame, so the cache cannot notice it. Code that
    // edits pixels this way keeps getting the earlier RGB bytes.
    frame->image->luma.row(0)[0] ^= 0xff;
    EXPECT_EQ(frame->rgbData(), rgb);
    EXPECT_EQ(testing::bytesOf(frame->rgbData(), frame->rgbSize()), first);

    // Any non-null frame will do here; the point is that the in-place operation clears the
    // pointer.
    frame->undistortedCache = std::make_shared<ColorFrameData>();
    frame->downsample4x4InPlace(false);
    EXPECT_FALSE(frame->undistortedCache);
    // 8 x 4 divided by 4 both ways is 2 x 1, so this size shows that the RGB data was made anew.
    EXPECT_EQ(frame->rgbSize(), 2u * 1u * 3u);
}

TEST(ColorFrameData, ConversionWithoutChromaGivesGrey) {
    auto frame = makeFrame(4, 2);
    frame->image->chroma.allocate(0, 0);
    RgbaCameraImage rgba;
    frame->toRgbaImage(rgba);
    ASSERT_EQ(rgba.width, 4);
    ASSERT_EQ(rgba.stride, 16);
    for (int x = 0; x < 4; ++x) {
        const auto p = rgba.row(1)[x];
        // Equal red, green and blue show that missing chroma is taken as neutral instead of being
        // read from an empty plane.
        EXPECT_EQ(p.x, p.y);
        EXPECT_EQ(p.y, p.z);
        EXPECT_EQ(p.w, 255);
    }
    EXPECT_EQ(rgba.info.sensorModeCode, 18);

    // A luma plane smaller than the frame claims gives no image instead of an overread.
    frame->image->luma.allocate(2, 2);
    RgbCameraImage rgb;
    // Allocated beforehand, so that the empty result below must come from the conversion itself.
    rgb.allocate(4, 2);
    frame->toRgbImage(rgb);
    EXPECT_EQ(rgb.width, 0);
    EXPECT_EQ(rgb.pixels.size, 0u);
}

TEST(ColorFrameData, DeepCopyHasItsOwnPixels) {
    auto frame = makeFrame(8, 4);
    ColorFrameData copy;
    frame->deepCopyTo(copy);
    EXPECT_EQ(copy.info.sensorModeCode, 18);
    EXPECT_EQ(copy.image->luma.info.sensorModeCode, 18);
    EXPECT_EQ(copy.ySize(), frame->ySize());
    EXPECT_EQ(copy.cbcrSize(), frame->cbcrSize());
    frame->image->luma.row(1)[1] = 0;
    // The test frame's luma here is x + 3 * y, so pixel (1, 1) was 4 before the source was
    // overwritten.
    EXPECT_EQ(copy.image->luma.row(1)[1], 1 + 3);
}

TEST(ColorFrameData, Downsampling2xHalvesSizesAndBothCameraModels) {
    auto frame = makeFrame(640, 480);
    const CameraImageInfo before = frame->info;
    ColorFrameData half;
    frame->downsample2x(half, false);
    const auto& p = half.info.intrinsics;
    EXPECT_EQ(p.width, 320);
    EXPECT_EQ(p.height, 240);
    // Focal lengths and principal point scale with the image. This needs no half-pixel correction,
    // because pixel centres lie at + 0.5.
    EXPECT_FLOAT_EQ(p.fx, before.intrinsics.fx * 0.5f);
    EXPECT_FLOAT_EQ(p.cy, before.intrinsics.cy * 0.5f);
    const auto& kb = half.info.kbIntrinsics;
    EXPECT_EQ(kb.width, 320);
    EXPECT_EQ(kb.height, 240);
    EXPECT_FLOAT_EQ(kb.fx, 150.f);
    EXPECT_FLOAT_EQ(kb.fy, 150.5f);
    // Distortion coefficients act on angles, not pixels, so they do not scale.
    EXPECT_FLOAT_EQ(kb.k1, 0.1f);
    EXPECT_EQ(half.image->luma.width, 320);
    EXPECT_EQ(half.image->luma.info.intrinsics.width, 320);
    // 120 rows of 160 pairs, at two bytes a pair.
    EXPECT_EQ(half.cbcrSize(), 120u * 320u);
    // Truncated mean of the 2 x 2 block at (2, 2): 8, 9, 11, 12.
    EXPECT_EQ(half.image->luma.row(1)[1], 10);
    EXPECT_EQ(half.info.sensorModeCode, 18);

    // The frame itself was only read above, so this starts from 640 x 480 again and gives a
    // quarter of it.
    frame->downsample4x4InPlace(true);
    EXPECT_EQ(frame->info.intrinsics.width, 160);
    EXPECT_EQ(frame->info.intrinsics.height, 120);
    EXPECT_FLOAT_EQ(frame->info.intrinsics.fx, before.intrinsics.fx * 0.25f);
    EXPECT_FLOAT_EQ(frame->info.intrinsics.cx, before.intrinsics.cx * 0.25f);
    EXPECT_FLOAT_EQ(frame->info.kbIntrinsics.cy, before.kbIntrinsics.cy * 0.25f);
    EXPECT_EQ(frame->image->luma.width, 160);
    EXPECT_EQ(frame->ySize(), 160u * 120u);
}

TEST(ColorFrameData, DownsamplingIntoItself) {
    auto frame = makeFrame(16, 8);
    // Source and destination are the same object, so the old sizes and pixels must still be
    // available while the result is being made.
    frame->downsample2x(*frame, false);
    EXPECT_EQ(frame->info.intrinsics.width, 8);
    EXPECT_EQ(frame->image->luma.width, 8);
    // (0 + 1 + 3 + 4) >> 2 = 2, the truncated mean of the top left block.
    EXPECT_EQ(frame->image->luma.row(0)[0], (0 + 1 + 3 + 4) >> 2);
}

TEST(ColorFrameData, PinholeApproximationFromKannalaBrandt) {
    ColorFrameData frame;
    CameraImageInfo info;
    info.kbIntrinsics = {400.f, 400.f, 320.f, 240.f, 0.1f, 0.2f, 0.3f, 0.4f, 640, 480};
    frame.setCameraImageInfo(info);
    // The factor scales the focal length alone, 400 * 0.5 = 200. Size and principal point are
    // taken over and the fisheye coefficients are dropped, since they mean something else in the
    // pinhole model.
    frame.approximatePinholeFromKB(0.5);
    const VL::Intrinsics& p = frame.image->luma.info.intrinsics;
    EXPECT_EQ(p.width, 640);
    EXPECT_EQ(p.height, 480);
    EXPECT_EQ(p.fx, 200.f);
    EXPECT_EQ(p.fy, 200.f);
    EXPECT_EQ(p.cx, 320.f);
    EXPECT_EQ(p.cy, 240.f);
    EXPECT_TRUE(p.k1k2k3p1p2AreZero());
}

TEST(ColorFrameData, ProjectionMatrixIgnoresDistortion) {
    auto frame = makeFrame(64, 48);
    const VL::Matrix4 plain = frame->glProjectionMatrix();
    CameraImageInfo info = frame->info;
    info.intrinsics.k1 = 0.3f;
    // A NaN spreads into whatever is computed from it and compares unequal to itself, so the loop
    // below would catch even a term meant to cancel out.
    info.intrinsics.p2 = std::nanf("");
    frame->setCameraImageInfo(info);
    const VL::Matrix4 distorted = frame->glProjectionMatrix();
    for (int i = 0; i < 16; ++i) EXPECT_EQ(plain.data()[i], distorted.data()[i]);
}

TEST(ColorFrameData, NeutralChromaCoversHalfTheLuma) {
    YCbCrImage image;
    image.resize(6, 4);
    // Emptied so that the call has to allocate the plane, not just fill it. For 6 x 4 luma it
    // makes 3 x 2 pairs, with a stride of 3 * 2 = 6 bytes.
    image.chroma.allocate(0, 0);
    setNeutralChroma(image);
    EXPECT_EQ(image.chroma.width, 3);
    EXPECT_EQ(image.chroma.height, 2);
    EXPECT_EQ(image.chroma.stride, 6);
    for (uint64_t i = 0; i < image.chroma.pixels.size; ++i) EXPECT_EQ(image.chroma.pixels.data[i], 128);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// A smooth luma ramp, so that two bilinear samplers agree to within their rounding.
std::shared_ptr<ColorFrameData> rampFrame(int w, int h, const KBIntrinsicsBlock& fisheye) {
    auto frame = makeFrame(w, h);
    // For the 96 x 64 frames used below the largest value is 40 + 95 + 31 = 166, so the ramp does
    // not wrap around in a byte.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) frame->image->luma.row(y)[x] = static_cast<uint8_t>(40 + x + y / 2);
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
            frame->image->chroma.row(y)[x].cb = static_cast<uint8_t>(60 + x);
            frame->image->chroma.row(y)[x].cr = static_cast<uint8_t>(90 + y);
        }
    CameraImageInfo info = frame->info;
    info.kbIntrinsics = fisheye;
    frame->setCameraImageInfo(info);
    return frame;
}

TEST(ColorFrameData, FisheyeToPinholeMatchesOpenCvFisheyeRemap) {
    const int w = 96, h = 64;
    const KBIntrinsicsBlock fisheye{60.f, 60.f, 48.f, 32.f, 0.05f, -0.01f, 0.002f, -0.0005f, w, h};
    const VL::Intrinsics pinhole(w, h, 45.f, 45.f, 48.f, 32.f, 0, 0, 0, 0, 0);
    auto frame = rampFrame(w, h, fisheye);
    const cv::Mat source(h, w, CV_8U, frame->image->luma.pixels.data);
    // The conversion rewrites the frame's luma in place and the first Mat only points at that
    // memory, so the reference needs its own copy.
    const cv::Mat sourceCopy = source.clone();
    // Fills the RGB cache, so that the check for its absence further down means something.
    frame->rgbData();

    const ExtrinsicsValues extrinsics{1.f, 2.f, 3.f, 0.f, 0.f, 0.f, 1.f};
    // Without separate intrinsics to report, the frame takes the ones used for sampling. The final
    // false leaves colour out, and the chroma comes back as neutral 128.
    frame->convertKBToPinhole(fisheye, pinhole, nullptr, nullptr, &extrinsics, false);

    // OpenCV puts pixel centres on integers; this library puts them at + 0.5.
    const cv::Matx33d k(fisheye.fx, 0, fisheye.cx - 0.5, 0, fisheye.fy, fisheye.cy - 0.5, 0, 0, 1);
    const cv::Matx33d p(pinhole.fx, 0, pinhole.cx - 0.5, 0, pinhole.fy, pinhole.cy - 0.5, 0, 0, 1);
    const cv::Vec4d d(fisheye.k1, fisheye.k2, fisheye.k3, fisheye.k4);
    cv::Mat mapX, mapY, reference;
    cv::fisheye::initUndistortRectifyMap(k, d, cv::Matx33d::eye(), p, cv::Size(w, h), CV_32FC1, mapX, mapY);
    // Border pixels are repeated where the map points outside the source, so the two results can
    // be compared right up to the edge.
    cv::remap(sourceCopy, reference, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    int worst = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            worst = std::max(worst,
                             std::abs(int(frame->image->luma.row(y)[x]) - int(reference.at<uint8_t>(y, x))));
    EXPECT_LE(worst, 1);

    EXPECT_EQ(frame->info.intrinsics.fx, 45.f);
    // The pixels no longer follow the fisheye model, so its block goes back to the unknown state:
    // width 0 and NaN. Leaving it would let a later step apply the fisheye correction twice.
    EXPECT_EQ(frame->info.kbIntrinsics.width, 0);
    EXPECT_TRUE(std::isnan(frame->info.kbIntrinsics.fx));
    EXPECT_EQ(frame->info.extrinsics.tz, 3.f);
    EXPECT_EQ(frame->image->luma.info.intrinsics.fx, 45.f);
    EXPECT_FALSE(frame->rgbCache);
    for (uint64_t i = 0; i < frame->cbcrSize(); ++i) ASSERT_EQ(frame->cbcrData()[i], 128);
}

TEST(ColorFrameData, FisheyeToPinholeWithColourResamplesTheChroma) {
    const int w = 96, h = 64;
    const KBIntrinsicsBlock fisheye{60.f, 60.f, 48.f, 32.f, 0.f, 0.f, 0.f, 0.f, w, h};
    const VL::Intrinsics pinhole(w, h, 60.f, 60.f, 48.f, 32.f, 0, 0, 0, 0, 0);
    // These only end up in the metadata. Had they been used for sampling, the chroma at the centre
    // would have moved far away.
    const VL::Intrinsics reported(w, h, 1.f, 1.f, 1.f, 1.f, 0, 0, 0, 0, 0);
    auto frame = rampFrame(w, h, fisheye);
    frame->convertKBToPinhole(fisheye, pinhole, nullptr, &reported, nullptr, true);
    // Near the centre the two cameras agree, so the chroma stays close to where it was.
    const auto pair = frame->image->chroma.row(16)[24];
    EXPECT_NEAR(pair.cb, 60 + 24, 1);
    EXPECT_NEAR(pair.cr, 90 + 16, 1);
    EXPECT_EQ(frame->info.intrinsics.fx, 1.f);
    // No extrinsics were passed, so the frame keeps those it had.
    EXPECT_EQ(frame->info.extrinsics.tx, 0.1f);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// A frame with radial distortion only, which both this library and OpenCV model the same way.
std::shared_ptr<ColorFrameData> distortedFrame(int w, int h, double presented) {
    auto frame = makeFrame(w, h);
    // At 80 x 60, the largest size used, the ramp ends at 30 + 158 + 59 = 247, still within a
    // byte.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) frame->image->luma.row(y)[x] = static_cast<uint8_t>(30 + 2 * x + y);
    CameraImageInfo info = frame->info;
    // The three radial coefficients come first and the last two, the tangential ones, are zero.
    info.intrinsics = VL::Intrinsics(w, h, 70.f, 70.f, w / 2.f, h / 2.f, -0.2f, 0.05f, 0.01f, 0.f, 0.f);
    info.presentationTimestamp = presented;
    info.cameraModelCode = 1;
    frame->setCameraImageInfo(info);
    return frame;
}

TEST(ColorFrameData, UndistortionMatchesOpenCvRemap) {
    const int w = 80, h = 60;
    auto frame = distortedFrame(w, h, 1.0);
    const cv::Mat source = cv::Mat(h, w, CV_8U, frame->image->luma.pixels.data).clone();
    auto undistorted = frame->undistorted(false);
    ASSERT_TRUE(undistorted);
    const VL::Intrinsics& s = frame->info.intrinsics;
    // The target camera is chosen by the undistortion, so the reference is built from what it
    // reports and not from an assumed focal length.
    const VL::Intrinsics& t = undistorted->info.intrinsics;
    EXPECT_TRUE(t.k1k2k3p1p2AreZero());
    EXPECT_EQ(undistorted->image->luma.info.intrinsics.fx, t.fx);

    // OpenCV puts pixel centres on integers; this library puts them at + 0.5.
    const cv::Matx33d k(s.fx, 0, s.cx - 0.5, 0, s.fy, s.cy - 0.5, 0, 0, 1);
    const cv::Matx33d p(t.fx, 0, t.cx - 0.5, 0, t.fy, t.cy - 0.5, 0, 0, 1);
    const std::vector<double> d = {s.k1, s.k2, 0.0, 0.0, s.k3};
    cv::Mat mapX, mapY, reference;
    cv::initUndistortRectifyMap(k, d, cv::Matx33d::eye(), p, cv::Size(w, h), CV_32FC1, mapX, mapY);
    cv::remap(source, reference, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    int worst = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            worst = std::max(
                worst, std::abs(int(undistorted->image->luma.row(y)[x]) - int(reference.at<uint8_t>(y, x))));
    EXPECT_LE(worst, 1);
}

TEST(ColorFrameData, UndistortedFrameIsCachedWhileThePresentationTimeHolds) {
    auto frame = distortedFrame(16, 12, 2.0);
    auto first = frame->undistorted(false);
    // A snapshot by value, to show later that the recomputation did not write into the frame
    // already handed out.
    const std::vector<uint8_t> firstPixels = testing::bytesOf(first->yData(), first->ySize());
    CameraImageInfo info = frame->info;
    info.tag6Integer = 99;
    frame->setCameraImageInfo(info);
    // The time is unchanged, so the same object comes back without resampling, but its metadata is
    // brought up to date. Holders of the earlier pointer see that change as well.
    EXPECT_EQ(frame->undistorted(false), first);
    EXPECT_EQ(first->info.tag6Integer, 99);

    // A new presentation time recomputes into new storage; the frame handed out before keeps its pixels.
    info.presentationTimestamp = 3.0;
    frame->setCameraImageInfo(info);
    // Makes the new result differ from the old one, so writing into shared storage could not go
    // unnoticed.
    frame->image->luma.row(6)[8] = 255;
    auto second = frame->undistorted(false);
    EXPECT_NE(second, first);
    EXPECT_NE(second->yData(), first->yData());
    EXPECT_EQ(testing::bytesOf(first->yData(), first->ySize()), firstPixels);
    EXPECT_EQ(frame->undistortedCache, second);

    // An unknown presentation time recomputes every time.
    info.presentationTimestamp = std::nan("");
    frame->setCameraImageInfo(info);
    auto third = frame->undistorted(false);
    // NaN does not equal itself, so the stored time cannot match. The variable keeps the earlier
    // frame alive, which rules out a reused address.
    EXPECT_NE(frame->undistorted(false), third);
}

// The state a Reference read leaves when it refuses a peer's sizes: a height but no columns, and
// a 0 x 0 plane over the peer's bytes that keeps the peer's stride. Packing its rows copies nothing.
TEST(ColorFrameData, UndistortionOfAFrameWithoutColumnsCopiesNothing) {
    auto frame = distortedFrame(16, 12, 2.0);
    CameraImageInfo info = frame->info;
    info.intrinsics.width = -16;
    frame->setCameraImageInfo(info);
    // With a stride of 8 and a height of 12, copying even one full row would run past this single
    // byte.
    uint8_t peerBytes[1] = {7};
    frame->image->luma = GrayCameraImage();
    frame->image->luma.pixels.attachExternal(peerBytes, 0, false);
    frame->image->luma.stride = 8;
    auto undistorted = frame->undistorted(false);
    ASSERT_TRUE(undistorted);
    EXPECT_EQ(undistorted->image->luma.pixels.size, 0u);
    EXPECT_EQ(undistorted->height(), 12);
}

TEST(ColorFrameData, UndistortionPrefersAlternativesOnlyWhenAsked) {
    auto frame = distortedFrame(16, 12, 2.0);
    auto second = std::make_shared<GrayCameraImage>();
    second->allocate(6, 4);
    second->info.sensorModeCode = 64;
    std::fill_n(second->pixels.data, 24, 9);
    int prepared = 0;
    // Counts how often the alternative is made ready. The lambda refers to the local counter, so
    // it must not outlive this test.
    second->prepareAction = [&prepared] { ++prepared; };
    frame->rectification()->secondAlternativeImage = second;

    // The alternative is used at its own size of 6 x 4, with its own metadata and half-size
    // chroma. It is not cached, so the frame's undistorted cache stays null.
    auto fromSecond = frame->undistorted(true);
    EXPECT_EQ(prepared, 1);
    EXPECT_EQ(fromSecond->image->luma.width, 6);
    EXPECT_EQ(fromSecond->info.sensorModeCode, 64);
    EXPECT_EQ(fromSecond->image->chroma.width, 3);
    EXPECT_EQ(fromSecond->yData()[23], 9);
    EXPECT_FALSE(frame->undistortedCache);

    auto first = std::make_shared<GrayCameraImage>(*second);
    first->info.sensorModeCode = 65;
    // With both present, the first alternative wins over the second.
    frame->rectification()->firstAlternativeImage = first;
    EXPECT_EQ(frame->undistorted(true)->info.sensorModeCode, 65);

    // A rectification without alternatives makes the same request fall back to ordinary
    // undistortion, which gives the frame's own size and does fill the cache.
    frame->setRectification(std::make_shared<ColorFrameRectification>());
    auto cached = frame->undistorted(true);
    EXPECT_EQ(cached, frame->undistortedCache);
    EXPECT_EQ(cached->image->luma.width, 16);
}

TEST(ColorFrameData, SeparateChromaCamerasKeepTheirChroma) {
    auto frame = distortedFrame(16, 12, 2.0);
    CameraImageInfo info = frame->info;
    info.cameraModelCode = 7;
    frame->setCameraImageInfo(info);
    auto undistorted = frame->undistorted(false);
    // With camera model code 7 only the luma is resampled; the chroma passes through byte for
    // byte.
    EXPECT_EQ(testing::bytesOf(undistorted->cbcrData(), undistorted->cbcrSize()),
              testing::bytesOf(frame->cbcrData(), frame->cbcrSize()));
}

TEST(ColorFrameData, RectifiedIntrinsicsComeFromTheMesh) {
    auto frame = makeFrame(4, 2);
    // Without a mesh the answer is an unknown camera, width 0 and NaN coefficients, so callers can
    // test the width instead of a pointer.
    EXPECT_EQ(frame->rectifiedIntrinsics().width, 0);
    EXPECT_TRUE(std::isnan(frame->rectifiedIntrinsics().k3));
    testing::attachMesh(*frame, testing::makeMesh(1, 1));
    EXPECT_EQ(frame->rectifiedIntrinsics().width, 320);
}

}  // namespace
}  // namespace kv
