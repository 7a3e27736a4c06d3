/*
 * Pins down the byte layout in which strings, meshes, predictions, color, stereo and depth frames
 * and raw records are written to and read from a buffer. A write with a null cursor only measures;
 * a second one into a buffer of sufficient size fills it and moves the cursor. The results are
 * compared with bytes built by hand or with the frame's own serialization, then read back. Copies
 * that are cut short or carry altered totals, counts or lengths must make the reader return 0,
 * where a successful read returns the number of bytes it consumed.
 */
#include "QV/XRContainers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "../sensor/frames/color_frame_test_frames.h"
#include "sensor/frames/color_frame_that.h"
#include "sensor/frames/multi_camera_color_frame_data.h"
#include "sensor/frames/sensor_depth_frame_metadata.h"
#include "sensor/frames/multi_camera_color_frame_that.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Writes in two passes, measuring first and filling second, and checks that both passes agree on
// the size and that the cursor ends exactly behind the last byte. An item that refuses to be
// written measures 0 and yields an empty vector.
template <class Item, class... Extra>
Bytes written(const Item& item, Extra... extra) {
    unsigned char* none = nullptr;
    const size_t size = QV::writeToBufferAndAdvance(item, none, extra...);
    Bytes bytes(size);
    unsigned char* cursor = bytes.data();
    EXPECT_EQ(QV::writeToBufferAndAdvance(item, cursor, extra...), size);
    EXPECT_EQ(cursor, bytes.data() + size);
    return bytes;
}

// Appends the four bytes in the machine's own order, which is also how the containers lay out
// their numbers.
void put32(Bytes& b, uint32_t v) {
    b.insert(b.end(), reinterpret_cast<unsigned char*>(&v), reinterpret_cast<unsigned char*>(&v) + 4);
}
void putFloats(Bytes& b, std::initializer_list<float> values) {
    for (float f : values) {
        // The float's bits are copied unchanged; passing the float itself to put32 would convert
        // 1.0 to the integer 1.
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        put32(b, bits);
    }
}

VL::ColorFrame colorFrame(int w, int h) {
    return VL::ColorFrame(new VL::ColorFrame::That{kv::testing::makeFrame(w, h)});
}

TEST(XRContainers, StringsGoldenBytesAndBounds) {
    // The leading 8-byte number counts itself as well as the text, so an empty string gives 8 and
    // "ab" gives 8 + 2 = 10.
    EXPECT_EQ(written(std::string()), Bytes({8, 0, 0, 0, 0, 0, 0, 0}));
    const Bytes ab = written(std::string("ab"));
    EXPECT_EQ(ab, Bytes({10, 0, 0, 0, 0, 0, 0, 0, 'a', 'b'}));

    std::string text = "unchanged";
    const unsigned char* cursor = ab.data();
    EXPECT_EQ(QV::readFromBufferAndAdvance(cursor, ab.size(), text), 10u);
    EXPECT_EQ(text, "ab");
    EXPECT_EQ(cursor, ab.data() + 10);
    // A total beyond the request's arguments is refused instead of read past them.
    cursor = ab.data();
    EXPECT_EQ(QV::readFromBufferAndAdvance(cursor, ab.size() - 1, text), 0u);

    // A string of 5000 characters comes back as its first 4096. The returned size and the cursor
    // count just what was taken, 8 + 4096 = 4104.
    const Bytes longest = written(std::string(5000, 'x'));
    cursor = longest.data();
    EXPECT_EQ(QV::readFromBufferAndAdvance(cursor, longest.size(), text), 4096u + 8);
    EXPECT_EQ(text.size(), 4096u);
    EXPECT_EQ(cursor, longest.data() + 8 + 4096);
}

