/*
 * Pins down the byte layout of the colour frame record exchanged through shared memory and the
 * rules for reading it back. Most tests build a frame, turn it into bytes with a size pass and a
 * write pass, then compare those bytes with fixed offsets, or edit or cut them before reading. The
 * record is a chain of fields, each a 4-byte tag and a 4-byte length before its value: 376 bytes
 * of info, the stride, the pixels and, on request, the mesh. A 4 x 2 frame takes 8 + 376 + 12 + 8
 * + 8 = 412 bytes.
 */
#include "sensor/frames/color_frame_shared_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "color_frame_test_frames.h"

namespace kv {
namespace {

using testing::bytesOf;
using testing::makeFrame;

// Copies the value out with memcpy, so an offset need not suit the alignment of T. T has to be
// trivially copyable, and the caller must keep offset + sizeof(T) within the vector.
template <class T>
T at(const std::vector<uint8_t>& bytes, size_t offset) {
    T v;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}

// A null destination asks for the size, and the second call must report the same number for a
// buffer of just that length. The 0xcd fill makes a byte the writer skips differ from a written
// zero. EXPECT is used because gtest's fatal ASSERT macros return without a value, which does not
// compile in a function returning a vector.
std::vector<uint8_t> written(const ColorFrameData& frame, VL::RequestedImage requested = VL::OwnImage) {
    const uint64_t size = writeColorFrameToSharedMemory(frame, nullptr, 0, requested);
    std::vector<uint8_t> bytes(size, 0xcd);
    EXPECT_EQ(writeColorFrameToSharedMemory(frame, bytes.data(), bytes.size(), requested), size);
    return bytes;
}

TEST(ColorFrameSharedMemory, GoldenBytesOfASmallFrame) {
    auto frame = makeFrame(4, 2);
    const std::vector<uint8_t> bytes = written(*frame);
    ASSERT_EQ(bytes.size(), 412u);

    // Tag 1, then the length 0x178 = 376 in little-endian order. The info value therefore spans
    // bytes 8 to 383, and the next field starts at 384.
    const std::vector<uint8_t> firstHeader = {1, 0, 0, 0, 0x78, 0x01, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8), firstHeader);
    // The info, at its own offsets plus 8.
    EXPECT_EQ(at<int32_t>(bytes, 8), 4);
    EXPECT_EQ(at<int32_t>(bytes, 12), 2);
    EXPECT_EQ(at<float>(bytes, 16), 3.2f);
    EXPECT_EQ(at<float>(bytes, 24), 2.f);
    EXPECT_EQ(at<double>(bytes, 8 + 184), 12.5);
    EXPECT_EQ(at<double>(bytes, 8 + 192), 12.75);
    EXPECT_EQ(bytes[8 + 232], 1);
    EXPECT_EQ(at<int32_t>(bytes, 8 + 236), 18);
    // Compared by its bits, since a NaN does not equal itself as a float. 0xFFC00000 is a quiet
    // NaN with the sign bit set, so the sign is pinned too.
    EXPECT_EQ(at<uint32_t>(bytes, 8 + 44 + 8), 0xFFC00000u);
    // These bytes of the info have to be written as zeros; if the writer skipped them, the 0xcd
    // fill from written would show here.
    for (size_t i = 296; i < 312; ++i) EXPECT_EQ(bytes[i], 0) << i;
    EXPECT_EQ(at<float>(bytes, 8 + 304), 0.1f);
    EXPECT_EQ(at<float>(bytes, 8 + 332), 300.f);
    EXPECT_EQ(at<int32_t>(bytes, 8 + 364), 4);

    // The stride field is tag 2, length 4 and value 4. The pixel field is tag 0, length 8 and two
    // rows of four; the value 3 appears twice because it ends row 0 and starts row 1.
    const std::vector<uint8_t> tail = {
        2, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0,  // stride field
        0, 0, 0, 0, 8, 0, 0, 0,              // pixel field header
        0, 1, 2, 3, 3, 4, 5, 6,              // x + 3y
    };
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 384, bytes.end()), tail);
}

