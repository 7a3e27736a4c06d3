/*
 * Tests multi-camera colour frames from building to conversion: the sample layouts the builders
 * accept, the metadata they store, fisheye-to-pinhole conversion with and without stereo
 * rectification, downsampling and deep copies. greyFrame and fisheyeRig make the input frames, and
 * cameraData reaches past the public handle to the records so that pixels and metadata can be
 * compared directly. Expected results come from hand-made bytes, from the converters run on one
 * camera at a time, or from OpenCV and Eigen. Handles share their records, so a change made
 * through cameraData shows in other handles to the same frame.
 */
#include "VL/MultiCameraColorFrame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "sensor/visual/visual_logger.h"
#include "sensor/camera/stereo_rectification.h"
#include "sensor/frames/camera_model_code.h"
#include "sensor/frames/color_frame_that.h"
#include "sensor/frames/multi_camera_color_frame_that.h"
#include "sensor/image/pixel_conversion.h"

namespace VL {
namespace {

// Gives a writable record even from a const frame, since constness stops at the shared pointer. An
// index out of range throws.
kv::ColorFrameData& cameraData(const MultiCameraColorFrame& frame, int i) {
    return *frame.that()->frame->camera(i);
}

// Rows are gathered one by one so that padding between width and stride stays out of the
// comparison.
std::vector<uint8_t> lumaOf(const kv::ColorFrameData& data) {
    std::vector<uint8_t> out;
    const auto& luma = data.image->luma;
    for (int y = 0; y < luma.height; ++y) out.insert(out.end(), luma.row(y), luma.row(y) + luma.width);
    return out;
}

// Looks at the whole chroma buffer, with 0x80 standing for no colour in both Cb and Cr. An empty
// buffer counts as neutral, so tests that care check the size as well.
bool chromaIsNeutral(const kv::ColorFrameData& data) {
    const auto& c = data.image->chroma.pixels;
    for (uint64_t i = 0; i < c.size; ++i)
        if (c.data[i] != 0x80) return false;
    return true;
}

// A step of 7 has no factor in common with 256, so values repeat only after 256 samples and a
// shifted row or column shows up. Different seeds tell the cameras' buffers apart.
std::vector<uint8_t> pattern(size_t n, int seed = 0) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 7 + seed) & 0xFF);
    return v;
}

// Camera i is filled with pattern seed 31 * i. The sample buffers die when the function returns,
// while tests read the pixels later, so this also depends on the builder copying them. The time
// 7.5 and the tag -3 are what later tests look for.
MultiCameraColorFrame greyFrame(int n, int w, int h, const char* format = "xyz") {
    std::vector<std::vector<uint8_t>> buffers;
    std::vector<SampleBuffer> samples;
    for (int i = 0; i < n; ++i) buffers.push_back(pattern(size_t(w * h), i * 31));
    for (auto& b : buffers) samples.push_back({b.data(), int32_t(b.size())});
    MultiCameraColorFrame frame;
    // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value.
    EXPECT_TRUE(createMultiCameraColorFrame(frame, n, w, h, samples.data(), format, 7.5, -3));
    return frame;
}

// Equality can't be used, since NaN is unequal to itself.
void expectAllNan(const Matrix4& m) {
    for (int i = 0; i < 16; ++i) EXPECT_TRUE(std::isnan(m.data()[i])) << i;
}

void expectIdentity(const Matrix4& m) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_EQ(m.atRowCol(r, c), r == c ? 1.f : 0.f) << r << "," << c;
}

TEST(MultiCameraColorFrame, FramesWithoutDataAndCamerasOutOfRangeGiveInvalidValues) {
    MultiCameraColorFrame empty;
    MultiCameraColorFrame two = greyFrame(2, 4, 2);
    EXPECT_EQ(empty.getNumberOfCameras(), 0);
    EXPECT_EQ(two.getNumberOfCameras(), 2);
    for (const MultiCameraColorFrame* f : {&empty, &two}) {
        // Index 2 is the first one past a two-camera frame, and all three are out of range for the
        // empty one, so both frames must answer alike.
        for (int i : {-1, 2, 1000}) {
            EXPECT_FALSE(f->isValid(i)) << i;
            EXPECT_FALSE(f->getColorFrame(i).isValid()) << i;
            EXPECT_EQ(f->getColorFrame(i).that()->data, nullptr) << i;
            EXPECT_EQ(f->undistorted(i).that()->data, nullptr) << i;
            EXPECT_EQ(f->width(i), -1);
            EXPECT_EQ(f->height(i), -1);
            EXPECT_TRUE(std::isnan(f->timestamp(i)));
            EXPECT_TRUE(std::isnan(f->endOfExposureTimestamp(i)));
            EXPECT_TRUE(std::isnan(f->arrivalTimestamp(i)));
            EXPECT_TRUE(std::isnan(f->endOfPreprocessingTimestamp(i)));
            expectAllNan(f->firstCameraFromCameraExtrinsic(i));
        }
        // Unlike the extrinsics, which turn to NaN, the rig transform falls back to the identity.
        expectIdentity(f->firstCameraRawFromFirstCameraRectified());
    }
    EXPECT_FALSE(empty.isValid(0));
    // Without data the operations differ: conversion throws, downsampling in place does nothing
    // and the calibration reports false before touching its null outputs.
    EXPECT_THROW(empty.convertKBToPH(false, true, 1.0, false, false), std::out_of_range);
    empty.downsample4x4InPlace(false);
    EXPECT_FALSE(empty.computeRectifiedStereoCalibration(1.0, nullptr, nullptr, nullptr));
}

