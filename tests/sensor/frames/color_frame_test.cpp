/*
 * Checks the public frame handle over the internal frame data, from plain accessors and shared
 * memory to downsampling, rectification, undistortion and PNG output. Tests mostly wrap data they
 * keep a pointer to, so a later change to it shows through the handle, or turn a handle into a
 * record and read that back, whole or edited. Copies of a handle share one data object.
 * Downsampling writes into that object, so the copies see the result, while a read from shared
 * memory gives the reading handle other data and leaves the copies as they were.
 */
#include "VL/ColorFrame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "color_frame_test_frames.h"
#include "mesh/mesh_that.h"
#include "sensor/frames/color_frame_shared_memory.h"
#include "sensor/frames/color_frame_that.h"

namespace VL {
namespace {

namespace fs = std::filesystem;

// The new That holds the caller's shared pointer, not a copy of the frame, so tests can edit the
// data afterwards and compare pointers with it.
ColorFrame frameOver(std::shared_ptr<kv::ColorFrameData> data) {
    return ColorFrame(new ColorFrame::That{data});
}

std::vector<uint8_t> sharedMemoryBytes(const ColorFrame& frame, RequestedImage requested = OwnImage) {
    std::vector<uint8_t> bytes(frame.serializeToSharedMemory(nullptr, 0, requested));
    EXPECT_EQ(frame.serializeToSharedMemory(bytes.data(), bytes.size(), requested), bytes.size());
    return bytes;
}

// isnan is needed because comparing with NaN by equality fails even for two NaNs.
void expectAllNan(const Matrix4& m) {
    for (int i = 0; i < 16; ++i) EXPECT_TRUE(std::isnan(m.data()[i])) << i;
}

// Three ways to have no usable frame must answer alike: a default handle, a That with no data
// behind it, and raw bytes that yield no frame. Pointers are null, sizes 0 and times NaN, even
// though 5.0 was passed with the raw bytes. width() gives -1, while the width in the intrinsics is
// 0.
TEST(ColorFrame, DefaultAndEmptyFramesAnswerSafely) {
    ColorFrame fresh;
    ColorFrame none(new ColorFrame::That);
    ColorFrame raw = createColorFrameFromRawData(reinterpret_cast<const uint8_t*>("abc"), 3, nullptr, 5.0);
    for (ColorFrame* f : {&fresh, &none, &raw}) {
        EXPECT_FALSE(f->isValid());
        EXPECT_EQ(f->width(), -1);
        EXPECT_EQ(f->height(), -1);
        EXPECT_EQ(f->yData(), nullptr);
        EXPECT_EQ(f->ySize(), 0u);
        EXPECT_EQ(f->cbcrData(), nullptr);
        EXPECT_EQ(f->rgbData(), nullptr);
        EXPECT_EQ(f->rgbSize(), 0u);
        EXPECT_TRUE(std::isnan(f->timestamp()));
        EXPECT_TRUE(std::isnan(f->endOfExposureTimestamp()));
        EXPECT_TRUE(std::isnan(f->presentationTimestamp()));
        EXPECT_TRUE(std::isnan(f->arrivalTimestamp()));
        EXPECT_TRUE(std::isnan(f->endOfPreprocessingTimestamp()));
        EXPECT_EQ(f->intrinsics().width, 0);
        EXPECT_TRUE(std::isnan(f->firstCameraFromCameraExtrinsic().data()[12]));
        EXPECT_FALSE(f->saveImageToPngFile("/nonexistent-dir/frame.png"));
    }
    expectAllNan(none.firstCameraFromCameraExtrinsic());
    expectAllNan(none.glProjectionMatrix());
    // A frame without data still writes a well-formed empty frame.
    EXPECT_EQ(none.serializeToSharedMemory(nullptr, 0, OwnImage), 404u);
    ColorFrame target;
    // No result is checked here; the calls only have to return although there is no data to work
    // on.
    none.downsample2x(target, false);
    none.downsample4x4InPlace(false);
}

TEST(ColorFrame, AccessorsOfAValidFrame) {
    auto data = kv::testing::makeFrame(8, 6);
    ColorFrame frame = frameOver(data);
    ASSERT_TRUE(frame.isValid());
    EXPECT_EQ(frame.width(), 8);
    EXPECT_EQ(frame.height(), 6);
    EXPECT_EQ(frame.intrinsics().fx, 6.4f);
    EXPECT_EQ(frame.yData(), data->yData());
    EXPECT_EQ(frame.ySize(), 48u);
    EXPECT_EQ(frame.cbcrSize(), 24u);
    EXPECT_EQ(frame.rgbSize(), 144u);
    // Two calls must give the same pointer, so a pointer taken earlier is not invalidated by
    // asking again.
    EXPECT_EQ(frame.rgbData(), frame.rgbData());
    // Camera model 1: the presentation time starts the exposure.
    EXPECT_DOUBLE_EQ(frame.timestamp(), 12.5 + 0.002);
    // The exposure lasts 4 ms from 12.5, so its middle is 12.502 and its end 12.504. These sums
    // may differ by a few units of rounding, while the stored times below must match exactly.
    EXPECT_DOUBLE_EQ(frame.endOfExposureTimestamp(), 12.504);
    EXPECT_EQ(frame.presentationTimestamp(), 12.5);
    EXPECT_EQ(frame.arrivalTimestamp(), 12.75);
    EXPECT_TRUE(std::isnan(frame.endOfPreprocessingTimestamp()));

    Matrix4 expected;
    expected.fromExtrinsics(0.1f, 0.2f, 0.3f, 0.f, 0.f, 0.f, 1.f);
    const Matrix4 extrinsic = frame.firstCameraFromCameraExtrinsic();
    for (int i = 0; i < 16; ++i) EXPECT_EQ(extrinsic.data()[i], expected.data()[i]);
    const Matrix4 projection = frame.glProjectionMatrix();
    const Matrix4 reference = data->glProjectionMatrix();
    for (int i = 0; i < 16; ++i) EXPECT_EQ(projection.data()[i], reference.data()[i]);
}

// Copying and assigning share the pixels, but a read through one handle must part it from the
// others first. The second frame has seed 50, so its byte 1 is 1 + 50 = 51: the copy shows that,
// while first keeps 1 and assigned still points at first's plane.
TEST(ColorFrame, CopiesShareDataAndReadingReplacesOnlyTheReader) {
    auto data = kv::testing::makeFrame(4, 2);
    ColorFrame first = frameOver(data);
    ColorFrame copy(first);
    ColorFrame assigned;
    assigned = first;
    EXPECT_EQ(copy.yData(), first.yData());
    EXPECT_EQ(assigned.yData(), first.yData());

    const std::vector<uint8_t> other = sharedMemoryBytes(frameOver(kv::testing::makeFrame(4, 2, 50)));
    EXPECT_EQ(copy.deserializeFromSharedMemory(other.data(), other.size(), Copy), other.size());
    EXPECT_NE(copy.yData(), first.yData());
    EXPECT_EQ(first.yData()[1], 1);
    EXPECT_EQ(copy.yData()[1], 51);
    EXPECT_EQ(assigned.yData(), first.yData());
}

// Reads one after another into one handle, which may hand the pixel memory of its previous data
// on to the next: each read holds exactly its own frame's rows and chroma fill, a copy of the
// handle or a shared luma plane taken before keeps the earlier frame, and bytes a Reference read
// lent are never written by a later Copy read.
TEST(ColorFrame, ReadingAgainIntoOneHandleKeepsEveryFrameApart) {
    struct Sent {
        std::vector<uint8_t> bytes;
        std::shared_ptr<kv::ColorFrameData> frame;
    };
    const auto sent = [](int w, int h, uint8_t seed, uint8_t model) {
        auto frame = kv::testing::makeFrame(w, h, seed);
        kv::CameraImageInfo info = frame->info;
        info.cameraModelCode = model;
        frame->setCameraImageInfo(info);
        return Sent{sharedMemoryBytes(frameOver(frame)), frame};
    };
    // The sizes are compared first, so that memcmp cannot run past a shorter plane. The record
    // carries no chroma, so the expected fill is worked out from the camera model.
    const auto holds = [](const ColorFrame& frame, const Sent& s) {
        const kv::ColorFrameData& expected = *s.frame;
        if (frame.ySize() != expected.ySize() || frame.cbcrSize() != expected.ySize() / 2) return false;
        if (std::memcmp(frame.yData(), expected.yData(), frame.ySize()) != 0) return false;
        const uint8_t fill = expected.info.cameraModelCode == 2 ? 0x80 : 0x00;
        for (uint64_t i = 0; i < frame.cbcrSize(); ++i)
            if (frame.cbcrData()[i] != fill) return false;
        return true;
    };
    // a and b have the same size, which lets a read reuse the plane before it, but differ in seed
    // and fill, so leftovers of one would show in the other. c covers a change of size.
    const Sent a = sent(640, 480, 0, 1), b = sent(640, 480, 90, 2), c = sent(320, 240, 7, 1);

    ColorFrame reader;
    ASSERT_EQ(reader.deserializeFromSharedMemory(a.bytes.data(), a.bytes.size(), Copy), a.bytes.size());
    EXPECT_TRUE(holds(reader, a));
    ASSERT_EQ(reader.deserializeFromSharedMemory(b.bytes.data(), b.bytes.size(), Copy), b.bytes.size());
    EXPECT_TRUE(holds(reader, b));

    // While kept shares b's data, the next read must not reuse its planes, or it would overwrite
    // the frame that kept still shows.
    const ColorFrame kept(reader);
    reader.deserializeFromSharedMemory(a.bytes.data(), a.bytes.size(), Copy);
    EXPECT_TRUE(holds(reader, a));
    EXPECT_TRUE(holds(kept, b));

    // Holding just the luma plane, without the data around it, has to protect it as well when c is
    // read next.
    const std::shared_ptr<kv::GrayCameraImage> luma = reader.that()->data->sharedYImage();
    reader.deserializeFromSharedMemory(c.bytes.data(), c.bytes.size(), Copy);
    EXPECT_TRUE(holds(reader, c));
    EXPECT_EQ(std::memcmp(luma->pixels.data, a.frame->yData(), a.frame->ySize()), 0);

    std::vector<uint8_t> lent = b.bytes;
    reader.deserializeFromSharedMemory(lent.data(), lent.size(), Reference);
    EXPECT_EQ(reader.yData(), lent.data() + kv::kColorFrameHeaderBytes);
    reader.deserializeFromSharedMemory(a.bytes.data(), a.bytes.size(), Copy);
    EXPECT_TRUE(holds(reader, a));
    EXPECT_EQ(lent, b.bytes);

    // Frames that arrive in one slot, as from a ring in shared memory: the plane placed for the
    // first suits the second, whose read then writes over the first's luma bytes.
    std::vector<uint8_t> slot = a.bytes;
    reader.deserializeFromSharedMemory(slot.data(), slot.size(), Copy);
    std::memcpy(slot.data(), b.bytes.data(), b.bytes.size());
    reader.deserializeFromSharedMemory(slot.data(), slot.size(), Copy);
    EXPECT_TRUE(holds(reader, b));

    // A frame cut short after its header: valid info, planes of no bytes, and no pointer left to
    // the frame before.
    reader.deserializeFromSharedMemory(a.bytes.data(), kv::kColorFrameHeaderBytes + 16, Copy);
    EXPECT_TRUE(reader.isValid());
    // The 16 pixel bytes that did arrive are not shown as the start of an image, which would need
    // 307200.
    EXPECT_EQ(reader.ySize(), 0u);
    EXPECT_EQ(reader.yData(), nullptr);
    EXPECT_EQ(reader.cbcrData(), nullptr);
}

// Ownership 7 is none of the named values used here and acts as Reference: the luma pointer is
// byte 404 of the caller's buffer, so the later write of 200 shows through.
TEST(ColorFrame, SharedMemoryThroughTheHandle) {
    ColorFrame sender = frameOver(kv::testing::makeFrame(4, 2));
    std::vector<uint8_t> bytes = sharedMemoryBytes(sender);
    ASSERT_EQ(bytes.size(), 412u);

    ColorFrame referenced;
    EXPECT_EQ(referenced.deserializeFromSharedMemory(bytes.data(), bytes.size(), static_cast<Ownership>(7)),
              412u);
    EXPECT_EQ(referenced.yData(), bytes.data() + 404);
    bytes[404] = 200;
    EXPECT_EQ(referenced.yData()[0], 200);

    ColorFrame tooShort;
    EXPECT_EQ(tooShort.deserializeFromSharedMemory(bytes.data(), 7, Copy), 0u);
    EXPECT_FALSE(tooShort.isValid());

    // Writers never go past the room they are given.
    std::vector<uint8_t> small(100, 0xcd);
    EXPECT_EQ(sender.serializeToSharedMemory(small.data(), small.size(), OwnImage), 0u);
    for (uint8_t b : small) EXPECT_EQ(b, 0xcd);
}

// A peer's frame whose sizes its bytes cannot hold keeps its (valid) intrinsics but has no pixels:
// the conversions allocate nothing from those sizes and nothing throws.
TEST(ColorFrame, FrameWhosePixelsDidNotFitConvertsToNothing) {
    std::vector<uint8_t> bytes = sharedMemoryBytes(frameOver(kv::testing::makeFrame(4, 2)));
    // 2^30 x 2^30 is 2^60 pixels, more than a 32-bit product can hold. Both numbers go over
    // offsets 8 and 12, where the intrinsics keep width and height.
    const int32_t huge = 1 << 30;
    std::memcpy(bytes.data() + 8, &huge, 4);
    std::memcpy(bytes.data() + 12, &huge, 4);
    for (Ownership ownership : {Copy, Reference}) {
        SCOPED_TRACE(ownership);
        ColorFrame frame;
        EXPECT_EQ(frame.deserializeFromSharedMemory(bytes.data(), bytes.size(), ownership), 412u);
        ASSERT_TRUE(frame.isValid());
        // width() still reports the sent number although the plane is empty, so code that walks
        // the pixels must go by ySize() and not by the dimensions alone.
        EXPECT_EQ(frame.width(), huge);
        EXPECT_EQ(frame.ySize(), 0u);
        EXPECT_EQ(frame.rgbData(), nullptr);
        EXPECT_EQ(frame.rgbSize(), 0u);
        ColorFrame undistorted = frame.undistorted();
        EXPECT_EQ(undistorted.ySize(), 0u);
        EXPECT_EQ(undistorted.cbcrSize(), 0u);
        EXPECT_FALSE(frame.saveImageToPngFile("/tmp/vantorix-unwritten.png"));
    }
}

TEST(ColorFrame, FramesWithoutColumnsAreNotSaved) {
    // As a peer may send them: no columns and 2^28 rows, with and without a valid camera.
    for (int32_t cameraWidth : {0, 640}) {
        SCOPED_TRACE(cameraWidth);
        auto data = std::make_shared<kv::ColorFrameData>();
        kv::CameraImageInfo info;
        info.intrinsics = kv::testing::pinholeOf(cameraWidth, 1 << 28);
        data->setCameraImageInfo(info);
        // The plane gets its dimensions by hand and no memory behind them. With a camera width of
        // 640 the intrinsics alone do not rule the frame out, so the refusal has to come from the
        // plane.
        data->image->luma.width = 0;
        data->image->luma.height = 1 << 28;
        data->image->luma.stride = 0;
        EXPECT_FALSE(frameOver(data).saveImageToPngFile("/tmp/vantorix-unwritten.png"));
    }
}

// watcher is copied from target before the call and still sees the 8 x 4 result, so the target's
// data object has to be filled, not replaced. In place, 16 x 8 becomes 4 x 2, which is 8 luma
// bytes, for the copy as well.
TEST(ColorFrame, DownsamplingWritesTheTargetsSharedData) {
    ColorFrame frame = frameOver(kv::testing::makeFrame(16, 8));
    ColorFrame target;
    ColorFrame watcher(target);
    frame.downsample2x(target, false);
    EXPECT_EQ(watcher.width(), 8);
    EXPECT_EQ(watcher.height(), 4);
    EXPECT_EQ(frame.width(), 16);
    ColorFrame sharing(frame);
    frame.downsample4x4InPlace(false);
    EXPECT_EQ(sharing.width(), 4);
    EXPECT_EQ(sharing.ySize(), 8u);
}

TEST(ColorFrame, RectificationAccessorsWithAndWithoutMesh) {
    auto data = kv::testing::makeFrame(4, 2);
    ColorFrame frame = frameOver(data);
    expectAllNan(frame.firstCameraFromRectifiedCameraExtrinsic());
    expectAllNan(frame.rawFromRectified());
    EXPECT_EQ(frame.rectifiedIntrinsics().width, 0);
    EXPECT_TRUE(std::isnan(frame.rectifiedIntrinsics().fx));

    Mesh mesh;
    // The target starts with three vertices, so copying from a frame without a mesh must clear it
    // and not merely leave it alone.
    kv::meshDataOf(mesh).vertices.resize(3);
    frame.copyRectificationMesh(mesh);
    EXPECT_EQ(mesh.numberOfMeshVertices(), 0);

    // Attached to data after the handle was made, and visible through it because both share the
    // object. The 2 x 1 grid has 3 x 2 = 6 vertices and two triangles per cell, so 4 faces and 12
    // indices.
    kv::testing::attachMesh(*data, kv::testing::makeMesh(2, 1));
    Matrix4 expected;
    expected.fromExtrinsics(0.5f, 0.f, 0.f, 0.f, 0.f, 0.f, 1.f);
    const Matrix4 rectified = frame.firstCameraFromRectifiedCameraExtrinsic();
    for (int i = 0; i < 16; ++i) EXPECT_EQ(rectified.data()[i], expected.data()[i]);
    const Matrix4 raw = frame.rawFromRectified();
    const float rawExpected[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 9, 10, 11, 1};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(raw.data()[i], rawExpected[i]) << i;
    EXPECT_EQ(frame.rectifiedIntrinsics().fx, 150.f);

    // A 2 x 1 cell grid.
    frame.copyRectificationMesh(mesh);
    ASSERT_EQ(mesh.numberOfMeshVertices(), 6);
    EXPECT_EQ(mesh.numberOfMeshFaces(), 4);
    EXPECT_TRUE(mesh.hasPerVertexColors());
    EXPECT_TRUE(mesh.hasPerVertexUVTextureCoords());
    EXPECT_FALSE(mesh.hasPerVertexNormals());
    EXPECT_EQ(mesh.numberOfMeshLines(), 0);
    const auto& source = *data->rectification()->mesh;
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(mesh.meshVertices()[i].x, source.vertices[i].x);
        EXPECT_EQ(mesh.meshVertices()[i].y, source.vertices[i].y);
        EXPECT_EQ(mesh.meshVertices()[i].z, 0.f);
        EXPECT_EQ(mesh.meshPerVertexColors()[i].x, 1.f);
        EXPECT_EQ(mesh.meshPerVertexColors()[i].y, 0.f);
        EXPECT_EQ(mesh.meshPerVertexUVTextureCoords()[i].x, source.textureCoordinates[i].x);
    }
    for (int i = 0; i < 12; ++i) EXPECT_EQ(mesh.meshFaces()[i], source.triangles[i]);