TEST(ColorFrameSharedMemory, GoldenBytesWithTheRectificationMesh) {
    auto frame = makeFrame(4, 2);
    testing::attachMesh(*frame, testing::makeMesh(1, 1));
    // The mesh travels only when asked for.
    EXPECT_EQ(written(*frame, VL::OwnImage).size(), 412u);
    const std::vector<uint8_t> bytes = written(*frame, VL::OwnImageAndMesh);
    // 4 vertices and 6 indices: 16 * 4 + 2 * 6 + 212 bytes of mesh record.
    ASSERT_EQ(bytes.size(), 412u + 8u + 288u);
    // The expected value borrows its mesh part from the result itself, so this comparison can only
    // fail within the first 412 bytes: asking for the mesh must leave the frame's own part
    // unchanged.
    EXPECT_EQ(bytes, [&] {
        std::vector<uint8_t> head = written(*frame, VL::OwnImage);
        head.resize(bytes.size());
        std::copy(bytes.begin() + 412, bytes.end(), head.begin() + 412);
        return head;
    }());
    EXPECT_EQ(at<uint32_t>(bytes, 412), 3u);
    EXPECT_EQ(at<uint32_t>(bytes, 416), 288u);
    // The nested fields number their tags from 0 again and follow one another without gaps, each
    // at the previous start + 8 + length. The second is at 420 + 8 + 32 = 460, and the last ends
    // at 672 + 8 + 28 = 708, the end of the record.
    const struct {
        size_t at;
        uint32_t tag, length;
    } fields[] = {{420, 0, 32}, {460, 1, 32}, {500, 2, 12}, {520, 3, 40},
                  {568, 4, 44}, {620, 5, 44}, {672, 6, 28}};
    for (const auto& f : fields) {
        EXPECT_EQ(at<uint32_t>(bytes, f.at), f.tag) << f.at;
        EXPECT_EQ(at<uint32_t>(bytes, f.at + 4), f.length) << f.at;
    }
    const float vertices[8] = {-1, -1, 1, -1, -1, 1, 1, 1};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(at<float>(bytes, 428 + 4 * i), vertices[i]);
    const uint16_t indices[6] = {0, 3, 2, 0, 1, 3};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(at<uint16_t>(bytes, 508 + 2 * i), indices[i]);
    EXPECT_EQ(at<float>(bytes, 528), 200.f);
    EXPECT_EQ(at<int32_t>(bytes, 628), 320);
    EXPECT_EQ(at<float>(bytes, 680), 0.5f);

    ColorFrameData read;
    EXPECT_EQ(readColorFrameFromSharedMemory(read, bytes.data(), bytes.size(), VL::Copy), bytes.size());
    ASSERT_TRUE(read.rectification()->mesh);
    EXPECT_EQ(read.rectification()->mesh->triangles.size(), 6u);
    EXPECT_EQ(read.rectifiedIntrinsics().fx, 150.f);
    EXPECT_EQ(written(read, VL::OwnImageAndMesh), bytes);

    // A mesh without triangles leaves the reader with its own empty rectification.
    auto empty = makeFrame(4, 2);
    testing::attachMesh(*empty, std::make_shared<RectificationMesh>());
    // Without vertices and indices the fixed part remains: seven headers of 8 bytes and 40 + 44 +
    // 44 + 28 bytes of values, 212 in all.
    const std::vector<uint8_t> emptyBytes = written(*empty, VL::OwnImageAndMesh);
    EXPECT_EQ(emptyBytes.size(), 412u + 8u + 212u);
    ColorFrameData readEmpty;
    EXPECT_EQ(readColorFrameFromSharedMemory(readEmpty, emptyBytes.data(), emptyBytes.size(), VL::Copy),
              emptyBytes.size());
    ASSERT_TRUE(readEmpty.rectification());
    EXPECT_FALSE(readEmpty.rectification()->mesh);
}