TEST(MultiCameraColorFrame, CopiesShareTheCamerasAndAccessorsReadThem) {
    MultiCameraColorFrame frame = greyFrame(2, 4, 2);
    MultiCameraColorFrame copy(frame);
    MultiCameraColorFrame assigned;
    assigned = frame;
    EXPECT_EQ(copy.that()->frame, frame.that()->frame);
    EXPECT_EQ(assigned.that()->frame, frame.that()->frame);
    EXPECT_TRUE(frame.isValid(1));
    EXPECT_EQ(frame.width(1), 4);
    EXPECT_EQ(frame.height(1), 2);
    EXPECT_EQ(frame.getColorFrame(1).that()->data, frame.that()->frame->cameras[1]);
    EXPECT_EQ(frame.undistorted(0).that()->data, frame.that()->frame->cameras[0]);
    EXPECT_EQ(frame.arrivalTimestamp(0), 7.5);
    // The builder is given no preprocessing time, so this one stays NaN in a frame that is
    // otherwise valid.
    EXPECT_TRUE(std::isnan(frame.endOfPreprocessingTimestamp(0)));
    expectIdentity(frame.firstCameraFromCameraExtrinsic(1));
    // A rebuilt frame leaves the frames that shared the old data as they were.
    const auto old = frame.that()->frame;
    greyFrame(1, 2, 2);
    // Zero cameras is a successful build even with null samples; it replaces the frame's data with
    // an empty set.
    EXPECT_TRUE(createMultiCameraColorFrame(frame, 0, 2, 2, nullptr, "xyz", 0.0, 0));
    EXPECT_EQ(frame.getNumberOfCameras(), 0);
    EXPECT_EQ(copy.that()->frame, old);
    EXPECT_EQ(copy.getNumberOfCameras(), 2);
}

TEST(MultiCameraColorFrame, FourCameraLayoutTakesTheColumnsInTheOrderTwoThreeZeroOne) {
    // Two rows, each a b c d e f g h.
    std::vector<uint8_t> rows;
    for (int r = 0; r < 2; ++r)
        for (uint8_t c = 'a'; c <= 'h'; ++c) rows.push_back(uint8_t(c + 16 * r));
    // One buffer serves all four cameras in this layout, so a row is 4 * 2 = 8 bytes long and the
    // cameras lie side by side in it.
    SampleBuffer sample{rows.data(), int32_t(rows.size())};
    MultiCameraColorFrame frame;
    ASSERT_TRUE(createMultiCameraColorFrame(frame, 4, 2, 2, &sample, "korvo_4cam", 1.0, 0));
    // Camera 0 is read from the third column block, e f, and camera 2 from the first, a b. The
    // second row holds the same letters plus 16, which catches a wrong row pitch.
    const char expected[4][2] = {{'e', 'f'}, {'g', 'h'}, {'a', 'b'}, {'c', 'd'}};
    for (int i = 0; i < 4; ++i) {
        const auto& data = cameraData(frame, i);
        EXPECT_EQ(lumaOf(data),
                  (std::vector<uint8_t>{uint8_t(expected[i][0]), uint8_t(expected[i][1]),
                                        uint8_t(expected[i][0] + 16), uint8_t(expected[i][1] + 16)}))
            << i;
        EXPECT_TRUE(chromaIsNeutral(data)) << i;
        // A 2 x 2 picture has a single Cb, Cr pair.
        EXPECT_EQ(data.image->chroma.pixels.size, 2u);
    }
    // The column order needs exactly four cameras, and the buffer the rows it reads.
    EXPECT_FALSE(createMultiCameraColorFrame(frame, 2, 2, 2, &sample, "korvo_4cam", 1.0, 0));
    EXPECT_EQ(frame.getNumberOfCameras(), 0);
    // All 16 bytes are read, so 15 are too few.
    SampleBuffer cut{rows.data(), int32_t(rows.size() - 1)};
    EXPECT_FALSE(createMultiCameraColorFrame(frame, 4, 2, 2, &cut, "korvo_4cam", 1.0, 0));
}

