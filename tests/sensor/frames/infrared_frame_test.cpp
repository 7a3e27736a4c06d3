/*
 * Exercises the infrared frame handle against the image record behind it: its answers without a
 * record, the sharing of one record by copies, the reading of the timing code and the PNG export.
 * infraredImage builds a record, and the tests wrap it in a That to hand it to a frame. The timing
 * cases go through computeInfraredFrameTimes on a bare info and then through a frame, so the two
 * routes must give the same timestamp.
 */
#include "VL/InfraredFrame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "sensor/camera/exposure_timing.h"
#include "sensor/frames/infrared_frame_that.h"

namespace VL {
namespace {

// The arrival time is put one second after t so that it can't be mistaken for the timestamp: t =
// 2.0 arrives at 3.0.
std::shared_ptr<kv::InfraredImage> infraredImage(int w, int h, uint8_t code, double t, double d) {
    auto image = std::make_shared<kv::InfraredImage>();
    image->allocate(w, h);
    image->info.setIntrinsics(Intrinsics(w, h, 100.f, 100.f, w / 2.f, h / 2.f, 0, 0, 0, 0, 0));
    image->info.setTimingCode(code);
    image->info.setTimestamp(t);
    image->info.setExposureDuration(d);
    image->info.setArrivalTimestamp(t + 1.0);
    return image;
}

TEST(InfraredFrame, WithoutARecordAnswersSafely) {
    InfraredFrame frame;
    EXPECT_FALSE(frame.isValid());
    EXPECT_EQ(frame.width(), -1);
    EXPECT_EQ(frame.height(), -1);
    EXPECT_EQ(frame.data(), nullptr);
    EXPECT_EQ(frame.intrinsics().width, 0);
    EXPECT_TRUE(std::isnan(frame.timestamp()));
    EXPECT_TRUE(std::isnan(frame.arrivalTimestamp()));
    EXPECT_FALSE(frame.saveImageToPngFile("/tmp/never.png"));
}

TEST(InfraredFrame, CopiesShareTheRecord) {
    InfraredFrame frame(new InfraredFrame::That{infraredImage(4, 3, 0, 2.0, 0.01)});
    InfraredFrame copy(frame);
    InfraredFrame assigned;
    assigned = frame;
    EXPECT_TRUE(copy.isValid());
    EXPECT_EQ(copy.data(), frame.data());
    EXPECT_EQ(assigned.data(), frame.data());
    EXPECT_EQ(frame.width(), 4);
    EXPECT_EQ(frame.height(), 3);
    EXPECT_EQ(frame.intrinsics().fx, 100.f);
    EXPECT_EQ(frame.arrivalTimestamp(), 3.0);
}

TEST(InfraredFrame, TimingByCode) {
    const double nan = std::nan("");
    // Code 0 takes t as the end of exposure, so 2.0 with 0.01 starts at 1.99; a NaN duration
    // becomes 0.033 but leaves the start NaN. Code 1 takes t as the start and reports the middle,
    // 2.0 + 0.01 / 2 = 2.005; a NaN duration stays NaN and the timestamp becomes 2.008. The other
    // codes tried give kind 0 and NaN times.
    const struct {
        uint8_t code;
        double t, d;
        int kind;
        double timestamp, start, duration;
    } cases[] = {
        {0, 2.0, nan, 1, 2.0, nan, 0.033},   {0, 2.0, 0.01, 1, 2.0, 1.99, 0.01},
        {1, 2.0, 0.01, 2, 2.005, 2.0, 0.01}, {1, 2.0, nan, 2, 2.008, 2.0, nan},
        {255, 2.0, 0.01, 0, nan, nan, nan},  {7, 2.0, 0.01, 0, nan, nan, nan},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.code));
        kv::InfraredImageInfo info;
        info.setTimingCode(c.code);
        info.setTimestamp(c.t);
        info.setExposureDuration(c.d);
        const kv::ExposureTimes times = kv::computeInfraredFrameTimes(info);
        EXPECT_EQ(times.kind, c.kind);
        // NaN differs from itself, so a pair of NaNs has to be accepted explicitly.
        auto same = [](double a, double b) {
            return (std::isnan(a) && std::isnan(b)) || std::abs(a - b) < 1e-12;
        };
        EXPECT_PRED2(same, times.timestamp, c.timestamp);
        EXPECT_PRED2(same, times.exposureStart, c.start);
        EXPECT_PRED2(same, times.exposureDuration, c.duration);
        InfraredFrame frame(new InfraredFrame::That{infraredImage(2, 2, c.code, c.t, c.d)});
        EXPECT_PRED2(same, frame.timestamp(), c.timestamp);
    }
}

TEST(InfraredFrame, PngHoldsSamplesScaledToSixteenBits) {
    auto image = infraredImage(3, 2, 0, 1.0, 0.01);
    uint16_t* samples = reinterpret_cast<uint16_t*>(image->pixels.data);
    // The export multiplies by 64: 1 becomes 64, 512 becomes 32768 and 1023 becomes 65472.
    const uint16_t values[6] = {0, 1, 1023, 512, 0x3ff, 0xffff};
    std::copy(values, values + 6, samples);
    InfraredFrame frame(new InfraredFrame::That{image});
    // The process id keeps test runs going on side by side from writing the same file.
    const std::string path =
        (std::filesystem::temp_directory_path() / ("vantorix-ir-" + std::to_string(::getpid()) + ".png"))
            .string();
    ASSERT_TRUE(frame.saveImageToPngFile(path.c_str()));
    // IMREAD_UNCHANGED keeps the sixteen-bit single channel; the default mode would convert to
    // eight-bit colour.
    const cv::Mat png = cv::imread(path, cv::IMREAD_UNCHANGED);
    // Removed before the checks, so that a failing one leaves no file behind.
    std::filesystem::remove(path);
    ASSERT_EQ(png.type(), CV_16UC1);
    EXPECT_EQ(png.at<uint16_t>(0, 1), 64);
    EXPECT_EQ(png.at<uint16_t>(0, 2), 65472);
    EXPECT_EQ(png.at<uint16_t>(1, 0), 32768);
    // Bits above the tenth are lost.
    EXPECT_EQ(png.at<uint16_t>(1, 2), 0xffc0);
    // The frame's own samples are left as they were.
    EXPECT_EQ(samples[2], 1023);
}

}  // namespace
}  // namespace VL