// 640 x 480 luma bytes are 307200, and the 404 bytes in front of them make 307604. The frame has
// neither mesh nor alternatives, so asking for them, or for the unknown value -4, falls back to
// its own image and adds nothing.
TEST(ColorFrameSharedMemory, SizePassMatchesTheBytesWritten) {
    auto frame = makeFrame(640, 480);
    EXPECT_EQ(writeColorFrameToSharedMemory(*frame, nullptr, 0, VL::OwnImage), 307604u);
    EXPECT_EQ(writeColorFrameToSharedMemory(*frame, nullptr, 0, VL::OwnImageAndMesh), 307604u);
    for (VL::RequestedImage r : {VL::OwnImage, VL::OwnImageAndMesh, VL::FirstAlternative,
                                 VL::SecondAlternative, static_cast<VL::RequestedImage>(-4)}) {
        EXPECT_EQ(written(*frame, r).size(), 307604u);
    }
}

// Room that is one byte short of 412 must be refused before the first byte is written. A real
// pointer with room 0 is a failed write that returns 0, unlike the null destination, which asks
// for the size.
TEST(ColorFrameSharedMemory, TooLittleRoomWritesNothing) {
    auto frame = makeFrame(4, 2);
    std::vector<uint8_t> bytes(412, 0xcd);
    EXPECT_EQ(writeColorFrameToSharedMemory(*frame, bytes.data(), 411, VL::OwnImage), 0u);
    EXPECT_EQ(writeColorFrameToSharedMemory(*frame, bytes.data(), 0, VL::OwnImage), 0u);
    for (uint8_t b : bytes) ASSERT_EQ(b, 0xcd);
}

// A request for the first alternative takes it if present, else the second, else the frame's own
// image. The sensorModeCode values 41, 42 and 18 tell which of them was written.
TEST(ColorFrameSharedMemory, AlternativeImagesAreChosenByTheRequest) {
    auto frame = makeFrame(4, 2);
    auto alternative = [](int w, int h, int64_t stride, int32_t code) {
        auto image = std::make_shared<GrayCameraImage>();
        image->allocate(w, h);
        image->stride = stride;
        image->pixels.resize(stride * h);
        image->info.sensorModeCode = code;
        return image;
    };
    frame->rectification()->secondAlternativeImage = alternative(2, 2, 3, 42);
    // Only the second alternative exists so far, so the request for the first falls back to it.
    // Its two rows of stride 3 take 6 bytes, and the padded stride is sent as it is, at 384 + 8 =
    // 392.
    std::vector<uint8_t> bytes = written(*frame, VL::FirstAlternative);
    EXPECT_EQ(bytes.size(), 404u + 6u);
    EXPECT_EQ(at<int32_t>(bytes, 8 + 236), 42);
    EXPECT_EQ(at<int32_t>(bytes, 392), 3);
    EXPECT_EQ(written(*frame, VL::SecondAlternative).size(), 410u);
    EXPECT_EQ(written(*frame, static_cast<VL::RequestedImage>(9)).size(), 410u);
    EXPECT_EQ(written(*frame, VL::OwnImage).size(), 412u);

    int prepared = 0;
    auto first = alternative(1, 1, 1, 41);
    // The action runs in each pass over the image, and one call of written makes two, so an action
    // has to bear being run repeatedly.
    first->prepareAction = [&prepared] { ++prepared; };
    frame->rectification()->firstAlternativeImage = first;
    bytes = written(*frame, VL::FirstAlternative);
    EXPECT_EQ(at<int32_t>(bytes, 8 + 236), 41);
    EXPECT_EQ(prepared, 2);  // size pass and write
    EXPECT_EQ(at<int32_t>(written(*frame, VL::SecondAlternative), 8 + 236), 42);

    frame->setRectification(std::make_shared<ColorFrameRectification>());
    EXPECT_EQ(at<int32_t>(written(*frame, VL::FirstAlternative), 8 + 236), 18);
}

