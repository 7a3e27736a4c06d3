/*
 * Pins down the shared-memory form of a multi-camera colour frame: a camera count, then a length
 * and a record per camera, at positions that leave gaps from the second camera on. Two sizes
 * matter: the reported one, which the calls return, and the larger extent, which a destination
 * must really hold. frameOf wraps given records in a frame, and recordOf gives the bytes of a
 * single camera to compare with. The tests cover exact positions, refusal of damaged or short
 * input, the cap on the camera count and cameras without data.
 */
#include "sensor/frames/multi_camera_color_frame_shared_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "VL/MultiCameraColorFrame.h"
#include "color_frame_test_frames.h"
#include "sensor/frames/color_frame_that.h"
#include "sensor/frames/multi_camera_color_frame_that.h"

namespace VL {
namespace {

uint64_t u64At(const std::vector<uint8_t>& bytes, uint64_t at) {
    uint64_t v;
    std::memcpy(&v, bytes.data() + at, 8);
    return v;
}

// The records are shared, not copied, so the same pointer may be passed for two cameras.
MultiCameraColorFrame frameOf(std::vector<std::shared_ptr<kv::ColorFrameData>> cameras) {
    MultiCameraColorFrame frame;
    frame.that()->frame = std::make_shared<kv::MultiCameraColorFrame>();
    for (auto& c : cameras) frame.that()->frame->addCamera(c);
    return frame;
}

std::vector<uint8_t> recordOf(const std::shared_ptr<kv::ColorFrameData>& data) {
    ColorFrame frame(new ColorFrame::That{data});
    // A null destination asks just for the size; the second call then fills a buffer of that size.
    std::vector<uint8_t> bytes(frame.serializeToSharedMemory(nullptr, 0, OwnImage));
    frame.serializeToSharedMemory(bytes.data(), bytes.size(), OwnImage);
    return bytes;
}

TEST(MultiCameraSharedMemory, TwoCamerasSitAtTheRunningTotalPositions) {
    auto a = kv::testing::makeFrame(4, 2, 1);
    auto b = kv::testing::makeFrame(6, 2, 9);
    const MultiCameraColorFrame frame = frameOf({a, b});
    const std::vector<uint8_t> r0 = recordOf(a), r1 = recordOf(b);
    const uint64_t l0 = r0.size(), l1 = r1.size();
    // The sum has no gaps: 8 for the count and 8 + length per camera, 24 + l0 + l1 together.
    const uint64_t reported = 8 + (8 + l0) + (8 + l1);
    // Record 0 starts at 16. The next length field lies the form so far, 16 + l0, beyond that
    // start, at 32 + l0 and not 16 + l0. Record 1 then starts at 40 + l0, so the extent is 16
    // bytes more than the reported size.
    const uint64_t extent = 40 + l0 + l1;
    EXPECT_EQ(frame.serializeToSharedMemory(nullptr, 0, 2, OwnImage), reported);
    const kv::MultiCameraSharedMemorySize size =
        kv::measureMultiCameraSharedMemory(frame.that()->frame.get(), 2, OwnImage);
    EXPECT_EQ(size.reported, reported);
    EXPECT_EQ(size.extent, extent);

    // Exactly the extent, on the heap, so that any byte beyond it is caught.
    std::vector<uint8_t> bytes(extent, 0xEE);
    ASSERT_EQ(frame.serializeToSharedMemory(bytes.data(), bytes.size(), 2, OwnImage), reported);
    EXPECT_EQ(u64At(bytes, 0), 2u);
    EXPECT_EQ(u64At(bytes, 8), l0);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 16, bytes.begin() + 16 + l0), r0);
    // The gap of 16 bytes after record 0 is not written.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 16 + l0, bytes.begin() + 32 + l0),
              std::vector<uint8_t>(16, 0xEE));
    EXPECT_EQ(u64At(bytes, 32 + l0), l1);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 40 + l0, bytes.end()), r1);

    // A destination with only the reported size has no room for the second record.
    std::vector<uint8_t> small(reported, 0xEE);
    // The refusal must come before the first write: even the count, which would fit, leaves the
    // filler bytes untouched.
    EXPECT_EQ(frame.serializeToSharedMemory(small.data(), small.size(), 2, OwnImage), 0u);
    EXPECT_EQ(small, std::vector<uint8_t>(reported, 0xEE));

    MultiCameraColorFrame read;
    // Reading also returns the reported size, so the result is not the position where the last
    // record ends.
    ASSERT_EQ(read.deserializeFromSharedMemory(bytes.data(), bytes.size(), Copy), reported);
    ASSERT_EQ(read.getNumberOfCameras(), 2);
    EXPECT_EQ(recordOf(read.that()->frame->cameras[0]), r0);
    EXPECT_EQ(recordOf(read.that()->frame->cameras[1]), r1);
    EXPECT_EQ(read.width(1), 6);
    // The form has no place for the rig transform, so a frame read back has the identity.
    EXPECT_EQ(read.firstCameraRawFromFirstCameraRectified().atRowCol(0, 0), 1.f);
    EXPECT_EQ(read.firstCameraRawFromFirstCameraRectified().atRowCol(0, 3), 0.f);
}

