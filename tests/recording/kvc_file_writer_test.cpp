/*
 * Records synthetic camera frames through VL::KVCFileWriter and reads the files back to check
 * layout, picture quality, counters and behavior under load or failure. patternFrame makes the
 * input, records splits a file into payloads, and deserialize turns a payload back into a frame
 * whose luma is compared by psnr. Frames pass through an encode queue before their records are
 * written, so the tests close or destroy the writer before they read a file. The tests also look
 * into the writer's internal state through that(), chiefly its counts of accepted, dropped,
 * in-flight and pending frames.
 */
#include "VL/KVCFileWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <vector>

#include "../support/log_recorder.h"
#include "../support/temporary_home.h"
#include "kvc_recording.h"
#include "sensor/frames/multi_camera_color_frame_that.h"

namespace {

// A frame of `cameras` RGBA cameras side by side, each a pattern that moves with `phase`.
VL::MultiCameraColorFrame patternFrame(int cameras, int width, int height, int phase,
                                       std::vector<std::uint8_t>& rgba) {
    // The pixels live in the caller's vector because the sample below holds only a pointer into
    // it; a local buffer would end with this function.
    rgba.assign(static_cast<std::size_t>(cameras) * width * height * 4, 0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < cameras * width; ++x) {
            // The cameras share each row, so a row spans cameras * width pixels. With two cameras
            // 64 wide, x = 64 and y = 1 give offset (128 + 64) * 4 = 768, the first pixel of
            // camera 1 in its second row.
            std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * cameras * width + x) * 4];
            const int c = x / width, u = x % width;
            // 128 plus or minus 100 stays within 28 to 228, so the cast cannot wrap; the third
            // channel is a ramp that wraps on purpose through the mask.
            p[0] = static_cast<std::uint8_t>(128 + 100 * std::sin((u + 2 * phase) * 0.2 + c));
            p[1] = static_cast<std::uint8_t>(128 + 100 * std::cos((y + phase) * 0.15));
            p[2] = static_cast<std::uint8_t>((u * 3 + y * 2 + 40 * c) & 255);
            p[3] = 255;
        }
    }
    VL::SampleBuffer sample;
    sample.data = rgba.data();
    sample.size = static_cast<std::int32_t>(rgba.size());
    VL::MultiCameraColorFrame frame;
    EXPECT_TRUE(VL::createMultiCameraColorFrame(frame, cameras, width, height, &sample, "korvo_rgba",
                                                1.0 + phase, 0));
    return frame;
}

std::vector<std::uint8_t> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The payloads of a recording, each record checked for its magic and type.
std::vector<std::vector<std::uint8_t>> records(const std::string& path) {
    const std::vector<std::uint8_t> bytes = fileBytes(path);
    std::vector<std::vector<std::uint8_t>> out;
    // A record is a 16-byte header (8 bytes of magic, then type and payload length as 32-bit
    // integers) followed by its payload. Fewer than 16 bytes left over at the end stop the loop
    // without a failure.
    for (std::size_t at = 0; at + 16 <= bytes.size();) {
        EXPECT_EQ(std::memcmp(&bytes[at], "kelvarin", 8), 0);
        std::int32_t type, length;
        std::memcpy(&type, &bytes[at + 8], 4);
        std::memcpy(&length, &bytes[at + 12], 4);
        EXPECT_EQ(type, 32);
        // Without this stop the copy below would read beyond the end of the bytes; the records
        // found so far are still returned.
        if (at + 16 + static_cast<std::size_t>(length) > bytes.size()) {
            ADD_FAILURE() << "a record runs past the file";
            break;
        }
        out.emplace_back(bytes.begin() + at + 16, bytes.begin() + at + 16 + length);
        at += 16 + length;
    }
    return out;
}

// The matrices are views of the existing pixels, so the row stride has to be passed along.
// cv::PSNR needs both pictures to have the same size; a higher result means a closer match.
double psnr(const kv::Image<std::uint8_t, kv::CameraImageInfo>& a,
            const kv::Image<std::uint8_t, kv::CameraImageInfo>& b) {
    const cv::Mat ma(a.height, a.width, CV_8UC1, a.pixels.data, static_cast<std::size_t>(a.stride));
    const cv::Mat mb(b.height, b.width, CV_8UC1, b.pixels.data, static_cast<std::size_t>(b.stride));
    return cv::PSNR(ma, mb);
}

class Recording : public ::testing::Test {
  protected:
    std::string file(const char* name) const { return home_.path() + "/" + name; }
    kv::test::TemporaryHome home_;
};