// A relay passes on what it read, so the copy has to keep the stride and each byte of the info,
// the NaN bits included; otherwise the last comparison fails.
TEST(ColorFrameSharedMemory, RelayOfACopiedFrameIsByteIdentical) {
    auto frame = makeFrame(6, 4);
    const std::vector<uint8_t> sent = written(*frame);
    ColorFrameData relay;
    EXPECT_EQ(readColorFrameFromSharedMemory(relay, sent.data(), sent.size(), VL::Copy), sent.size());
    // The luma plane carries the metadata that was sent.
    EXPECT_EQ(relay.image->luma.info.sensorModeCode, 18);
    EXPECT_EQ(relay.image->luma.info.presentationTimestamp, 12.5);
    EXPECT_EQ(written(relay), sent);
}

// Frames large enough to be copied in stripes over the pool, read into a record that held other
// planes and again from sources at other offsets within a page: the sent rows and a uniform chroma
// fill (0x80 for camera model 2, zeros otherwise) every time, and a luma plane the library keeps
// within a quarter page of half a page from the source modulo 4096, so that the copy never stalls
// on 4 KiB aliasing. A plane over the caller's memory stays where it is.
TEST(ColorFrameSharedMemory, CopyReadsOfLargeFramesFromEveryPlacement) {
    // Unsigned subtraction wraps modulo a power of two that 4096 divides, so the result also holds
    // when the destination lies below the source: 0x1000 against 0x1400 gives 4096 - 1024 = 3072.
    const auto pageOffset = [](const void* destination, const void* source) {
        return (reinterpret_cast<uintptr_t>(destination) - reinterpret_cast<uintptr_t>(source)) % 4096;
    };
    ColorFrameData read;
    read.image->resize(32, 8);
    for (const int32_t model : {1, 2}) {
        // Both sizes, 640 x 400 and 1280 x 800, have even sides, so the chroma with its two bytes
        // per sample is exactly half the luma: 128000 and 512000 bytes.
        for (const int w : {640, 1280}) {
            auto frame = makeFrame(w, w * 5 / 8, static_cast<uint8_t>(model));
            CameraImageInfo info = frame->info;
            info.cameraModelCode = model;
            frame->setCameraImageInfo(info);
            const std::vector<uint8_t> sent = written(*frame);
            std::vector<uint8_t> memory(sent.size() + 8192);
            for (const size_t shift : {size_t{0}, size_t{12}, size_t{2048}, size_t{4000}}) {
                SCOPED_TRACE(::testing::Message()
                             << "model " << model << ", " << w << " wide, shift " << shift);
                uint8_t* record = memory.data() + shift;
                std::memcpy(record, sent.data(), sent.size());
                ASSERT_EQ(readColorFrameFromSharedMemory(read, record, sent.size(), VL::Copy), sent.size());
                ASSERT_EQ(read.ySize(), frame->ySize());
                EXPECT_EQ(std::memcmp(read.yData(), frame->yData(), read.ySize()), 0);
                ASSERT_EQ(read.cbcrSize(), read.ySize() / 2);
                const uint8_t fill = model == 2 ? 0x80 : 0x00;
                uint64_t wrong = 0;
                for (uint64_t i = 0; i < read.cbcrSize(); ++i) wrong += read.cbcrData()[i] != fill;
                EXPECT_EQ(wrong, 0u);
                const uintptr_t placement = pageOffset(read.yData(), record + kColorFrameHeaderBytes);
                EXPECT_GE(placement, 1024u);
                EXPECT_LE(placement, 3072u);
                EXPECT_EQ(written(read), sent);
            }
        }
    }

    // Planes over memory of the caller's, lent outright or handed back through a callback of its
    // own, sit at the source's own placement modulo a page, where a plane of the library's would
    // be moved: they are written where they are, on the calling thread and over the pool.
    for (const int w : {640, 1280}) {
        for (const bool handedBack : {false, true}) {
            SCOPED_TRACE(::testing::Message() << w << " wide" << (handedBack ? ", handed back" : ", lent"));
            auto frame = makeFrame(w, w * 5 / 8);
            const std::vector<uint8_t> sent = written(*frame);
            const uint8_t* source = sent.data() + kColorFrameHeaderBytes;
            // One page more than the plane needs, since lent may start up to 4095 bytes in. Adding
            // the page offset of source from memory.data() gives lent the same position within a
            // page as the source.
            std::vector<uint8_t> memory(frame->ySize() + 4096, 0xee);
            uint8_t* lent = memory.data() + pageOffset(source, memory.data());
            int released = 0;
            {
                // The inner scope ends the record's life before the last check: the callback must
                // not run during the read, and must have run once when the record is gone.
                ColorFrameData intoLent;
                intoLent.image->luma.allocate(w, w * 5 / 8);
                intoLent.image->luma.pixels.attachExternal(
                    lent, frame->ySize(), false,
                    handedBack ? [&released] { ++released; } : std::function<void()>());
                ASSERT_EQ(pageOffset(intoLent.yData(), source), 0u);
                ASSERT_EQ(readColorFrameFromSharedMemory(intoLent, sent.data(), sent.size(), VL::Copy),
                          sent.size());
                EXPECT_EQ(intoLent.yData(), lent);
                EXPECT_EQ(released, 0);
                EXPECT_EQ(std::memcmp(lent, frame->yData(), frame->ySize()), 0);
            }
            EXPECT_EQ(released, handedBack ? 1 : 0);
        }
    }
}