TEST(MultiCameraColorFrame, SideBySideLayoutsMatchTheConvertersOnEachCamerasRows) {
    const int w = 16, h = 4, n = 2;
    struct Case {
        const char* format;
        int bytesPerPixel;
    };
    for (const Case& c : {Case{"korvo_rgba", 4}, Case{"korvo_yuyv", 2}}) {
        // A row spans both cameras: 4 * 16 * 2 = 128 bytes for RGBA, with camera 1 starting at
        // byte 64, and half of both for YUYV.
        const int pitch = c.bytesPerPixel * w * n;
        std::vector<uint8_t> buffer = pattern(size_t(pitch * h), 5);
        SampleBuffer sample{buffer.data(), int32_t(buffer.size())};
        MultiCameraColorFrame frame;
        ASSERT_TRUE(createMultiCameraColorFrame(frame, n, w, h, &sample, c.format, 2.0, 0)) << c.format;
        for (int i = 0; i < n; ++i) {
            // Camera i's rows start bytesPerPixel * w * i bytes in.
            const uint8_t* first = buffer.data() + c.bytesPerPixel * w * i;
            kv::YCbCrImage expected;
            expected.resize(w, h);
            if (c.bytesPerPixel == 4) {
                kv::RgbToYCbCr420Params p;
                p.width = w;
                p.height = h;
                p.packed = first;
                p.packedStride = pitch;
                // The converter gets the full pitch of the shared buffer for its input but the
                // image's own stride for its output; mixing them up would pull in the other
                // camera's pixels.
                p.y = expected.luma.pixels.data;
                p.yStride = expected.luma.stride;
                p.cbcr = expected.chroma.pixels.data;
                p.cbcrStride = expected.chroma.stride;
                p.variant = kv::kPackedRgbx;
                kv::convertRgbToYCbCr420(p);
            } else {
                // Independent reference for the luma: OpenCV's own YUYV reader.
                cv::Mat yuyv(h, w, CV_8UC2, const_cast<uint8_t*>(first), size_t(pitch));
                cv::Mat grey;
                cv::cvtColor(yuyv, grey, cv::COLOR_YUV2GRAY_YUYV);
                std::memcpy(expected.luma.pixels.data, grey.data, size_t(w * h));
                // The splitter overwrites the luma copied from OpenCV, and the check after it
                // shows that both agree. The chroma comes from the splitter alone.
                kv::splitYuyvToYAndUv(w, h, first, pitch, expected.luma.pixels.data,
                                      expected.chroma.pixels.data, expected.luma.stride,
                                      expected.chroma.stride);
                EXPECT_EQ(std::memcmp(expected.luma.pixels.data, grey.data, size_t(w * h)), 0);
            }
            const auto& data = cameraData(frame, i);
            ASSERT_EQ(data.image->luma.pixels.size, expected.luma.pixels.size);
            EXPECT_EQ(std::memcmp(data.image->luma.pixels.data, expected.luma.pixels.data,
                                  expected.luma.pixels.size),
                      0)
                << c.format << " camera " << i;
            EXPECT_EQ(std::memcmp(data.image->chroma.pixels.data, expected.chroma.pixels.data,
                                  expected.chroma.pixels.size),
                      0)
                << c.format << " camera " << i;
        }
        // A positive size is binding, so a buffer one byte short is refused.
        SampleBuffer cut{buffer.data(), int32_t(buffer.size() - 1)};
        EXPECT_FALSE(createMultiCameraColorFrame(frame, n, w, h, &cut, c.format, 2.0, 0)) << c.format;
        // A size of 0 or less is not given: the layout is read as the caller vouches for it.
        SampleBuffer sized{buffer.data(), int32_t(buffer.size())};
        MultiCameraColorFrame reference;
        ASSERT_TRUE(createMultiCameraColorFrame(reference, n, w, h, &sized, c.format, 2.0, 0));
        for (int32_t notGiven : {0, -1}) {
            SampleBuffer unsized{buffer.data(), notGiven};
            MultiCameraColorFrame built;
            ASSERT_TRUE(createMultiCameraColorFrame(built, n, w, h, &unsized, c.format, 2.0, 0)) << c.format;
            ASSERT_EQ(built.getNumberOfCameras(), n);
            for (int i = 0; i < n; ++i)
                EXPECT_EQ(lumaOf(cameraData(built, i)), lumaOf(cameraData(reference, i))) << c.format << i;
        }
    }
}

TEST(MultiCameraColorFrame, BuildersRefuseWhatTheyCannotConvert) {
    std::vector<uint8_t> bytes(64, 1);
    SampleBuffer sample{bytes.data(), int32_t(bytes.size())};
    SampleBuffer none{nullptr, 64};
    // The second buffer has 15 bytes where a 4 x 4 grey picture needs 16; one short buffer is
    // enough to refuse the whole frame.
    SampleBuffer pair[2] = {sample, {bytes.data(), 15}};
    // Starting with one camera lets the first case show that a refused build empties the frame and
    // doesn't keep the old picture.
    MultiCameraColorFrame frame = greyFrame(1, 2, 2);
    struct Case {
        int n, w, h;
        const SampleBuffer* samples;
        const char* format;
    };
    // The width of 3 fails because YUYV stores pixels in pairs that share their chroma. The other
    // cases are a format that isn't accepted, a null buffer with a claimed size, a null sample
    // array and a negative camera count.
    for (const Case& c : {Case{1, 4, 2, &sample, "android_yuv"}, Case{1, 3, 2, &sample, "korvo_yuyv"},
                          Case{1, 4, 2, &none, "xyz"}, Case{2, 4, 4, pair, "xyz"},
                          Case{1, 4, 4, nullptr, "xyz"}, Case{-1, 4, 4, &sample, "xyz"}}) {
        EXPECT_FALSE(createMultiCameraColorFrame(frame, c.n, c.w, c.h, c.samples, c.format, 0.0, 0))
            << c.format;
        EXPECT_EQ(frame.getNumberOfCameras(), 0) << c.format;
    }
}