TEST_F(Recording, RecordLayout) {
    kv::KVCRecordStream stream;
    stream.file = std::fopen(file("one.kvc").c_str(), "wb");
    ASSERT_NE(stream.file, nullptr);
    auto* payload = static_cast<std::uint8_t*>(std::malloc(1000));
    std::memset(payload, 0x5A, 1000);
    // writeRecord counts one pending write down when it is done, so the count is set to 1 first
    // and must end at 0.
    stream.pendingWrites = 1;
    stream.writeRecord(payload, 1000);
    std::fclose(stream.file);
    EXPECT_EQ(stream.pendingWrites.load(), 0);
    const std::vector<std::uint8_t> bytes = fileBytes(file("one.kvc"));
    ASSERT_EQ(bytes.size(), 1016u);
    const std::vector<std::uint8_t> header(bytes.begin(), bytes.begin() + 16);
    // Both integers are little endian: 0x20 is type 32, and the bytes E8 03 are 0x03E8, the 1000
    // bytes of payload.
    EXPECT_EQ(header, (std::vector<std::uint8_t>{0x6B, 0x65, 0x6C, 0x76, 0x61, 0x72, 0x69, 0x6E, 0x20, 0, 0,
                                                 0, 0xE8, 0x03, 0, 0}));
    EXPECT_EQ(bytes[15 + 1000], 0x5A);
}

TEST_F(Recording, FramesReadBackForEveryCodec) {
    // Modes 0 and 3 lead to the same family but are both recorded, since the mode itself is kept
    // in the settings too. The last number is the lowest PSNR in dB accepted for a decoded camera.
    const struct {
        std::int32_t mode;
        std::int32_t family;
        double minimumPsnr;
    } codecs[] = {{1, 1, 35.0}, {0, 2, 30.0}, {3, 2, 30.0}};
    for (const auto& codec : codecs) {
        const std::string path = file(("codec" + std::to_string(codec.mode) + ".kvc").c_str());
        auto writer = kv::test::openRecording(path, codec.mode);
        // Each frame has its own pixel vector, and the frames are kept in sent, because the
        // originals are needed again after the whole file has been written.
        std::vector<std::vector<std::uint8_t>> sources(10);
        std::vector<VL::MultiCameraColorFrame> sent;
        for (int k = 0; k < 10; ++k) {
            sent.push_back(patternFrame(2, 64, 48, k, sources[k]));
            VL::writeMultiCameraColorFrame(writer.get(), sent.back());
        }
        kv::test::closeRecording(*writer);
        const kv::KVCRecordStream& stream = writer->that()->stream;
        ASSERT_EQ(stream.codecSettings.size(), 2u);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(stream.codecSettings[i].family, codec.family);
            EXPECT_EQ(stream.codecSettings[i].stream, i + 1);
            EXPECT_EQ(stream.codecSettings[i].mode, codec.mode);
        }
        EXPECT_EQ(writer->that()->acceptedCount.load(), 10);
        EXPECT_EQ(writer->that()->droppedCount.load(), 0);
        EXPECT_EQ(writer->that()->inFlightCount.load(), 0);
        EXPECT_EQ(stream.pendingWrites.load(), 0);

        const auto payloads = records(path);
        ASSERT_EQ(payloads.size(), 10u) << "codec " << codec.mode;
        // Declared outside the loop so that the same states go to each read, in the order in which
        // the frames were recorded.
        std::vector<kv::ColorPayloadRange> states;
        for (int k = 0; k < 10; ++k) {
            kv::MultiCameraColorFrame read;
            kv::ByteBuffer view = kv::byteBufferView(payloads[k].data(), payloads[k].size());
            read.deserialize(view, 0, states);
            ASSERT_EQ(read.cameraCount, 2) << "codec " << codec.mode << " frame " << k;
            for (int i = 0; i < 2; ++i) {
                const auto& original = sent[k].that()->frame->camera(i)->image->luma;
                const auto& decoded = read.camera(i)->image->luma;
                ASSERT_EQ(decoded.width, 64);
                EXPECT_GE(psnr(original, decoded), codec.minimumPsnr)
                    << "codec " << codec.mode << " frame " << k;
            }
        }
    }
}