TEST(XRContainers, MeshGoldenBytesInHeadOrder) {
    VL::Vector3<float> vertices[1] = {{1.f, 2.f, 3.f}};
    VL::Vector3<float> ends[2] = {{4.f, 5.f, 6.f}, {7.f, 8.f, 9.f}};
    uint32_t indices[3] = {0, 0, 0};
    QV::MeshSharedMemoryContainer mesh;
    mesh.numVertices = 1;
    mesh.vertices = vertices;
    mesh.numIndices = 3;
    mesh.indices = indices;
    mesh.numLines = 1;
    mesh.lineEndPoints = ends;
    mesh.numNormals = -4;  // contributes nothing
    Bytes golden;
    // The four counts in the head stand in the order vertices, normals, indices, lines. The
    // negative normal count is written as it is, although no normals follow, and the reader turns
    // it into 0.
    put32(golden, 1);
    put32(golden, static_cast<uint32_t>(-4));
    put32(golden, 3);
    put32(golden, 1);
    putFloats(golden, {1, 2, 3});
    for (int i = 0; i < 3; ++i) put32(golden, 0);
    putFloats(golden, {4, 5, 6, 7, 8, 9});
    const Bytes bytes = written(mesh);
    EXPECT_EQ(bytes, golden);
    // 16 bytes of head, 12 for one vertex, 12 for three indices and 24 for one line, which has two
    // end points of 12 bytes: 64 in all.
    EXPECT_EQ(bytes.size(), 16u + 12 + 12 + 24);

    QV::MeshSharedMemoryContainer read;
    const unsigned char* cursor = bytes.data();
    ASSERT_EQ(QV::readFromBufferAndAdvance(cursor, bytes.size(), read), bytes.size());
    EXPECT_TRUE(read.ownsArrays);
    EXPECT_EQ(read.numNormals, 0);
    EXPECT_EQ(read.normals, nullptr);
    EXPECT_EQ(read.lineEndPoints[1].z, 9.f);
    EXPECT_EQ(read.vertices[0].y, 2.f);
    {
        // A copy points at the arrays without owning them: one free only.
        QV::MeshSharedMemoryContainer copy(read);
        EXPECT_FALSE(copy.ownsArrays);
        EXPECT_EQ(copy.vertices, read.vertices);
    }
    // The copy is gone by now, yet the arrays are still there for read to release, because the
    // copy did not own them. Clearing also resets counts and pointers, so the object can be read
    // into again below.
    read.clear();
    EXPECT_EQ(read.numVertices + read.numNormals + read.numIndices + read.numLines, 0);
    EXPECT_TRUE(!read.vertices && !read.normals && !read.indices && !read.lineEndPoints);

    QV::MeshSharedMemoryContainer empty;
    const Bytes sixteen = written(empty);
    cursor = sixteen.data();
    // A mesh with nothing in it is still a valid container: the 16-byte head alone is accepted and
    // no array comes of it.
    EXPECT_EQ(QV::readFromBufferAndAdvance(cursor, sixteen.size(), read), 16u);
    EXPECT_EQ(read.vertices, nullptr);
}

TEST(XRContainers, MeshHeadsThatDoNotFitAreRefused) {
    struct Case {
        int32_t counts[4];
        size_t available;
    } cases[] = {
        {{1, 0, 0, 0}, 16 + 11},
        // Counts whose byte sums overflow 32 bits must not slip through the check.
        {{0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF}, 4096},
        {{0, 0, 0, 0x0AAAAAAB}, 4096},
    };
    // The first case needs 16 + 12 = 28 bytes and gets 27. In the second, n of each kind take 52n
    // bytes, and with n = 0x7FFFFFFF the total with its head becomes -36 in signed 32-bit
    // arithmetic. In the third, 0x0AAAAAAB lines of 24 bytes make 2^32 + 8, which 32 bits would
    // cut down to 8. Both would seem to fit in 4096.
    for (const Case& c : cases) {
        Bytes bytes(c.available, 0);
        std::memcpy(bytes.data(), c.counts, 16);
        QV::MeshSharedMemoryContainer read;
        const unsigned char* cursor = bytes.data();
        EXPECT_EQ(QV::readFromBufferAndAdvance(cursor, bytes.size(), read), 0u);
        // A refused head must not leave its counts behind, since a user of the mesh would take
        // them as the lengths of arrays that are not there.
        EXPECT_EQ(read.numVertices + read.numNormals + read.numIndices + read.numLines, 0);
        EXPECT_EQ(read.vertices, nullptr);
    }
}