// Reads into one record whose chroma plane the frame's user wrote into, or that holds the other
// camera model's fill: the plane is the read's fill again wherever it was not, on the calling
// thread and over the pool.
TEST(ColorFrameSharedMemory, CopyReadsRefillChromaThePlaneNoLongerHolds) {
    for (const int w : {640, 1280}) {
        ColorFrameData read;
        std::vector<std::vector<uint8_t>> sent;
        for (const int32_t model : {1, 2}) {
            auto frame = makeFrame(w, w * 5 / 8, static_cast<uint8_t>(model));
            CameraImageInfo info = frame->info;
            info.cameraModelCode = model;
            frame->setCameraImageInfo(info);
            sent.push_back(written(*frame));
        }
        const auto expectFill = [&](uint8_t fill) {
            uint64_t wrong = 0;
            for (uint64_t i = 0; i < read.cbcrSize(); ++i) wrong += read.cbcrData()[i] != fill;
            EXPECT_EQ(wrong, 0u);
        };
        // The order covers a repeated model, where only the bytes written below spoil the fill,
        // and both changes of model, 1 to 2 and back, where the whole plane holds the wrong value.
        for (const int model : {1, 1, 2, 2, 1}) {
            SCOPED_TRACE(::testing::Message() << w << " wide, model " << model);
            const std::vector<uint8_t>& record = sent[static_cast<std::size_t>(model - 1)];
            ASSERT_EQ(readColorFrameFromSharedMemory(read, record.data(), record.size(), VL::Copy),
                      record.size());
            ASSERT_EQ(read.cbcrSize(), read.ySize() / 2);
            expectFill(model == 2 ? 0x80 : 0x00);
            uint8_t* chroma = read.image->chroma.pixels.data;
            const uint64_t n = read.cbcrSize();
            for (const uint64_t at : {uint64_t{0}, n / 3, n / 2 + 1, n - 1}) chroma[at] = 0x11;
        }
    }
}

TEST(ColorFrameSharedMemory, CopyReadsRowsWithTheSentStride) {
    // A 3 x 2 frame sent with rows of 5 bytes.
    auto frame = makeFrame(3, 2);
    auto& luma = frame->image->luma;
    GrayCameraImage padded;
    padded.allocate(5, 2);
    // Narrowing the width after allocating 5 columns leaves a stride of 5 with two padding bytes
    // per row. They hold 0xee, so a padding byte copied by mistake stands out.
    padded.width = 3;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 5; ++x) padded.row(y)[x] = static_cast<uint8_t>(x < 3 ? 10 * y + x : 0xee);
    padded.info = luma.info;
    frame->setYImage(padded);
    const std::vector<uint8_t> sent = written(*frame);
    ASSERT_EQ(sent.size(), 414u);

    ColorFrameData read;
    EXPECT_EQ(readColorFrameFromSharedMemory(read, sent.data(), sent.size(), VL::Copy), 414u);
    EXPECT_EQ(read.image->luma.stride, 3);
    EXPECT_EQ(bytesOf(read.image->luma.pixels.data, 6), (std::vector<uint8_t>{0, 1, 2, 10, 11, 12}));
    // The layout carries no chroma: zeros, unless the camera model gives it a neutral grey.
    EXPECT_EQ(read.image->chroma.width, 1);
    EXPECT_EQ(read.image->chroma.height, 1);
    EXPECT_EQ(read.image->chroma.pixels.data[0], 0);
    EXPECT_EQ(read.image->chroma.pixels.data[1], 0);
}