TEST(MultiCameraColorFrame, CameraModelCodesOfFormatNames) {
    struct Case {
        const char* name;
        int code;
    };
    // Names without an entry, the empty one included, give 255. Layout names such as korvo_yuyv
    // are among them: they choose how bytes are read but say nothing about the camera model.
    for (const Case& c :
         {Case{"Unknown", 255}, Case{"xyz", 255}, Case{"korvo_yuyv", 255}, Case{"KB_Stereo", 3},
          Case{"tracking_left", 6}, Case{"tracking_right", 6}, Case{"tracking_pair", 6},
          Case{"grey_rolling", 8}, Case{"rgb_rolling", 0}, Case{"rgb_global", 1}, Case{"grey_global", 2},
          Case{"depth_ir", 4}, Case{"grey_split", 7}, Case{"", 255}}) {
        EXPECT_EQ(kv::cameraModelCodeForFormat(c.name), c.code) << c.name;
    }
    MultiCameraColorFrame unknown = greyFrame(1, 2, 2, "Unknown");
    EXPECT_EQ(cameraData(unknown, 0).info.cameraModelCode, 255);
    MultiCameraColorFrame grey = greyFrame(2, 4, 2, "grey_global");
    EXPECT_EQ(cameraData(grey, 1).info.cameraModelCode, 2);
    // Any other name is one grey buffer per camera.
    EXPECT_EQ(lumaOf(cameraData(grey, 1)), pattern(8, 31));
    EXPECT_TRUE(chromaIsNeutral(cameraData(grey, 1)));
}

TEST(MultiCameraColorFrame, SimpleBuilderGivesEveryCameraTheDefaultMetadata) {
    MultiCameraColorFrame frame = greyFrame(2, 4, 2);
    for (int i = 0; i < 2; ++i) {
        const kv::CameraImageInfo& info = cameraData(frame, i).info;
        EXPECT_EQ(info.intrinsics, Intrinsics::Identity(4, 2));
        EXPECT_EQ(info.exposureDuration, 0.03);
        EXPECT_EQ(info.presentationTimestamp, 7.5);
        EXPECT_EQ(info.arrivalTimestamp, 7.5);
        EXPECT_TRUE(std::isnan(info.kbIntrinsics.fx) && std::isnan(info.kbIntrinsics.k4));
        // The fisheye block carries the picture size even though its parameters are NaN, so a
        // non-zero width there doesn't mean that the calibration is usable.
        EXPECT_EQ(info.kbIntrinsics.width, 4);
        EXPECT_EQ(info.kbIntrinsics.height, 2);
        EXPECT_EQ(info.extrinsics.qw, 1.f);
        EXPECT_EQ(info.extrinsics.tx, 0.f);
        EXPECT_TRUE(std::isnan(info.whiteBalanceGains[0]));
        EXPECT_EQ(info.tag2Float, 0.f);
        EXPECT_EQ(info.tag11Float, 0.f);
        EXPECT_EQ(info.tag6Integer, -3);
        // The tag is stored twice, in the record and in the luma image's own info, and both must
        // agree.
        EXPECT_EQ(cameraData(frame, i).image->luma.info.tag6Integer, -3);
        // Fields the builder does not set keep their defaults, whatever the pooled image carried.
        EXPECT_EQ(info.sensorModeCode, -1);
        EXPECT_EQ(info.zeroExposure, 255);
    }
}

TEST(MultiCameraColorFrame, MetadataBuilderStoresEveryArgumentAndSizesFromTheValidCamera) {
    // Camera 0 has a valid 4 x 2 pinhole, which wins over its 100 x 100 fisheye. Camera 1 has a
    // default pinhole, so its size comes from the fisheye, 2 x 6. The buffers of 8 and 12 bytes
    // match just these choices.
    Intrinsics pinholes[2] = {Intrinsics(4, 2, 3.f, 3.f, 2.f, 1.f, 0, 0, 0, 0, 0), Intrinsics()};
    KBIntrinsics fisheye[2];
    fisheye[0].setKBIntrinsics(1, 2, 3, 4, 5, 6, 7, 8, 100, 100);
    fisheye[1].setKBIntrinsics(9, 9, 1, 1, 0, 0, 0, 0, 2, 6);
    Extrinsics extrinsics[2];
    extrinsics[1].setExtrinsics(0.1f, 0.2f, 0.3f, 0.f, 0.f, 0.f, 1.f);
    WhiteBalanceGains gains[2];
    gains[1].setWhiteBalanceGains(1.5f, 1.f, 2.f);
    // Values differ between cameras and between arguments, so a swapped index or a swapped field
    // gives a wrong number below.
    const float tag2[2] = {1.f, 2.f}, tag11[2] = {3.f, 4.f};
    const double presented[2] = {10, 11}, arrived[2] = {12, 13}, exposures[2] = {0.01, 0.02};
    std::vector<uint8_t> a = pattern(8), b = pattern(12, 3);
    SampleBuffer samples[2] = {{a.data(), 8}, {b.data(), 12}};
    MultiCameraColorFrame frame;
    ASSERT_TRUE(createMultiCameraColorFrameWithMetadata(frame, 2, pinholes, fisheye, extrinsics, tag2, tag11,
                                                        gains, samples, "rgb_global", presented, arrived,
                                                        exposures, int32_t(-2)));
    const kv::ColorFrameData& second = cameraData(frame, 1);
    EXPECT_EQ(second.image->luma.width, 2);
    EXPECT_EQ(second.image->luma.height, 6);
    EXPECT_EQ(lumaOf(second), b);
    EXPECT_EQ(lumaOf(cameraData(frame, 0)), a);
    const kv::CameraImageInfo& info = second.info;
    EXPECT_EQ(info.kbIntrinsics.fx, 9.f);
    EXPECT_EQ(info.extrinsics.tz, 0.3f);
    EXPECT_EQ(info.whiteBalanceGains[2], 2.f);
    EXPECT_EQ(info.tag2Float, 2.f);
    EXPECT_EQ(info.tag11Float, 4.f);
    EXPECT_EQ(info.presentationTimestamp, 11);
    EXPECT_EQ(info.arrivalTimestamp, 13);
    EXPECT_EQ(info.exposureDuration, 0.02);
    EXPECT_EQ(info.tag6Integer, -2);
    EXPECT_EQ(info.cameraModelCode, 1);
    // Validity depends on the pinhole camera: the second camera has pixels and a fisheye
    // calibration and still counts as invalid.
    EXPECT_FALSE(frame.isValid(1));
    EXPECT_TRUE(frame.isValid(0));
    EXPECT_EQ(cameraData(frame, 0).info.kbIntrinsics.k4, 8.f);
}