TEST(XRContainers, PredictionsGoldenBytesAndCountBound) {
    QV::PredictionContainer container;
    container.predictions.resize(2);
    container.predictions[1].flag = 7;
    container.predictions[1].value = 2.5;
    container.predictions[1].matrix = VL::Matrix4::identity();
    const Bytes bytes = written(container);
    // Two 8-byte numbers, the total and the count, then 73 bytes for each prediction: 16 + 2 * 73
    // = 162.
    ASSERT_EQ(bytes.size(), 162u);
    EXPECT_EQ(QV::PredictionContainer::maxSizeOfContainerInBytes(container.predictions), 336u);
    uint64_t head[2];
    std::memcpy(head, bytes.data(), 16);
    EXPECT_EQ(head[0], 162u);
    EXPECT_EQ(head[1], 2u);
    // The second record starts at 16 + 73 = 89. Its flag takes 1 byte, the matrix the next 64, and
    // the value the last 8, from offset 65 of the record.
    EXPECT_EQ(bytes[16 + 73], 7);
    double value;
    // Copied out rather than read through a double pointer, because the value lies at offset 154,
    // which is not a multiple of 8.
    std::memcpy(&value, bytes.data() + 16 + 73 + 65, 8);
    EXPECT_EQ(value, 2.5);

    QV::PredictionContainer read;
    // Starting with five elements and a set extra value shows that the reader cuts the list to the
    // count it read and overwrites the remaining elements in place.
    read.predictions.resize(5);
    read.predictions[1].extra[0] = 1.f;
    const unsigned char* cursor = bytes.data();
    ASSERT_EQ(QV::readFromBufferAndAdvance(cursor, bytes.size(), read), 162u);
    ASSERT_EQ(read.predictions.size(), 2u);
    EXPECT_EQ(read.predictions[1].flag, 7);
    EXPECT_TRUE(read.predictions[1].matrix.isApprox(VL::Matrix4::identity()));
    EXPECT_EQ(read.predictions[1].extra[0], 1.f);  // not carried: kept

    // A count the bytes cannot hold, up to one that would wrap 73 n, resizes nothing.
    for (uint64_t count : {uint64_t{3}, uint64_t{0x0381C0E070381C0Full}, ~uint64_t{0}}) {
        Bytes forged = bytes;
        // Just the count at offset 8 is replaced; the total still says 162, so the refusal has to
        // come from the count.
        std::memcpy(forged.data() + 8, &count, 8);
        QV::PredictionContainer untouched;
        cursor = forged.data();
        EXPECT_EQ(QV::readFromBufferAndAdvance(cursor, forged.size(), untouched), 0u);
        EXPECT_TRUE(untouched.predictions.empty());
    }
}