TEST_F(Recording, BackPressureAndNotWriting) {
    kv::test::LogRecorder log;
    auto writer = kv::test::openRecording(file("pressure.kvc"), 1);
    VL::KVCFileWriter::That& that = *writer->that();
    std::vector<std::uint8_t> rgba;
    const VL::MultiCameraColorFrame frame = patternFrame(1, 16, 8, 0, rgba);

    // Hold the encode queue so the pending count stays where the test puts it.
    std::mutex gate;
    gate.lock();
    // This task blocks on the mutex held by the test, and the frame accepted next waits behind it
    // in the queue. Without it the encoder could finish that frame and change the counts between
    // the checks.
    kv::cxx_dispatch_async(that.encodeQueue, 0, [&gate] { std::lock_guard<std::mutex> wait(gate); });
    // The limit is inclusive: with 480 pending writes a frame is still accepted, with 481 it is
    // dropped and does not count as in flight.
    that.stream.pendingWrites = 480;
    VL::writeMultiCameraColorFrame(writer.get(), frame);
    EXPECT_EQ(that.acceptedCount.load(), 1);
    EXPECT_EQ(that.inFlightCount.load(), 1);
    that.stream.pendingWrites = 481;
    VL::writeMultiCameraColorFrame(writer.get(), frame);
    EXPECT_EQ(that.droppedCount.load(), 1);
    EXPECT_EQ(that.inFlightCount.load(), 1);
    // The ratio is expected to be computed in float and then widened. 481.0 / 480.0 in double
    // would differ by more than this comparison tolerates.
    EXPECT_DOUBLE_EQ(that.fillRatio.load(), static_cast<double>(481.0f / 480.0f));
    bool dropReported = false;
    for (const std::string& line : log.lines()) {
        dropReported =
            dropReported ||
            line.find("dropping a multi camera color frame (image queue size = 481)") != std::string::npos;
    }
    EXPECT_TRUE(dropReported);
    // The made-up count is taken back before the queue runs on. The gate has to open before the
    // recording is closed, since the accepted frame cannot be encoded while the queue is held.
    that.stream.pendingWrites = 0;
    gate.unlock();
    kv::test::closeRecording(*writer);

    // Not writing: a warning, and no counter moves.
    VL::writeMultiCameraColorFrame(writer.get(), frame);
    EXPECT_EQ(that.acceptedCount.load(), 1);
    EXPECT_EQ(that.droppedCount.load(), 1);
    EXPECT_EQ(that.inFlightCount.load(), 0);
    EXPECT_NE(log.lines().back().find("Frame given to an KVCFileWriter thatis not currently writing."),
              std::string::npos);
}

TEST_F(Recording, TheRecordedCopyIsTheFrameAsHandedOver) {
    const std::string path = file("copy.kvc");
    auto writer = kv::test::openRecording(path, 1);
    std::vector<std::uint8_t> rgba;
    VL::MultiCameraColorFrame frame = patternFrame(2, 32, 16, 3, rgba);
    // A deep copy is needed as the reference, because the frame itself is downsampled before the
    // comparison.
    const auto original = std::make_shared<kv::ColorFrameData>();
    frame.that()->frame->camera(0)->deepCopyTo(*original);
    // The recording does not carry this index over: it is set to 1 here and reads back as 0 below.
    frame.that()->frame->referenceCameraIndex = 1;
    VL::writeMultiCameraColorFrame(writer.get(), frame);
    // The writer must have taken its own copy by the time the call returns. If it still shared the
    // pixels, the recorded picture could come out smaller than 32 wide.
    frame.downsample4x4InPlace(false);  // right after the call
    kv::test::closeRecording(*writer);
    const auto payloads = records(path);
    ASSERT_EQ(payloads.size(), 1u);
    kv::MultiCameraColorFrame read;
    std::vector<kv::ColorPayloadRange> states;
    read.deserialize(kv::byteBufferView(payloads[0].data(), payloads[0].size()), 0, states);
    ASSERT_EQ(read.cameraCount, 2);
    EXPECT_EQ(read.referenceCameraIndex, 0);
    EXPECT_EQ(read.camera(0)->image->luma.width, 32);
    EXPECT_GE(psnr(original->image->luma, read.camera(0)->image->luma), 35.0);
}