// Stores the window names in order of arrival. The lock covers additions from the callbacks; the
// test reads the list without it, after the sink has been detached.
struct RecordingSink : kv::VisualLogSink {
    std::mutex mutex;
    std::vector<std::string> windows;
    void showRgbaImage(std::shared_ptr<kv::RgbaCameraImage>, std::string window) override {
        std::lock_guard<std::mutex> lock(mutex);
        windows.push_back(window);
    }
    void showGrayImage(std::shared_ptr<kv::GrayCameraImage>, std::string window) override {
        std::lock_guard<std::mutex> lock(mutex);
        windows.push_back(window);
    }
};

TEST(MultiCameraColorFrame, DebugWindowsShowTheDecodedCamerasAtVerbosityTwo) {
    RecordingSink sink;
    kv::VisualLogger& logger = kv::VisualLogger::instance();
    // The logger is shared by the whole process, so its verbosity is saved here and put back at
    // the end for the tests that follow.
    const int32_t before = logger.verbosity;
    logger.setSink(&sink);
    // Sized for the larger layout: RGBA needs 4 * 4 * 2 * 2 = 64 bytes, and YUYV uses the first
    // 32.
    std::vector<uint8_t> bytes = pattern(4 * 4 * 2 * 2);
    SampleBuffer sample{bytes.data(), int32_t(bytes.size())};
    MultiCameraColorFrame frame;
    logger.verbosity = 1;
    createMultiCameraColorFrame(frame, 2, 4, 2, &sample, "korvo_rgba", 0.0, 0);
    logger.verbosity = 2;
    createMultiCameraColorFrame(frame, 2, 4, 2, &sample, "korvo_rgba", 0.0, 0);
    createMultiCameraColorFrame(frame, 2, 4, 2, &sample, "korvo_yuyv", 0.0, 0);
    // One grey buffer per camera needs no decoding, so no window is expected from it.
    createMultiCameraColorFrame(frame, 1, 4, 2, &sample, "xyz", 0.0, 0);
    // The sink lives on this stack frame and must be detached before it goes, or later logging
    // would call a dead object.
    logger.setSink(nullptr);
    logger.verbosity = before;
    EXPECT_EQ(sink.windows, (std::vector<std::string>{"Decoded RGBA - 0", "Decoded RGBA - 1",
                                                      "Decoded Y only - 0", "Decoded Y only - 1"}));
}

// A fisheye stereo rig: camera 1 0.1 m to the right, turned slightly about y.
MultiCameraColorFrame fisheyeRig(int w, int h, float turn = 0.03f) {
    std::vector<uint8_t> a(size_t(w * h)), b(size_t(w * h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            a[size_t(y * w + x)] = uint8_t((x * 5 + y * 3) & 0xFF);
            b[size_t(y * w + x)] = uint8_t((x * 2 + y * 7) & 0xFF);
        }
    SampleBuffer samples[2] = {{a.data(), int32_t(a.size())}, {b.data(), int32_t(b.size())}};
    // The pinholes stay at their defaults, so the cameras of this rig count as invalid until a
    // conversion gives them one.
    Intrinsics pinholes[2];
    KBIntrinsics fisheye[2];
    // Focal lengths and centres grow with the picture, so the rig works at any size: at 64 x 48
    // camera 0 has a focal length of 25.6 and its centre at (32, 24). Camera 1 differs slightly in
    // each of these, so using the wrong camera's calibration changes the result.
    fisheye[0].setKBIntrinsics(0.4f * w, 0.4f * w, 0.5f * w, 0.5f * h, 0.01f, -0.002f, 0.f, 0.f, w, h);
    fisheye[1].setKBIntrinsics(0.41f * w, 0.405f * w, 0.51f * w, 0.49f * h, 0.012f, -0.001f, 0.f, 0.f, w, h);
    Extrinsics extrinsics[2];
    extrinsics[0].setExtrinsics(0, 0, 0, 0, 0, 0, 1);
    // A turn about y as a quaternion: sine of half the angle in the y part and cosine in w, which
    // is the last argument. The default 0.03 rad is about 1.7 degrees.
    extrinsics[1].setExtrinsics(0.1f, 0.002f, -0.001f, 0.f, std::sin(turn / 2), 0.f, std::cos(turn / 2));
    WhiteBalanceGains gains[2];
    const float zeros[2] = {0, 0};
    const double times[2] = {1, 1};
    MultiCameraColorFrame frame;
    EXPECT_TRUE(createMultiCameraColorFrameWithMetadata(frame, 2, pinholes, fisheye, extrinsics, zeros, zeros,
                                                        gains, samples, "kb_stereo", times, times, times, 0));
    return frame;
}

Eigen::Matrix4d eigenOf(const Matrix4& m) {
    Eigen::Matrix4d e;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) e(r, c) = m.atRowCol(r, c);
    return e;
}