TEST(XRContainers, ColorFrameContainerCarriesTheFramesOwnLayout) {
    QV::ColorFrameContainer container;
    container.frame = colorFrame(8, 4);
    container.matrix = VL::Matrix4::identity();
    const Bytes bytes = written(container, VL::OwnImage);
    // With a null buffer the frame only reports how many bytes it needs. The container puts 72 in
    // front of them: 8 for the total and 64 for the matrix.
    const uint64_t payload = container.frame.serializeToSharedMemory(nullptr, 0, VL::OwnImage);
    ASSERT_EQ(bytes.size(), payload + 72);
    uint64_t total;
    std::memcpy(&total, bytes.data(), 8);
    EXPECT_EQ(total, payload + 72);
    EXPECT_EQ(std::memcmp(bytes.data() + 8, VL::Matrix4::identity().data(), 64), 0);
    Bytes framePayload(payload);
    container.frame.serializeToSharedMemory(framePayload.data(), payload, VL::OwnImage);
    // The frame serialized alone and the frame inside the container must agree byte for byte from
    // offset 72 on.
    EXPECT_TRUE(std::equal(framePayload.begin(), framePayload.end(), bytes.begin() + 72));
    EXPECT_LE(bytes.size(), QV::ColorFrameContainer::maxSizeOfContainerInBytes(container.frame));

    for (VL::Ownership ownership : {VL::Copy, VL::Reference}) {
        QV::ColorFrameContainer read;
        const unsigned char* cursor = bytes.data();
        ASSERT_EQ(QV::readFromBufferAndAdvance(cursor, bytes.size(), read, ownership), bytes.size());
        EXPECT_TRUE(read.frame.isValid());
        EXPECT_EQ(read.frame.width(), 8);
        EXPECT_EQ(std::memcmp(read.frame.yData(), container.frame.yData(), container.frame.ySize()), 0);
        // The pixels are the last ySize() bytes of the container. Read by reference, the frame
        // points right there and so depends on bytes staying alive; read by copy, it must point
        // elsewhere.
        EXPECT_EQ(read.frame.yData() == bytes.data() + (bytes.size() - container.frame.ySize()),
                  ownership == VL::Reference);
    }

    QV::ColorFrameContainer read;
    const unsigned char* cursor = bytes.data();
    EXPECT_EQ(QV::readFromBufferAndAdvance(cursor, bytes.size() - 1, read, VL::Copy), 0u);
    // A peer's total below the head is refused rather than wrapped into a huge payload size.
    Bytes forged = bytes;
    // Taking the 72 bytes of total and matrix off a total of 10 would wrap around in unsigned
    // arithmetic.
    const uint64_t small = 10;
    std::memcpy(forged.data(), &small, 8);
    cursor = forged.data();
    EXPECT_EQ(QV::readFromBufferAndAdvance(cursor, forged.size(), read, VL::Copy), 0u);

    QV::ColorFrameContainer invalid;
    // A container without a valid frame writes nothing at all, not even its total.
    EXPECT_EQ(written(invalid, VL::OwnImage).size(), 0u);
}

TEST(XRContainers, RawRecordsNeedTheirWholeSize) {
    QV::XRTrackingStatus status;
    status.mapId = 42;
    const Bytes bytes = written(status);
    ASSERT_EQ(bytes.size(), 368u);
    QV::XRTrackingStatus read;
    const unsigned char* cursor = bytes.data();
    // The refusal leaves both sides alone: mapId keeps its initial -1, and the cursor has not
    // moved, so the next read starts from the same place and succeeds.
    EXPECT_EQ(QV::readFromBufferAndAdvance(cursor, 367, read), 0u);
    EXPECT_EQ(read.mapId, -1);
    EXPECT_EQ(QV::readFromBufferAndAdvance(cursor, 368, read), 368u);
    EXPECT_EQ(read.mapId, 42);
    QV::PerformanceMetrics metrics;
    EXPECT_EQ(written(metrics).size(), 72u);
    QV::QorvaneInternalState state(nullptr);
    // Filled with 9 so that a look at the last byte, number 1343, tells whether the whole record
    // was copied.
    Bytes record(1344, 9);
    cursor = record.data();
    EXPECT_EQ(QV::readInternalStateAndAdvance(cursor, 1343, state), 0u);
    EXPECT_EQ(QV::readInternalStateAndAdvance(cursor, 1344, state), 1344u);
    EXPECT_EQ(state.that()->bytes[1343], 9);
}

}  // namespace