TEST_F(Recording, FramesThatCannotBeEncodedOrWrittenAreDroppedWhole) {
    kv::test::LogRecorder log;
    const std::string path = file("cameras.kvc");
    auto writer = kv::test::openRecording(path, 1);
    std::vector<std::uint8_t> a, b, c;
    VL::writeMultiCameraColorFrame(writer.get(), patternFrame(2, 16, 8, 0, a));
    VL::writeMultiCameraColorFrame(writer.get(),
                                   patternFrame(3, 16, 8, 1, b));  // more cameras than the first
    VL::writeMultiCameraColorFrame(writer.get(), patternFrame(2, 16, 8, 2, c));
    kv::test::closeRecording(*writer);
    EXPECT_EQ(records(path).size(), 2u);
    // Acceptance is counted at hand-over and the failure only later during encoding, so the
    // three-camera frame appears in both counts: 3 accepted, 1 dropped, 2 records.
    EXPECT_EQ(writer->that()->acceptedCount.load(), 3);
    EXPECT_EQ(writer->that()->droppedCount.load(), 1);
    EXPECT_EQ(writer->that()->stream.pendingWrites.load(), 0);
    int errors = 0;
    for (const std::string& line : log.lines())
        errors += line.find("could not be encoded") != std::string::npos;
    EXPECT_EQ(errors, 1);

    // A disk that is full: one ERROR, later records discarded, the counts back at 0.
    auto full = kv::test::openRecording("/dev/full", 1);
    std::vector<std::vector<std::uint8_t>> big(6);
    for (int k = 0; k < 6; ++k)
        VL::writeMultiCameraColorFrame(full.get(), patternFrame(2, 320, 240, k, big[k]));
    kv::test::closeRecording(*full);
    EXPECT_TRUE(full->that()->stream.writeFailed);
    EXPECT_EQ(full->that()->stream.pendingWrites.load(), 0);
    errors = 0;
    for (const std::string& line : log.lines())
        errors += line.find("Writing to the recording failed") != std::string::npos;
    EXPECT_EQ(errors, 1);
}

TEST_F(Recording, DestroyingTheWriterFinishesItsQueuedFrames) {
    const std::string path = file("destroyed.kvc");
    // This local hides the fixture's file() function, which is why the path is built before it.
    // The handle is taken out while the writer exists, because the test closes it after the writer
    // is gone.
    std::FILE* file = nullptr;
    {
        auto writer = kv::test::openRecording(path, 1);
        file = writer->that()->stream.file;
        std::vector<std::vector<std::uint8_t>> frames(5);
        for (int k = 0; k < 5; ++k)
            VL::writeMultiCameraColorFrame(writer.get(), patternFrame(2, 64, 48, k, frames[k]));
    }
    // Closing flushes what stdio still buffers, so it has to come before the records are read.
    std::fclose(file);
    EXPECT_EQ(records(path).size(), 5u);
}

TEST_F(Recording, StackedPngAndLumaReading) {
    std::vector<std::uint8_t> rgba;
    const VL::MultiCameraColorFrame frame = patternFrame(2, 4, 2, 0, rgba);
    ASSERT_TRUE(VL::writeMultiCameraColorFrameAsPng(file("stack.png").c_str(), frame, 4, 4));
    const cv::Mat picture = cv::imread(file("stack.png"), cv::IMREAD_COLOR);
    ASSERT_EQ(picture.size(), cv::Size(4, 4));
    for (int i = 0; i < 2; ++i) {
        const VL::ColorFrame camera = frame.getColorFrame(i);
        const std::uint8_t* rgb = camera.rgbData();
        for (int y = 0; y < 2; ++y) {
            for (int x = 0; x < 4; ++x) {
                // Camera i starts at row 2 * i of the picture. OpenCV delivers blue first, hence
                // the reversed order of the RGB bytes; PNG loses nothing, so the values must match
                // exactly.
                const cv::Vec3b bgr = picture.at<cv::Vec3b>(2 * i + y, x);
                const std::uint8_t* p = rgb + (y * 4 + x) * 3;
                EXPECT_EQ(bgr, cv::Vec3b(p[2], p[1], p[0])) << i << " " << x << "," << y;
            }
        }
    }
    // Two cameras of two rows each need four rows, so a limit of three is refused, while a frame
    // without cameras counts as success.
    EXPECT_FALSE(VL::writeMultiCameraColorFrameAsPng(file("small.png").c_str(), frame, 4, 3));
    VL::MultiCameraColorFrame none;
    EXPECT_TRUE(VL::writeMultiCameraColorFrameAsPng(file("empty.png").c_str(), none, 4, 4));

    // The starting values are neither null nor 0, so the results below can only come from the
    // failed read having reset them.
    std::uint8_t* pixels = reinterpret_cast<std::uint8_t*>(1);
    int width = -1, height = -1;
    VL::readPngImage(file("absent.png").c_str(), pixels, width, height);
    EXPECT_EQ(pixels, nullptr);
    EXPECT_EQ(width, 0);
    EXPECT_EQ(height, 0);
    VL::readPngImage(file("stack.png").c_str(), pixels, width, height);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(width, 4);
    EXPECT_EQ(height, 4);
    // The pixel array belongs to the caller and is released with delete[].
    delete[] pixels;
}

}  // namespace