// The first nine entries of m are the rotation, column after column, and entries 9 to 11 the
// translation. Reading the rotation row by row would give its transpose, which for a rotation is
// the inverse.
Eigen::Matrix4d eigenOf(const kv::RigidTransform& t) {
    Eigen::Matrix4d e = Eigen::Matrix4d::Identity();
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) e(r, c) = t.m[r + 3 * c];
    for (int r = 0; r < 3; ++r) e(r, 3) = t.m[9 + r];
    return e;
}

TEST(MultiCameraColorFrame, RectifiedStereoCalibrationInvertsTheRectificationAndMatchesOpenCv) {
    const int w = 64, h = 48;
    MultiCameraColorFrame frame = fisheyeRig(w, h);
    Intrinsics rectified;
    KBIntrinsics fisheye[2];
    Matrix4 rawFromRectified[2];
    ASSERT_TRUE(frame.computeRectifiedStereoCalibration(0.5, &rectified, fisheye, rawFromRectified));
    // The fisheye cameras come back as they were stored; the scale of 0.5 applies to the pinhole
    // and not to them.
    EXPECT_EQ(fisheye[1].getFx(), 0.41f * w);
    EXPECT_EQ(fisheye[1].getK2(), -0.001f);

    std::vector<Intrinsics> pinholes;
    std::vector<kv::ExtrinsicsValues> extrinsics;
    for (int i = 0; i < 2; ++i) {
        const kv::CameraImageInfo& info = cameraData(frame, i).info;
        // Repeats the pinhole the frame derives from its fisheye camera: the scale shrinks the
        // focal lengths, 25.6 to 12.8 for camera 0, while centre and picture size stay. A lower
        // focal length keeps more of the wide view in the picture.
        pinholes.emplace_back(w, h, float(info.kbIntrinsics.fx * 0.5), float(info.kbIntrinsics.fy * 0.5),
                              info.kbIntrinsics.cx, info.kbIntrinsics.cy, 0, 0, 0, 0, 0);
        extrinsics.push_back(info.extrinsics);
    }
    const kv::StereoRectificationData data = kv::computeStereoRectification(pinholes, extrinsics, false);
    EXPECT_EQ(rectified, data.rectifiedIntrinsics);
    const kv::RigidTransform* rectifiedFromRaw[2] = {&data.rectifiedFromRawCamera0,
                                                     &data.rectifiedFromRawCamera1};
    for (int i = 0; i < 2; ++i) {
        const Eigen::Matrix4d m = eigenOf(rawFromRectified[i]);
        // A tolerance of 0 asks for the last row to be exact.
        EXPECT_TRUE((m.row(3) - Eigen::RowVector4d(0, 0, 0, 1)).isZero(0));
        // A rigid transform: orthonormal rotation, and the inverse of rectified-from-raw.
        EXPECT_TRUE((m.topLeftCorner<3, 3>() * m.topLeftCorner<3, 3>().transpose()).isIdentity(1e-6));
        EXPECT_TRUE((m * eigenOf(*rectifiedFromRaw[i])).isIdentity(1e-6)) << i;
    }

    // OpenCV's rectification of the same rig (camera 0 first) rotates both cameras so that x runs along
    // the baseline; ours must agree on that axis, and on both cameras sharing one rectified orientation.
    const Eigen::Quaterniond q1(extrinsics[1].qw, extrinsics[1].qx, extrinsics[1].qy, extrinsics[1].qz);
    const Eigen::Matrix3d cam0FromCam1 = q1.toRotationMatrix();
    const Eigen::Vector3d t01(extrinsics[1].tx, extrinsics[1].ty, extrinsics[1].tz);
    cv::Mat R(3, 3, CV_64F), T(3, 1, CV_64F);
    // OpenCV wants the transform that carries points from camera 0 into camera 1, while the
    // extrinsics go the other way. The inverse of a rigid transform has the transposed rotation
    // and the translation -R^T * t.
    const Eigen::Matrix3d cam1FromCam0 = cam0FromCam1.transpose();
    const Eigen::Vector3d t10 = -cam1FromCam0 * t01;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) R.at<double>(r, c) = cam1FromCam0(r, c);
        T.at<double>(r) = t10(r);
    }
    auto kOf = [](const Intrinsics& k) {
        cv::Mat m = cv::Mat::eye(3, 3, CV_64F);
        m.at<double>(0, 0) = k.fx;
        m.at<double>(1, 1) = k.fy;
        m.at<double>(0, 2) = k.cx;
        m.at<double>(1, 2) = k.cy;
        return m;
    };
    cv::Mat R1, R2, P1, P2, Q;
    cv::stereoRectify(kOf(pinholes[0]), cv::Mat::zeros(5, 1, CV_64F), kOf(pinholes[1]),
                      cv::Mat::zeros(5, 1, CV_64F), cv::Size(w, h), R, T, R1, R2, P1, P2, Q, 0);
    const Eigen::Matrix4d ours0 = eigenOf(rawFromRectified[0]);
    const Eigen::Matrix4d ours1 = eigenOf(rawFromRectified[1]);
    // R1 goes from raw to rectified, so its first row is the rectified x axis in camera 0
    // coordinates. In our opposite direction the same axis is the first column.
    Eigen::Vector3d cvAxis(R1.at<double>(0, 0), R1.at<double>(0, 1), R1.at<double>(0, 2));
    const Eigen::Vector3d ourAxis = ours0.block<3, 1>(0, 0);
    // The absolute value accepts an axis pointing the other way, so that just its line is
    // compared.
    EXPECT_NEAR(std::abs(ourAxis.dot(cvAxis)), 1.0, 1e-6);
    // Both rectified cameras look the same way: cam0-from-rect0 equals cam0-from-cam1 * cam1-from-rect1.
    const Eigen::Matrix3d ourRect0 = ours0.topLeftCorner<3, 3>();
    const Eigen::Matrix3d ourRect1 = cam0FromCam1 * ours1.topLeftCorner<3, 3>();
    EXPECT_TRUE(ourRect0.isApprox(ourRect1, 1e-5));
    Eigen::Matrix3d cvRect1FromCam1;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) cvRect1FromCam1(r, c) = R2.at<double>(r, c);
    Eigen::Matrix3d cvRect0FromCam0;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) cvRect0FromCam0(r, c) = R1.at<double>(r, c);
    // The same relation checked on OpenCV's result proves that R and T were set up in the right
    // direction. Its matrices are doubles throughout, hence the tighter tolerance.
    EXPECT_TRUE(cvRect0FromCam0.transpose().isApprox(cam0FromCam1 * cvRect1FromCam1.transpose(), 1e-9));

    // With a single camera there is no baseline to rectify along, so the call reports false.
    MultiCameraColorFrame one = greyFrame(1, 4, 2);
    EXPECT_FALSE(one.computeRectifiedStereoCalibration(1.0, &rectified, fisheye, rawFromRectified));
}