namespace {

// Builds the pair by placing shared frame data with two cameras into the public frame's private
// record. The two images are made with different last arguments.
VL::MultiCameraColorFrame stereoPair(int w, int h) {
    VL::MultiCameraColorFrame frame;
    auto data = std::make_shared<kv::MultiCameraColorFrame>();
    data->addCamera(kv::testing::makeFrame(w, h, 1));
    data->addCamera(kv::testing::makeFrame(w, h, 2));
    frame.that()->frame = data;
    return frame;
}

TEST(XRContainers, StereoPairContainerHoldsTheFramesLayoutAndItsOverreach) {
    QV::MultiColorFrameContainer container;
    container.frame = stereoPair(8, 4);
    container.matrix = VL::Matrix4::identity();
    unsigned char* none = nullptr;
    const size_t total = QV::writeToBufferAndAdvance(container, none, 0, 2, VL::OwnImage);
    const uint64_t payload = container.frame.serializeToSharedMemory(nullptr, 0, 2, VL::OwnImage);
    // As with the single color frame, the total and the matrix account for 72 bytes in front of
    // the frame's own layout.
    ASSERT_EQ(total, payload + 72);
    EXPECT_EQ(
        QV::MultiColorFrameContainer::maxSizeOfSerializedContainerInBytes(container.frame, 2, VL::OwnImage),
        total);
    // The second record ends 16 bytes past the announced total.
    Bytes bytes(total + 16, 0xCC);
    // The buffer is 16 bytes larger than the size the writer announces, because the second record
    // is written beyond that size.
    unsigned char* cursor = bytes.data();
    ASSERT_EQ(QV::writeToBufferAndAdvance(container, cursor, 0, 2, VL::OwnImage), total);
    // Filled with the same 0xCC as the other buffer: bytes that neither writer touches then
    // compare equal, whereas a different filling would make the comparison fail in the gaps.
    Bytes framePayload(payload + 16, 0xCC);  // the gaps between records are not written
    ASSERT_EQ(
        container.frame.serializeToSharedMemory(framePayload.data(), framePayload.size(), 2, VL::OwnImage),
        payload);
    EXPECT_TRUE(std::equal(framePayload.begin(), framePayload.end(), bytes.begin() + 72));

    QV::MultiColorFrameContainer read;
    const unsigned char* in = bytes.data();
    // The reader is given all bytes including the 16 extra ones, but still returns the announced
    // total.
    ASSERT_EQ(QV::readFromBufferAndAdvance(in, bytes.size(), read, VL::Reference), total);
    ASSERT_EQ(read.frame.getNumberOfCameras(), 2);
    const VL::ColorFrame second = read.frame.getColorFrame(1);
    ASSERT_TRUE(second.isValid());
    EXPECT_GE(second.yData(), bytes.data());  // read in place: no pixel copied
    EXPECT_LT(second.yData(), bytes.data() + bytes.size());
    EXPECT_EQ(std::memcmp(second.yData(), container.frame.getColorFrame(1).yData(), second.ySize()), 0);

    // Without the 16 bytes past the total the second record does not fit.
    in = bytes.data();
    EXPECT_EQ(QV::readFromBufferAndAdvance(in, total, read, VL::Copy), 0u);
    // More than two cameras, a total below the head, or a record length past the bytes: refused.
    struct Forgery {
        size_t offset;
        uint64_t value;
    } forgeries[] = {{72, 3}, {0, 10}, {80, 1u << 20}, {80, ~uint64_t{0}}};
    // Offset 0 holds the total, offset 72 the number of cameras and offset 80 the length of the
    // first record. The last length is the largest 64-bit number, which would wrap if a position
    // were added to it before the comparison.
    for (const Forgery& f : forgeries) {
        Bytes forged = bytes;
        std::memcpy(forged.data() + f.offset, &f.value, 8);
        in = forged.data();
        EXPECT_EQ(QV::readFromBufferAndAdvance(in, forged.size(), read, VL::Copy), 0u) << f.offset;
    }
    // A total larger than the frame's own is read, as long as it lies within the bytes given.
    Bytes larger = bytes;
    larger.resize(bytes.size() + 100, 0xCC);
    const uint64_t largerTotal = total + 100;
    std::memcpy(larger.data(), &largerTotal, 8);
    in = larger.data();
    // The result is the size that the frame itself accounts for, not the larger total in the head.
    // The call after it offers one byte less than that head announces and is refused.
    EXPECT_EQ(QV::readFromBufferAndAdvance(in, larger.size(), read, VL::Copy), total);
    EXPECT_EQ(read.frame.getNumberOfCameras(), 2);
    in = larger.data();
    EXPECT_EQ(QV::readFromBufferAndAdvance(in, largerTotal - 1, read, VL::Copy), 0u);

    QV::MultiColorFrameContainer oneCamera;
    auto single = std::make_shared<kv::MultiCameraColorFrame>();
    single->addCamera(kv::testing::makeFrame(8, 4));
    oneCamera.frame.that()->frame = single;
    Bytes room(4096);
    cursor = room.data();
    // With one camera where two are asked for, the writer returns 0 and leaves the cursor where it
    // was, so a caller sees that nothing was added.
    EXPECT_EQ(QV::writeToBufferAndAdvance(oneCamera, cursor, 0, 2, VL::OwnImage), 0u);
    EXPECT_EQ(cursor, room.data());
}

}  // namespace