TEST(MultiCameraSharedMemory, CountsAndRecordsBeyondTheBytesAreRefused) {
    auto a = kv::testing::makeFrame(4, 2, 1);
    auto b = kv::testing::makeFrame(4, 2, 2);
    const MultiCameraColorFrame frame = frameOf({a, b});
    const uint64_t extent = kv::measureMultiCameraSharedMemory(frame.that()->frame.get(), 2, OwnImage).extent;
    std::vector<uint8_t> bytes(extent);
    ASSERT_GT(frame.serializeToSharedMemory(bytes.data(), bytes.size(), 2, OwnImage), 0u);
    // Each cut is read from a heap copy of exactly that many bytes.
    for (uint64_t cut :
         {uint64_t(0), uint64_t(7), uint64_t(8), uint64_t(15), uint64_t(16), extent / 2, extent - 1}) {
        std::vector<uint8_t> copy(bytes.begin(), bytes.begin() + cut);
        // Starting from a frame with two cameras shows that a refused read empties the target
        // instead of leaving the old cameras in it.
        MultiCameraColorFrame read = frame;
        EXPECT_EQ(read.deserializeFromSharedMemory(copy.data(), copy.size(), Reference), 0u) << cut;
        EXPECT_EQ(read.getNumberOfCameras(), 0) << cut;
    }
    struct Case {
        uint64_t at;
        uint64_t value;
    };
    // The values are chosen to upset careless arithmetic: 1 << 60 times 16 wraps to 0 in 64 bits,
    // and the largest length plus 8 wraps to 7. A count of 3 asks for one record too many, and a
    // length equal to the extent runs past the end because record 0 starts at 16.
    for (const Case& c : {Case{0, ~uint64_t(0)}, Case{0, uint64_t(1) << 60}, Case{0, 3},
                          Case{8, ~uint64_t(0)}, Case{8, extent}}) {
        std::vector<uint8_t> copy = bytes;
        std::memcpy(copy.data() + c.at, &c.value, 8);
        MultiCameraColorFrame read;
        EXPECT_EQ(read.deserializeFromSharedMemory(copy.data(), copy.size(), Copy), 0u)
            << c.at << " " << c.value;
    }
    MultiCameraColorFrame read;
    // A null source is refused even when a size is claimed for it.
    EXPECT_EQ(read.deserializeFromSharedMemory(nullptr, 100, Copy), 0u);
}

TEST(MultiCameraSharedMemory, TheCameraCountIsCappedAndInvalidCamerasTravelWithoutData) {
    auto a = kv::testing::makeFrame(4, 2, 1);
    auto invalid = std::make_shared<kv::ColorFrameData>();
    const MultiCameraColorFrame frame = frameOf({a, invalid, a});
    const uint64_t l0 = recordOf(a).size();
    // The requested count limits the cameras written: one gives 8 + 8 + l0. Zero and negative
    // counts leave just the 8-byte count field, which then holds 0.
    EXPECT_EQ(frame.serializeToSharedMemory(nullptr, 0, 1, OwnImage), 16 + l0);
    EXPECT_EQ(frame.serializeToSharedMemory(nullptr, 0, 0, OwnImage), 8u);
    EXPECT_EQ(frame.serializeToSharedMemory(nullptr, 0, -5, OwnImage), 8u);
    EXPECT_EQ(MultiCameraColorFrame().serializeToSharedMemory(nullptr, 0, 2, OwnImage), 8u);

    std::vector<uint8_t> one(16 + l0);
    // With a single camera there is no gap yet, so the reported size is also enough room.
    ASSERT_EQ(frame.serializeToSharedMemory(one.data(), one.size(), 1, OwnImage), 16 + l0);
    EXPECT_EQ(u64At(one, 0), 1u);
    std::vector<uint8_t> none(8, 0xEE);
    ASSERT_EQ(frame.serializeToSharedMemory(none.data(), none.size(), -1, OwnImage), 8u);
    EXPECT_EQ(u64At(none, 0), 0u);
    MultiCameraColorFrame empty;
    EXPECT_EQ(empty.deserializeFromSharedMemory(none.data(), none.size(), Copy), 8u);
    EXPECT_EQ(empty.getNumberOfCameras(), 0);

    const kv::MultiCameraSharedMemorySize size =
        kv::measureMultiCameraSharedMemory(frame.that()->frame.get(), 3, OwnImage);
    // Sized by the extent, since with three cameras the reported size falls 40 + l0 bytes short.
    std::vector<uint8_t> all(size.extent);
    ASSERT_EQ(frame.serializeToSharedMemory(all.data(), all.size(), 3, OwnImage), size.reported);
    MultiCameraColorFrame read;
    ASSERT_EQ(read.deserializeFromSharedMemory(all.data(), all.size(), Copy), size.reported);
    ASSERT_EQ(read.getNumberOfCameras(), 3);
    EXPECT_TRUE(read.isValid(2));
    // The camera without data keeps its place with a record of its own, so the camera after it is
    // still number 2.
    EXPECT_FALSE(read.isValid(1));
    EXPECT_EQ(recordOf(read.that()->frame->cameras[2]), recordOf(a));
    // The third length field lies the form so far (24 + L0 + L1) beyond the second record's start.
    const uint64_t l1 = recordOf(invalid).size();
    EXPECT_EQ(u64At(all, 32 + l0), l1);
    // Record 1 starts at 40 + l0; adding 24 + l0 + l1 gives 64 + 2 * l0 + l1. The last record
    // follows 8 bytes later, which yields the extent checked next.
    EXPECT_EQ(u64At(all, 64 + 2 * l0 + l1), l0);
    EXPECT_EQ(size.extent, 64 + 3 * l0 + l1 + 8);
}

}  // namespace
}  // namespace VL