TEST(MultiCameraColorFrame, ConversionToPinholeResamplesEveryCameraThroughItsOwnTables) {
    const int w = 64, h = 48;
    MultiCameraColorFrame frame = fisheyeRig(w, h);
    // A second, identical rig is converted step by step below, because the conversion overwrites
    // the frame it works on.
    MultiCameraColorFrame reference = fisheyeRig(w, h);
    frame.convertKBToPH(false, true, 0.5, false, true);
    for (int i = 0; i < 2; ++i) {
        kv::ColorFrameData& expected = cameraData(reference, i);
        // The pinhole has to be derived before it is read two lines further on; until then the
        // record holds the default one.
        expected.approximatePinholeFromKB(0.5);
        // Both cameras are copied out of the record first, since the conversion changes the
        // metadata of that same record.
        const kv::KBIntrinsicsBlock kb = expected.info.kbIntrinsics;
        const Intrinsics pinhole = expected.info.intrinsics;
        expected.convertKBToPinhole(kb, pinhole, nullptr, nullptr, nullptr, false);
        const kv::ColorFrameData& converted = cameraData(frame, i);
        EXPECT_EQ(converted.info.intrinsics, pinhole);
        // A fisheye width of 0 marks the picture as converted, which is what makes the repeated
        // call further down harmless.
        EXPECT_EQ(converted.info.kbIntrinsics.width, 0);
        EXPECT_EQ(lumaOf(converted), lumaOf(expected)) << i;
        // Without rectification the colour is neutral, whatever the chroma flag says.
        EXPECT_TRUE(chromaIsNeutral(converted));
    }
    expectIdentity(frame.firstCameraRawFromFirstCameraRectified());
    // Converted frames have no fisheye camera any more: a second call changes nothing.
    const std::vector<uint8_t> once = lumaOf(cameraData(frame, 0));
    // Asking for rectification this time makes no difference, as there is no fisheye camera left
    // to start from.
    frame.convertKBToPH(true, true, 0.5, false, true);
    EXPECT_EQ(lumaOf(cameraData(frame, 0)), once);
}

TEST(MultiCameraColorFrame, RectifyingConversionGivesBothCamerasTheCommonCameraAndTheRigTransform) {
    const int w = 64, h = 48;
    MultiCameraColorFrame frame = fisheyeRig(w, h);
    Intrinsics rectified;
    KBIntrinsics fisheye[2];
    Matrix4 rawFromRectified[2];
    // Has to come before the conversion, which uses up the fisheye cameras this calibration is
    // computed from.
    ASSERT_TRUE(frame.computeRectifiedStereoCalibration(0.5, &rectified, fisheye, rawFromRectified));
    frame.convertKBToPH(true, true, 0.5, false, true);
    for (int i = 0; i < 2; ++i) {
        // Both cameras end up with the same intrinsics, although their fisheye calibrations
        // differ.
        EXPECT_EQ(frame.getColorFrame(i).intrinsics(), rectified) << i;
        // Unlike the conversion without rectification, this one doesn't leave the chroma at 0x80
        // throughout; a single other byte satisfies the check.
        EXPECT_FALSE(chromaIsNeutral(cameraData(frame, i))) << i;
    }
    // The frame keeps the transform of camera 0 alone, so it must match entry 0 of the calibration
    // and not entry 1.
    EXPECT_TRUE(
        eigenOf(frame.firstCameraRawFromFirstCameraRectified()).isApprox(eigenOf(rawFromRectified[0]), 1e-6));
}