namespace {

// A depth container made by hand: total, then the metadata, byte-count and pixel fields.
Bytes handMadeDepthContainer(int w, int h) {
    // The metadata is set field by field and later copied whole, as raw bytes, into the container.
    kv::SensorDepthFrameMetadata metadata;
    metadata.depthIntrinsics = VL::Intrinsics(w, h, 10.f, 10.f, w / 2.f, h / 2.f, 0, 0, 0, 0, 0);
    metadata.sensorKind = 2;
    metadata.depthFormatCode = 1;
    std::vector<float> depth(static_cast<size_t>(w) * h);
    // Each pixel gets its own value, so the last of 4 * 3 pixels, index 11, has to read back as
    // 1011.
    for (size_t i = 0; i < depth.size(); ++i) depth[i] = 1000.f + i;
    Bytes payload;
    // Appends one field: a 4-byte tag, a 4-byte length, then the data. The calls below put them in
    // the order 2, 1, 0, which the writer has to reproduce.
    const auto field = [&payload](uint32_t tag, const void* data, uint32_t length) {
        put32(payload, tag);
        put32(payload, length);
        payload.insert(payload.end(), static_cast<const unsigned char*>(data),
                       static_cast<const unsigned char*>(data) + length);
    };
    field(2, &metadata, kv::SensorDepthFrameMetadata::kByteSize);
    const int32_t count = static_cast<int32_t>(depth.size() * 4);
    field(1, &count, 4);
    field(0, depth.data(), static_cast<uint32_t>(count));
    Bytes bytes;
    // The total counts its own 8 bytes, as in the other containers.
    const uint64_t total = payload.size() + 8;
    bytes.insert(bytes.end(), reinterpret_cast<const unsigned char*>(&total),
                 reinterpret_cast<const unsigned char*>(&total) + 8);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

TEST(XRContainers, DepthFrameContainerRoundTripsItsBytes) {
    const Bytes golden = handMadeDepthContainer(4, 3);
    // 636 is everything between the total and the pixels: three field heads of 8 bytes, 608 bytes
    // of metadata and the 4-byte pixel byte count. The pixels are 12 floats, 48 bytes.
    ASSERT_EQ(golden.size(), 8u + 636 + 48);
    QV::DepthFrameContainer read;
    const unsigned char* cursor = golden.data();
    ASSERT_EQ(QV::readFromBufferAndAdvance(cursor, golden.size(), read, VL::Copy), golden.size());
    ASSERT_TRUE(read.frame.isValid());
    EXPECT_EQ(read.frame.depthInMillimeters()[11], 1011.f);
    EXPECT_EQ(QV::DepthFrameContainer::maxSizeOfContainerInBytes(read.frame), 48u + 1024);

    unsigned char* none = nullptr;
    ASSERT_EQ(QV::writeToBufferAndAdvance(read, none, VL::OwnImage), golden.size());
    Bytes again(golden.size());
    unsigned char* out = again.data();
    ASSERT_EQ(QV::writeToBufferAndAdvance(read, out, VL::OwnImage), golden.size());
    // Reading and writing again must give the same bytes, which covers field order and metadata
    // without naming each value.
    EXPECT_EQ(again, golden);

    cursor = golden.data();
    EXPECT_EQ(QV::readFromBufferAndAdvance(cursor, golden.size() - 1, read, VL::Copy), 0u);
    Bytes forged = golden;
    // 7 is less than the 8 bytes that the total itself takes up.
    const uint64_t small = 7;
    std::memcpy(forged.data(), &small, 8);
    cursor = forged.data();
    EXPECT_EQ(QV::readFromBufferAndAdvance(cursor, forged.size(), read, VL::Copy), 0u);
    QV::DepthFrameContainer invalid;
    EXPECT_EQ(QV::writeToBufferAndAdvance(invalid, none, VL::OwnImage), 0u);
}

}  // namespace