TEST(ColorFrameSharedMemory, CameraModelTwoGetsNeutralChroma) {
    auto frame = makeFrame(8, 6);
    CameraImageInfo info = frame->info;
    info.cameraModelCode = 2;
    frame->setCameraImageInfo(info);
    const std::vector<uint8_t> sent = written(*frame);
    // 404 bytes end right before the first pixel, so the fill has to follow from the info alone. 8
    // x 6 halves to 4 x 3 samples of two bytes, 24 in all.
    for (uint64_t avail : {uint64_t(sent.size()), uint64_t(404)}) {
        ColorFrameData read;
        readColorFrameFromSharedMemory(read, sent.data(), avail, VL::Copy);
        EXPECT_EQ(read.image->chroma.width, 4);
        EXPECT_EQ(read.image->chroma.height, 3);
        EXPECT_EQ(read.cbcrSize(), 24u);
        for (uint64_t i = 0; i < read.cbcrSize(); ++i) EXPECT_EQ(read.image->chroma.pixels.data[i], 0x80);
    }
}

// Headers and values count only when whole, and the result is the end of the last complete piece.
// With 395 bytes the stride's header at 384 to 391 is consumed but its 4-byte value is not, which
// gives 392.
TEST(ColorFrameSharedMemory, TruncatedBytesConsumeWhatWasRead) {
    auto frame = makeFrame(4, 2);
    const std::vector<uint8_t> sent = written(*frame);
    const struct {
        uint64_t available;
        uint64_t consumed;
        bool infoRead;
    } cases[] = {
        {0, 0, false},    {7, 0, false},    {8, 8, false},    {383, 8, false},  {384, 384, true},
        {391, 384, true}, {392, 392, true}, {395, 392, true}, {396, 396, true}, {403, 396, true},
        {404, 404, true}, {411, 404, true}, {412, 412, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.available);
        ColorFrameData read;
        EXPECT_EQ(readColorFrameFromSharedMemory(read, sent.data(), c.available, VL::Copy), c.consumed);
        EXPECT_EQ(read.info.isValid(), c.infoRead);
        EXPECT_EQ(read.image->luma.info.sensorModeCode, c.infoRead ? 18 : -1);
        if (c.infoRead) {
            // Once the info is read the plane has its 8 bytes, zero until the pixel value is
            // complete: at 411 the seven pixels present are not copied. Byte 1 tells the cases
            // apart, while byte 0 is 0 either way.
            ASSERT_EQ(read.ySize(), 8u);
            const uint8_t first = read.image->luma.pixels.data[1];
            EXPECT_EQ(first, c.available == 412 ? 1 : 0);
        }
    }
    ColorFrameData none;
    EXPECT_EQ(readColorFrameFromSharedMemory(none, nullptr, 100, VL::Copy), 0u);
}