TEST(MultiCameraColorFrame, ConversionLeavesAFrameWithAnUnusableFisheyeCameraAlone) {
    MultiCameraColorFrame frame = fisheyeRig(32, 24);
    kv::ColorFrameData& first = cameraData(frame, 0);
    kv::CameraImageInfo info = first.info;
    // A focal length of 0 makes camera 0 unusable. Camera 1 is still fine, yet it must stay
    // unconverted too: the rig is converted as a whole or not at all.
    info.kbIntrinsics.fx = 0.f;
    first.setCameraImageInfo(info);
    const std::vector<uint8_t> before = lumaOf(cameraData(frame, 1));
    frame.convertKBToPH(true, true, 0.5, false, true);
    EXPECT_EQ(lumaOf(cameraData(frame, 1)), before);
    EXPECT_FALSE(frame.isValid(1));
    expectIdentity(frame.firstCameraRawFromFirstCameraRectified());
}

TEST(MultiCameraColorFrame, DownsamplingHalvesValidCamerasAndCarriesOthersOver) {
    // Camera 0 has a valid 8 x 4 pinhole. Camera 1 has just a fisheye camera of that size, which
    // makes it invalid for the public calls though its pixels exist.
    Intrinsics pinholes[2] = {Intrinsics::Identity(8, 4), Intrinsics()};
    KBIntrinsics fisheye[2];
    fisheye[1].setKBIntrinsics(1, 1, 1, 1, 0, 0, 0, 0, 8, 4);
    Extrinsics extrinsics[2];
    WhiteBalanceGains gains[2];
    const float zeros[2] = {0, 0};
    const double times[2] = {1, 2};
    // Flat pictures keep their value under averaging, so the expected pixels are exact whatever
    // filter weights are used, provided they sum to one.
    std::vector<uint8_t> a(32, 200), b(32, 100);
    SampleBuffer samples[2] = {{a.data(), 32}, {b.data(), 32}};
    MultiCameraColorFrame frame;
    ASSERT_TRUE(createMultiCameraColorFrameWithMetadata(frame, 2, pinholes, fisheye, extrinsics, zeros, zeros,
                                                        gains, samples, "xyz", times, times, times, 0));
    // Entry 9 is the x translation; a value other than 0 shows that the transform is handed on to
    // the smaller frame.
    frame.that()->frame->rigTransform.m[9] = 3.f;
    MultiCameraColorFrame half;
    frame.downsampleColorFrames2x(half, false);
    ASSERT_EQ(half.getNumberOfCameras(), 2);
    EXPECT_EQ(half.width(0), 4);
    EXPECT_EQ(lumaOf(cameraData(half, 0)), std::vector<uint8_t>(8, 200));
    EXPECT_EQ(cameraData(half, 1).info.arrivalTimestamp, 2);
    // The invalid camera keeps its place and metadata in the result, so camera indices still match
    // those of the source.
    EXPECT_FALSE(half.isValid(1));
    EXPECT_EQ(half.that()->frame->rigTransform.m[9], 3.f);
    EXPECT_EQ(half.that()->frame->referenceCameraIndex, 0);
    // Into itself: the source is read before the target is replaced.
    half.downsampleColorFrames2x(half, true);
    EXPECT_EQ(half.width(0), 2);

    frame.downsample4x4InPlace(false);
    // The source was left at full size by the calls above, so a quarter of 8 x 4 is 2 x 1, two
    // luma samples. The invalid camera keeps its width of 8.
    EXPECT_EQ(frame.width(0), 2);
    EXPECT_EQ(lumaOf(cameraData(frame, 0)), std::vector<uint8_t>(2, 200));
    EXPECT_EQ(cameraData(frame, 1).image->luma.width, 8);
}

TEST(MultiCameraColorFrame, DeepCopiesOwnTheirPixels) {
    MultiCameraColorFrame frame = greyFrame(2, 4, 2);
    kv::MultiCameraColorFrame target;
    // The target starts with its own reference index, transform and one camera. The copy replaces
    // the camera list, giving 2 and not 3, but leaves the index and the transform alone, as the
    // last checks show.
    target.referenceCameraIndex = 1;
    target.rigTransform.m[0] = 5.f;
    target.addCamera(std::make_shared<kv::ColorFrameData>());
    frame.that()->frame->deepCopyTo(target);
    ASSERT_EQ(target.cameraCount, 2);
    ASSERT_EQ(target.cameras.size(), 2u);
    EXPECT_NE(target.cameras[0], frame.that()->frame->cameras[0]);
    EXPECT_EQ(lumaOf(*target.cameras[1]), lumaOf(cameraData(frame, 1)));
    EXPECT_EQ(target.cameras[1]->info.tag6Integer, -3);
    // Flipping all bits changes the sample whatever its value, so the two pictures must differ
    // afterwards unless they share memory.
    cameraData(frame, 1).image->luma.pixels.data[0] ^= 0xFF;
    EXPECT_NE(lumaOf(*target.cameras[1]), lumaOf(cameraData(frame, 1)));
    EXPECT_EQ(target.referenceCameraIndex, 1);
    EXPECT_EQ(target.rigTransform.m[0], 5.f);
    EXPECT_THROW(target.camera(2), std::out_of_range);
    EXPECT_THROW(target.camera(-1), std::out_of_range);
}

}  // namespace
}  // namespace VL
