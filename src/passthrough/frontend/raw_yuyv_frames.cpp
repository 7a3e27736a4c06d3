/*
 * Wraps a raw two-camera YUYV buffer as a colour frame, derives the stereo rectification from it,
 * and writes frames or raw buffers as PNG images. A frame is built on every call with data, but
 * the calibration is computed only until rectificationReady is set, or when forced. The result is
 * published under dataMutex in the state behind that_, and the callback is told afterwards. The
 * image size is also packed into one word, which the rendering query reads without that lock.
 */
#include <cstdint>
#include <limits>
#include <string>

#include "VL/SmartPath.h"
#include "VL/Timing.h"
#include "core/files/format_string.h"
#include "sensor/visual/visual_logger.h"
#include "passthrough/frontend/depth_from_stereo_that.h"
#include "sensor/frames/multi_camera_color_frame_that.h"
#include "sensor/image/image_files.h"
#include "sensor/image/pixel_conversion.h"

namespace QV {

namespace {

constexpr int kStereoCameras = 2;

// The copy is made only when it will be shown, and gives the logger an object whose lifetime does
// not depend on the caller's image.
void showRgba(kv::VisualLogger& logger, const kv::RgbaImage& image, const std::string& window) {
    if (logger.verbosity >= 2) logger.showRgbaImage(std::make_shared<kv::RgbaImage>(image), window);
}

void showGray(kv::VisualLogger& logger, const kv::GrayImage& image, const std::string& window) {
    if (logger.verbosity >= 2) logger.showGrayImage(std::make_shared<kv::GrayImage>(image), window);
}

}  // namespace

void DepthFromStereo::createMCCFFromRawYUYVBuffer(VL::MultiCameraColorFrame& frame, const std::uint8_t* data,
                                                  int size, int tag, double timestamp,
                                                  const VL::Intrinsics* intrinsics,
                                                  const VL::KBIntrinsics* kbIntrinsics,
                                                  const VL::Extrinsics* extrinsics,
                                                  const VL::Matrix4* matrices, bool force) {
    // A null buffer leaves frame as it was and starts no calibration.
    if (!data) return;
    That& t = *that_;
    const double now = VL::getTimestampNow();
    const float zeros[kStereoCameras] = {0.0f, 0.0f};
    const VL::WhiteBalanceGains gains[kStereoCameras];
    VL::SampleBuffer samples;
    samples.data = data;
    samples.size = size;
    const double timestamps[kStereoCameras] = {timestamp, timestamp};
    const double arrivals[kStereoCameras] = {now, now};
    const double third[kStereoCameras] = {0.0, 0.0};
    VL::createMultiCameraColorFrameWithMetadata(frame, kStereoCameras, intrinsics, kbIntrinsics, extrinsics,
                                                zeros, zeros, gains, &samples, "korvo_yuyv", timestamps,
                                                arrivals, third, tag);
    // Only new rectification data wait for dataMutex, which a computation holds.
    if (t.rectificationReady && !force) return;
    // Computed aside and published as one set, so the worker never sees half of an update.
    VL::Matrix4 leftFromRight;
    // inverse(M0) * M1 gives the second camera relative to the first, so the frame both matrices
    // share cancels out. Without matrices the default-constructed value is published.
    if (matrices) leftFromRight = matrices[0].inversed() * matrices[1];
    VL::Intrinsics rectified;
    VL::KBIntrinsics fisheye[kStereoCameras];
    VL::Matrix4 rawFromRectified[kStereoCameras];
    // A failure publishes nothing: an earlier set stays in force, and if there was none,
    // rectificationReady stays false and the next frame with data tries again.
    if (!frame.computeRectifiedStereoCalibration(t.phToKbFocalLengthMultiplier, &rectified, fisheye,
                                                 rawFromRectified))
        return;
    {
        std::lock_guard<std::mutex> lock(t.dataMutex);
        t.leftFromRightCamera = leftFromRight;
        t.rectifiedIntrinsics = rectified;
        for (int i = 0; i < kStereoCameras; ++i) {
            t.kbIntrinsics[i] = fisheye[i];
            t.rawFromRectified[i] = rawFromRectified[i];
        }
        // Height goes in the upper 32 bits and width in the lower: 640 x 480 becomes 480 << 32 |
        // 640. The uint32_t casts keep a sign extension of the width from spilling into the
        // height.
        t.renderingSize = uint64_t(uint32_t(rectified.height)) << 32 | uint32_t(rectified.width);
        t.rectificationReady = true;
    }
    // Called once the lock's scope has ended, so a callback that takes dataMutex does not
    // deadlock. It follows each successful computation, forced ones included.
    if (IDepthAugmentedPassthroughCallbacks* callbacks = t.callbacks)
        callbacks->onStereoRectificationDataReady();
}

void DepthFromStereo::fillRenderingInfoFromStereoRectificationData(MeshRenderingInfo& info) {
    // One word, so a forced recomputation never mixes the sizes of two sets.
    const uint64_t size = that_->renderingSize;
    info.rows = static_cast<int32_t>(uint32_t(size >> 32));
    info.cols = static_cast<int32_t>(uint32_t(size));
    info.valid = true;
}

float DepthFromStereo::getPhToKbFocalLengthMultiplier() const {
    return static_cast<float>(that_->phToKbFocalLengthMultiplier);
}

void DepthFromStereo::dumpMCCFToPng(const VL::MultiCameraColorFrame& frame, const char* name) {
    const std::shared_ptr<kv::MultiCameraColorFrame> record = frame.that()->frame;
    // A frame without cameras has nothing to write.
    const kv::ColorFrameData* first = record ? record->cameraOrNull(0) : nullptr;
    // Camera 0 decides whether anything is written, while a later camera without an image is
    // merely skipped in the loop.
    if (!first || !first->image) return;
    kv::VisualLogger& logger = kv::VisualLogger::instance();
    kv::RgbaImage rgba;
    // Only camera 0 is written in colour. If its conversion fails, the luma images still follow.
    if (first->image->convertToRgba(rgba)) {
        showRgba(logger, rgba, "Decoded RGBA MCCF");
        kv::saveRgbaImageAsPng(VL::resolveSmartPath("[AppDocuments]/decoded-rgba.png"), rgba);
    }
    showGray(logger, first->image->luma, "Decoded Y plane MCCF");
    kv::saveGrayImageAsPng(VL::resolveSmartPath("[AppDocuments]/decoded-y.png"), first->image->luma);
    // A null name gives an empty label, so the first camera's file is y--fromMCCF-0.png.
    const std::string label = name ? name : "";
    for (int i = 0; i < record->cameraCount; ++i) {
        const kv::ColorFrameData* camera = record->cameraOrNull(i);
        if (!camera || !camera->image) continue;
        // The camera's own luma plane, written as it is.
        const kv::GrayImage& y = camera->image->luma;
        showGray(logger, y, kv::formatString("Decoded Y MCCF - %d", i));
        kv::saveGrayImageAsPng(
            VL::resolveSmartPath(kv::formatString("[AppDocuments]/y-%s-fromMCCF-%d.png", label.c_str(), i)),
            y);
    }
}

// The images lie side by side in one buffer, so a row of the buffer holds one row of each. The
// caller must supply width * 2 * count * height bytes, as no buffer size is passed to check
// against.
void DepthFromStereo::dumpYUYVToPng(const std::uint8_t* data, std::uint64_t width, std::uint64_t height,
                                    int count) {
    // Packed YUYV holds pixel pairs; sizes beyond an image's range are not images.
    constexpr uint64_t kMax = uint64_t(std::numeric_limits<int32_t>::max());
    if (!data || count <= 0 || width == 0 || height == 0 || width % 2 || width > kMax || height > kMax)
        return;
    const uint64_t rowBytes = width * 2;
    // Keeps the full row step, rowBytes * count, within int32_t range. Dividing the limit avoids a
    // multiplication that could overflow.
    if (rowBytes > kMax / uint64_t(count)) return;
    const int32_t w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
    kv::YCbCrImage ycbcr;
    if (!ycbcr.resize(w, h)) return;
    kv::VisualLogger& logger = kv::VisualLogger::instance();
    for (int i = 0; i < count; ++i) {
        // For width 640 and count 2, rowBytes is 1280 and the source stride 2560, so image 1
        // starts at byte 1280. The same ycbcr planes are overwritten for each image.
        kv::splitYuyvToYAndUv(w, h, data + rowBytes * uint64_t(i), int64_t(rowBytes * uint64_t(count)),
                              ycbcr.luma.pixels.data, reinterpret_cast<uint8_t*>(ycbcr.chroma.pixels.data),
                              ycbcr.luma.stride, ycbcr.chroma.stride);
        kv::RgbaImage rgba;
        if (!ycbcr.convertToRgba(rgba)) continue;
        showRgba(logger, rgba, kv::formatString("Decoded YCbCr - %d", i));
        kv::saveRgbaImageAsPng(
            VL::resolveSmartPath(kv::formatString("[AppDocuments]/decoded-rgba-%d.png", i)), rgba);
    }
}

}  // namespace QV