// Width and height lie at offsets 8 and 12 and come from the peer, so a plane must not be sized
// from them alone: 100000 x 100000 would ask for 10 billion bytes on the word of a 412-byte
// record.
TEST(ColorFrameSharedMemory, PeerSizesThatCannotFitAreRefused) {
    // Intrinsics claiming a huge frame, and a short first value.
    auto frame = makeFrame(4, 2);
    std::vector<uint8_t> sent = written(*frame);
    const int32_t huge = 100000;
    std::memcpy(sent.data() + 8, &huge, 4);
    std::memcpy(sent.data() + 12, &huge, 4);
    ColorFrameData read;
    // Refusing the plane does not stop the parsing: the whole record is consumed and the info
    // keeps the sent width, while the luma stays empty.
    EXPECT_EQ(readColorFrameFromSharedMemory(read, sent.data(), sent.size(), VL::Copy), 412u);
    EXPECT_EQ(read.image->luma.width, 0);
    EXPECT_EQ(read.image->luma.pixels.size, 0u);
    EXPECT_EQ(read.info.intrinsics.width, huge);

    const int32_t negative = -4;
    std::memcpy(sent.data() + 8, &negative, 4);
    ColorFrameData readNegative;
    readColorFrameFromSharedMemory(readNegative, sent.data(), sent.size(), VL::Copy);
    EXPECT_EQ(readNegative.image->luma.pixels.size, 0u);

    // No columns but some rows.
    const int32_t zero = 0;
    std::memcpy(sent.data() + 8, &zero, 4);
    const int32_t five = 5;
    std::memcpy(sent.data() + 12, &five, 4);
    for (VL::Ownership ownership : {VL::Copy, VL::Reference}) {
        ColorFrameData readEmpty;
        EXPECT_EQ(readColorFrameFromSharedMemory(readEmpty, sent.data(), sent.size(), ownership), 412u);
        EXPECT_EQ(readEmpty.ySize(), 0u);
    }

    std::vector<uint8_t> shortInfo = written(*frame);
    // A length of 100 instead of 376 ends the reading after the first header, hence 8 bytes
    // consumed and no valid info.
    const uint32_t shortLength = 100;
    std::memcpy(shortInfo.data() + 4, &shortLength, 4);
    ColorFrameData readShort;
    EXPECT_EQ(readColorFrameFromSharedMemory(readShort, shortInfo.data(), shortInfo.size(), VL::Copy), 8u);
    EXPECT_FALSE(readShort.info.isValid());

    // A pixel value longer than the plane fills the plane only.
    auto wide = makeFrame(4, 2);
    std::vector<uint8_t> longer = written(*wide);
    // The info now says 2 columns, while the stride of 4 and the eight pixel bytes stay as sent.
    // The plane takes 2 x 2 = 4 bytes, yet the whole value counts as consumed.
    const int32_t narrow = 2;
    std::memcpy(longer.data() + 8, &narrow, 4);
    ColorFrameData readLonger;
    EXPECT_EQ(readColorFrameFromSharedMemory(readLonger, longer.data(), longer.size(), VL::Copy), 412u);
    EXPECT_EQ(readLonger.ySize(), 4u);
    // Rows of the sent stride (4) into rows of 2.
    EXPECT_EQ(bytesOf(readLonger.image->luma.pixels.data, 4), (std::vector<uint8_t>{0, 1, 3, 4}));
}

// A Reference read points into the caller's bytes, so they must outlive the frame's use of them,
// and later writes to them show through. No chroma plane is made, since the record holds none to
// point at.
TEST(ColorFrameSharedMemory, ReferenceReadsUseTheCallersBytesInPlace) {
    auto frame = makeFrame(4, 2);
    std::vector<uint8_t> sent = written(*frame);
    ColorFrameData read;
    EXPECT_EQ(readColorFrameFromSharedMemory(read, sent.data(), sent.size(), VL::Reference), 412u);
    EXPECT_EQ(read.yData(), sent.data() + 404);
    EXPECT_EQ(read.ySize(), 8u);
    EXPECT_FALSE(read.image->luma.pixels.owned);
    EXPECT_EQ(read.image->luma.info.sensorModeCode, 18);
    EXPECT_EQ(read.cbcrSize(), 0u);
    sent[404 + 5] = 99;
    EXPECT_EQ(read.yData()[5], 99);

    // A stride whose rows would run past the value is not referenced.
    const int32_t longStride = 8;
    // Two rows of 4 pixels at stride 8 reach to byte 8 + 4 = 12, but the pixel value has only 8.
    std::memcpy(sent.data() + 392, &longStride, 4);
    ColorFrameData tooLong;
    readColorFrameFromSharedMemory(tooLong, sent.data(), sent.size(), VL::Reference);
    EXPECT_EQ(tooLong.yData(), nullptr);
    EXPECT_EQ(tooLong.ySize(), 0u);
}

}  // namespace
}  // namespace kv