    // A shared mesh handle is filled in place.
    auto shared = std::make_shared<kv::MeshData>();
    auto* that = new Mesh::That;
    that->kind = Mesh::That::kShared;
    that->sharedData = shared;
    Mesh sharedMesh(that);
    // The result is looked up through shared and not through the handle, which shows that the
    // object behind the pointer was filled and not exchanged for another.
    frame.copyRectificationMesh(sharedMesh);
    EXPECT_EQ(shared->vertices.size(), 6u);
}

// Compares data pointers: without distortion the result shares the frame's own data, with it a
// separate object is made. A width of 0 switches the fisheye block off.
TEST(ColorFrame, UndistortionSharesFramesWithoutDistortion) {
    auto data = kv::testing::makeFrame(8, 6);
    kv::CameraImageInfo info = data->info;
    info.kbIntrinsics.width = 0;
    data->setCameraImageInfo(info);
    ColorFrame frame = frameOver(data);
    EXPECT_EQ(frame.undistorted().that()->data, data);

    // A usable fisheye block, or a NaN distortion term, is distortion.
    info.kbIntrinsics.width = 8;
    data->setCameraImageInfo(info);
    EXPECT_NE(frame.undistorted().that()->data, data);
    info.kbIntrinsics.width = 0;
    // NaN is unequal to 0, so it counts as distortion by itself here, with the fisheye block off
    // again.
    info.intrinsics.k1 = std::nanf("");
    data->setCameraImageInfo(info);
    const ColorFrame undistorted = frame.undistorted();
    EXPECT_NE(undistorted.that()->data, data);
    EXPECT_EQ(undistorted.width(), 8);

    ColorFrame none(new ColorFrame::That);
    EXPECT_FALSE(none.undistorted().that()->data);
}

// For camera model 6 the result is taken from the alternative image: 4 wide instead of 8, with the
// constant 77 up to index 7, the last of its 4 x 2 pixels. The k1 of 0.1 gives the frame
// distortion, so sharing it unchanged is no answer.
TEST(ColorFrame, CameraModelsWithAlternativesUndistortToThem) {
    auto data = kv::testing::makeFrame(8, 6);
    kv::CameraImageInfo info = data->info;
    info.intrinsics.k1 = 0.1f;
    info.cameraModelCode = 6;
    data->setCameraImageInfo(info);
    auto alternative = std::make_shared<kv::GrayCameraImage>();
    alternative->allocate(4, 2);
    alternative->info.intrinsics = kv::testing::pinholeOf(4, 2);
    std::fill_n(alternative->pixels.data, 8, 77);
    data->rectification()->secondAlternativeImage = alternative;
    const ColorFrame undistorted = frameOver(data).undistorted();
    EXPECT_EQ(undistorted.width(), 4);
    EXPECT_EQ(undistorted.yData()[7], 77);
}

TEST(ColorFrame, SavesColourOrGreyPng) {
    // The process id in the name keeps test processes running at the same time out of one
    // another's files.
    const fs::path dir = fs::temp_directory_path() / ("vantorix-color-frame-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ColorFrame frame = frameOver(kv::testing::makeFrame(8, 6));
    ASSERT_TRUE(frame.saveImageToPngFile((dir / "colour.png").c_str()));
    cv::Mat colour = cv::imread((dir / "colour.png").string(), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(colour.cols, 8);
    EXPECT_EQ(colour.rows, 6);
    EXPECT_EQ(colour.channels(), 4);
    // The RGB conversion's bytes, in OpenCV's B, G, R order.
    const uint8_t* rgb = frame.rgbData();
    // Row 5, column 7 is the last pixel, number 5 * 8 + 7 = 47, with its RGB bytes at 141 to 143.
    // Channel 0 is blue and has to match byte 143, channel 2 is red and matches byte 141.
    EXPECT_EQ(colour.at<cv::Vec4b>(5, 7)[0], rgb[(5 * 8 + 7) * 3 + 2]);
    EXPECT_EQ(colour.at<cv::Vec4b>(5, 7)[2], rgb[(5 * 8 + 7) * 3 + 0]);

    // Luma only, as a frame referenced from shared memory has it.
    std::vector<uint8_t> bytes = sharedMemoryBytes(frame);
    ColorFrame referenced;
    // A Reference read leaves the frame without chroma, so the luma is saved as grey. The last
    // pixel is x + 3y = 7 + 15 = 22, and PNG is lossless, so it must come back exactly.
    referenced.deserializeFromSharedMemory(bytes.data(), bytes.size(), Reference);
    ASSERT_TRUE(referenced.saveImageToPngFile((dir / "grey.png").c_str()));
    cv::Mat grey = cv::imread((dir / "grey.png").string(), cv::IMREAD_GRAYSCALE);
    EXPECT_EQ(grey.at<uint8_t>(5, 7), 7 + 15);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace VL
