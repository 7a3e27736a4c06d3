/*
 * Takes colour frames from a caller, copies them and encodes them on one queue, from where the
 * finished records go to a second queue for the disk. Frames are refused while the writer is not
 * writing, and dropped when too many records wait for the disk. Two separate helpers save a
 * multi-camera frame as one PNG and load a PNG's luma plane.
 */
#include "VL/KVCFileWriter.h"

#include <cstring>
#include <memory>
#include <vector>

#include "VL/ColorFrame.h"
#include "core/files/logging.h"
#include "recording/kvc_file_writer_that.h"
#include "sensor/frames/multi_camera_color_frame_that.h"
#include "sensor/image/image_files.h"
#include "sensor/image/ycbcr_image.h"

namespace VL {

KVCFileWriter::KVCFileWriter(That* that) : that_(that) {}

KVCFileWriter::~KVCFileWriter() {
    // Queued encode and write jobs use this record: let them finish first (encodes queue writes).
    if (that_ != nullptr) {
        if (that_->encodeQueue) kv::cxx_dispatch_sync(that_->encodeQueue, [] {});
        if (that_->stream.writeQueue) kv::cxx_dispatch_sync(that_->stream.writeQueue, [] {});
    }
    delete that_;
}

void writeMultiCameraColorFrame(KVCFileWriter* writer, const MultiCameraColorFrame& frame) {
    KVCFileWriter::That& that = *writer->that();
    {
        // The check and the count share one lock, so a thread that clears writing under this mutex
        // afterwards finds each admitted frame already counted.
        std::lock_guard<std::mutex> lock(that.mutex);
        if (!that.writing) {
            KV_LOG_WARNING("Frame given to an KVCFileWriter thatis not currently writing.");
            return;
        }
        ++that.inFlightCount;
    }
    // Counts records waiting for the disk, not frames still waiting to be encoded. With 240
    // pending the ratio is 0.5; 480 gives 1.0 and is still accepted, while 481 drops the frame.
    const std::int32_t pending = that.stream.pendingWrites.load();
    that.fillRatio =
        static_cast<double>(static_cast<float>(pending) / static_cast<float>(kv::kMaxPendingRecordWrites));
    if (pending > kv::kMaxPendingRecordWrites) {
        ++that.droppedCount;
        KV_LOG_ERROR(
            "[KVCFileWriter] The serializer is not going fast enough, dropping a multi camera color frame "
            "(image queue "
            "size = %d)",
            pending);
        --that.inFlightCount;
        return;
    }
    ++that.acceptedCount;
    // The job runs after this call has returned, so it needs its own deep copy of the images. A
    // frame without data leaves the copy empty, with an identity rig transform.
    auto copy = std::make_shared<kv::MultiCameraColorFrame>();
    copy->rigTransform.setIdentity();
    if (frame.that() && frame.that()->frame) frame.that()->frame->deepCopyTo(*copy);
    kv::cxx_dispatch_async(that.encodeQueue, 0, [writer, copy] {
        KVCFileWriter::That& t = *writer->that();
        --t.inFlightCount;
        // A frame that fails here was already counted as accepted, so it shows up in both
        // counters.
        if (!t.stream.writeMultiCameraColorFrame(copy)) ++t.droppedCount;
    });
}

bool writeMultiCameraColorFrameAsPng(const char* path, const MultiCameraColorFrame& frame, int width,
                                     int height) {
    if (width <= 0 || height <= 0) return false;
    const std::uint64_t total = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 3;
    kv::RgbImage picture;
    if (!picture.allocate(width, height)) return false;
    // Parts of the picture that no camera covers stay black.
    std::memset(picture.pixels.data, 0, picture.pixels.size);
    for (int i = 0; i < frame.getNumberOfCameras(); ++i) {
        if (!frame.isValid(i)) return false;
        const ColorFrame camera = frame.getColorFrame(i);
        const std::uint64_t bytes = static_cast<std::uint64_t>(camera.width()) * camera.height() * 3;
        // Camera blocks follow one another in memory, so equal-sized cameras of the picture's
        // width are stacked top to bottom: with two 640 x 480 cameras in a 640 x 960 picture, the
        // second starts at byte 921600.
        const std::uint64_t offset = static_cast<std::uint64_t>(i) * bytes;
        const std::uint8_t* rgb = camera.rgbData();
        if (rgb == nullptr || camera.rgbSize() < bytes || offset + bytes > total) return false;
        std::memcpy(picture.pixels.data + offset, rgb, bytes);
    }
    return kv::saveRgbImageAsPng(path, picture);
}

// On failure pixels is null and both sizes are 0. Otherwise the caller owns the array and releases
// it with delete[].
void readPngImage(const char* path, std::uint8_t*& pixels, int& width, int& height) {
    pixels = nullptr;
    width = height = 0;
    kv::YCbCrImage image;
    if (path == nullptr || !kv::readPngAsYCbCrImage(path, image)) return;
    const kv::Image<std::uint8_t, kv::CameraImageInfo>& luma = image.luma;
    width = luma.width;
    height = luma.height;
    pixels = new std::uint8_t[static_cast<std::size_t>(width) * static_cast<std::size_t>(height)];
    for (int row = 0; row < height; ++row) {
        // Copying by row drops the padding that the source stride may include, so the result is
        // tightly packed.
        std::memcpy(pixels + static_cast<std::size_t>(row) * width, luma.pixels.data + row * luma.stride,
                    static_cast<std::size_t>(width));
    }
}

}  // namespace VL
