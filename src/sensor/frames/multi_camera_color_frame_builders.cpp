/*
 * Builds a multi-camera frame from an application's sample buffers, converting each camera's
 * pixels to luma and chroma planes. The format name picks a layout, which decides whether the
 * cameras share the first buffer side by side or have one each, and where their rows lie. The full
 * builder checks the arguments and sizes of all cameras before it converts the first one. The
 * short builder makes up neutral metadata and passes it on to the full one.
 */
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "VL/MultiCameraColorFrame.h"
#include "core/files/format_string.h"
#include "sensor/visual/visual_logger.h"
#include "core/math/nan.h"
#include "sensor/camera/kb_intrinsics_block.h"
#include "sensor/frames/camera_model_code.h"
#include "sensor/frames/multi_camera_color_frame_that.h"
#include "sensor/image/pixel_conversion.h"
#include "sensor/image/ycbcr_image_pools.h"

namespace VL {

namespace {

enum class Layout { Rgba, Yuyv, FourCameras, AndroidYuv, GreyPerCamera };

Layout layoutOf(const std::string& format) {
    if (format == "korvo_rgba") return Layout::Rgba;
    if (format == "korvo_yuyv") return Layout::Yuyv;
    if (format == "korvo_4cam") return Layout::FourCameras;
    if (format == "android_yuv") return Layout::AndroidYuv;
    // An unknown or empty format name falls back to one grey buffer per camera.
    return Layout::GreyPerCamera;
}

// Where camera i's rows sit in its sample buffer: the first row's offset, the distance between
// rows and the bytes of a row.
struct CameraRows {
    int64_t start = 0;
    int64_t pitch = 0;
    int64_t rowBytes = 0;
};

// Shared layouts step over the rows of all cameras. In RGBA with two cameras of width 640, camera
// 1 starts at byte 2560, its rows lie 5120 bytes apart and each holds 2560 bytes. The formula
// takes all cameras to be as wide as the one asked about.
CameraRows rowsOf(Layout layout, int camera, int cameraCount, int32_t w) {
    const int64_t n = cameraCount;
    switch (layout) {
        case Layout::Rgba:
            return {4 * int64_t(w) * camera, 4 * int64_t(w) * n, 4 * int64_t(w)};
        case Layout::Yuyv:
            return {2 * int64_t(w) * camera, 2 * int64_t(w) * n, 2 * int64_t(w)};
        case Layout::FourCameras: {
            // Side by side in the column order 2, 3, 0, 1.
            static const int64_t kShift[4] = {2, 2, -2, -2};
            // At width 640, camera 0 starts at 1280 and camera 3 at 640. The table has four
            // entries, so the camera number must lie between 0 and 3.
            return {int64_t(w) * camera + kShift[camera] * w, int64_t(w) * n, int64_t(w)};
        }
        default:
            // The camera has a buffer of its own, with rows of one byte per pixel and no padding.
            return {0, int64_t(w), int64_t(w)};
    }
}

kv::KBIntrinsicsBlock blockOf(const KBIntrinsics& kb) {
    return {kb.getFx(), kb.getFy(), kb.getCx(), kb.getCy(),    kb.getK1(),
            kb.getK2(), kb.getK3(), kb.getK4(), kb.getWidth(), kb.getHeight()};
}

// An application may leave the size 0, as the builders need not read it: a size of 0 or less is
// not given, and the caller vouches for the layout. A size that is given must hold every row.
bool holdsRows(const SampleBuffer& sample, const CameraRows& rows, int32_t h) {
    // An image without rows or columns reads nothing, so it passes even without a buffer.
    if (h <= 0 || rows.rowBytes <= 0) return true;
    if (!sample.data || rows.start < 0) return false;
    if (sample.size <= 0) return true;
    // The last row is counted only up to this camera's own end. For camera 1 of two RGBA cameras
    // of 640 by 480 this is 2560 + 479 * 5120 + 2560 = 2457600, exactly the whole buffer.
    return rows.start + (int64_t(h) - 1) * rows.pitch + rows.rowBytes <= int64_t(sample.size);
}

void fillNeutralChroma(kv::YCbCrImage& image) {
    // The value 0x80 is the midpoint of 8-bit chroma, which means no colour; zeros would tint the
    // grey picture.
    if (image.chroma.pixels.size) std::memset(image.chroma.pixels.data, 0x80, image.chroma.pixels.size);
}

void copyRows(const uint8_t* source, int64_t pitch, int64_t rowBytes, int32_t h,
              kv::GrayCameraImage& target) {
    // Goes row by row because the distance between rows can differ between source and target.
    for (int32_t y = 0; y < h; ++y) std::memcpy(target.row(y), source + y * pitch, size_t(rowBytes));
}

void showGrey(const kv::YCbCrImage& image, int camera) {
    kv::VisualLogger::instance().showGrayImage(std::make_shared<kv::GrayCameraImage>(image.luma),
                                               kv::formatString("Decoded Y only - %d", camera));
}

void showRgba(const uint8_t* source, const CameraRows& rows, int32_t w, int32_t h, int camera) {
    auto rgba = std::make_shared<kv::RgbaCameraImage>();
    // Failure to get memory drops only the debug picture; the frame itself is already converted.
    if (!rgba->allocate(w, h)) return;
    for (int32_t y = 0; y < h; ++y)
        std::memcpy(rgba->row(y), source + rows.start + y * rows.pitch, size_t(rows.rowBytes));
    kv::VisualLogger::instance().showRgbaImage(rgba, kv::formatString("Decoded RGBA - %d", camera));
}

void fillPixels(Layout layout, const SampleBuffer& sample, const CameraRows& rows, int32_t w, int32_t h,
                int camera, kv::YCbCrImage& image) {
    const bool show = kv::VisualLogger::instance().verbosity.load() >= 2;
    // No offset is added to a null pointer. Null can get this far only for an empty image, since
    // holdsRows refuses it otherwise.
    const uint8_t* first = sample.data ? sample.data + rows.start : nullptr;
    // Has to come before the plane pointers and strides below are taken, as they must describe the
    // resized image.
    image.resize(w, h);
    switch (layout) {
        case Layout::Rgba: {
            kv::RgbToYCbCr420Params p;
            p.width = w;
            p.height = h;
            p.packed = first;
            p.packedStride = rows.pitch;
            p.y = image.luma.pixels.data;
            p.yStride = image.luma.stride;
            p.cbcr = image.chroma.pixels.data;
            p.cbcrStride = image.chroma.stride;
            p.variant = kv::kPackedRgbx;
            kv::convertRgbToYCbCr420(p);
            // Receives the start of the buffer rather than this camera's first row, because
            // showRgba adds the row offset itself.
            if (show) showRgba(sample.data, rows, w, h, camera);
            break;
        }
        case Layout::Yuyv:
            kv::splitYuyvToYAndUv(w, h, first, rows.pitch, image.luma.pixels.data, image.chroma.pixels.data,
                                  image.luma.stride, image.chroma.stride);
            if (show) showGrey(image, camera);
            break;
        case Layout::FourCameras:
            // The test keeps an empty image, whose source may be null, away from memcpy.
            if (h > 0 && w > 0) copyRows(first, rows.pitch, rows.rowBytes, h, image.luma);
            fillNeutralChroma(image);
            if (show) showGrey(image, camera);
            break;
        default:
            if (h > 0 && w > 0) copyRows(first, rows.pitch, rows.rowBytes, h, image.luma);
            fillNeutralChroma(image);
            break;
    }
}

}  // namespace

// Returns false for arguments it cannot use, in which case the frame is left holding no cameras.
// The metadata arrays need one entry per camera; samples needs one per camera only for the grey
// layout and a single one otherwise.
bool createMultiCameraColorFrameWithMetadata(MultiCameraColorFrame& frame, int cameraCount,
                                             const Intrinsics* intrinsics, const KBIntrinsics* fisheye,
                                             const Extrinsics* extrinsics, const float* tag2Values,
                                             const float* tag11Values, const WhiteBalanceGains* gains,
                                             const SampleBuffer* samples, const char* format,
                                             const double* presentationTimestamps,
                                             const double* arrivalTimestamps, const double* exposureDurations,
                                             std::int32_t tag6Value) {
    auto made = std::make_shared<kv::MultiCameraColorFrame>();
    // The caller's previous frame is replaced before any check. Cameras added to it further down
    // appear in the caller's frame, as both pointers share it.
    frame.that()->frame = made;
    // Zero cameras is a valid, empty frame, and a negative count is refused.
    if (cameraCount <= 0) return cameraCount == 0;
    if (!intrinsics || !fisheye || !extrinsics || !tag2Values || !tag11Values || !gains || !samples ||
        !presentationTimestamps || !arrivalTimestamps || !exposureDurations) {
        return false;
    }
    const std::string name = format ? format : "";
    const Layout layout = layoutOf(name);
    // Nothing converts Android's YUV buffers, and the four-camera column order needs four cameras.
    if (layout == Layout::AndroidYuv) return false;
    if (layout == Layout::FourCameras && cameraCount != 4) return false;

    // This pass only checks and records sizes, so a bad last camera cannot leave a frame with just
    // the first few filled.
    std::vector<std::pair<int32_t, int32_t>> sizes;
    for (int i = 0; i < cameraCount; ++i) {
        const kv::KBIntrinsicsBlock kb = blockOf(fisheye[i]);
        // The pinhole size wins when those intrinsics are valid; otherwise the fisheye size is
        // used.
        const bool pinhole = intrinsics[i].isValid();
        const int32_t w = pinhole ? intrinsics[i].width : kb.width;
        const int32_t h = pinhole ? intrinsics[i].height : kb.height;
        if (w < 0 || h < 0) return false;
        // A YUYV row carries pixel pairs.
        if (layout == Layout::Yuyv && w % 2) return false;
        // Layouts that put the cameras side by side read them all from the first buffer.
        const SampleBuffer& sample = layout == Layout::GreyPerCamera ? samples[i] : samples[0];
        if (!holdsRows(sample, rowsOf(layout, i, cameraCount, w), h)) return false;
        sizes.emplace_back(w, h);
    }

    const uint8_t model = kv::cameraModelCodeForFormat(name);
    for (int i = 0; i < cameraCount; ++i) {
        const int32_t w = sizes[size_t(i)].first;
        const int32_t h = sizes[size_t(i)].second;
        auto data = std::make_shared<kv::ColorFrameData>();
        data->image = kv::YCbCrImagePools::instance().acquire(w, h);
        // Nothing of the pooled image's earlier frame rides along.
        kv::CameraImageInfo info;
        info.intrinsics = intrinsics[i];
        info.kbIntrinsics = blockOf(fisheye[i]);
        const Extrinsics& e = extrinsics[i];
        // Translation first, then the quaternion with its scalar part last.
        info.extrinsics = {e.getTx(), e.getTy(), e.getTz(), e.getQx(), e.getQy(), e.getQz(), e.getQw()};
        info.whiteBalanceGains[0] = gains[i].getRedGain();
        info.whiteBalanceGains[1] = gains[i].getGreenGain();
        info.whiteBalanceGains[2] = gains[i].getBlueGain();
        info.presentationTimestamp = presentationTimestamps[i];
        info.arrivalTimestamp = arrivalTimestamps[i];
        info.exposureDuration = exposureDurations[i];
        info.tag2Float = tag2Values[i];
        info.tag11Float = tag11Values[i];
        info.tag6Integer = static_cast<int64_t>(tag6Value);
        info.cameraModelCode = model;
        const SampleBuffer& sample = layout == Layout::GreyPerCamera ? samples[i] : samples[0];
        // Offsets are worked out again from the same width as in the checking pass, so the rows
        // read here are the rows that were checked.
        fillPixels(layout, sample, rowsOf(layout, i, cameraCount, w), w, h, i, *data->image);
        data->setCameraImageInfo(info);
        made->addCamera(std::move(data));
    }
    return true;
}

// For callers who have only pixels and one timestamp. All cameras get the same size, and the
// result and the rules for samples are those of the full builder.
bool createMultiCameraColorFrame(MultiCameraColorFrame& frame, int cameraCount, int width, int height,
                                 const SampleBuffer* samples, const char* format, double timestamp,
                                 std::int32_t tag6Value) {
    // A negative count makes empty vectors here, but the count itself is passed on unchanged so
    // that the full builder refuses it.
    const size_t n = cameraCount > 0 ? size_t(cameraCount) : 0;
    std::vector<Intrinsics> intrinsics(n);
    std::vector<KBIntrinsics> fisheye(n);
    std::vector<Extrinsics> extrinsics(n);
    std::vector<WhiteBalanceGains> gains(n);
    const float u = kv::unknownFloat();
    for (size_t i = 0; i < n; ++i) {
        intrinsics[i].setIdentity(width, height);
        // The lens values are unknown but the size is real, so it is there if the fisheye size has
        // to be used.
        fisheye[i].setKBIntrinsics(u, u, u, u, u, u, u, u, width, height);
        // No translation and the unit quaternion: each camera sits at the common origin.
        extrinsics[i].setExtrinsics(0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 1.f);
    }
    const std::vector<float> zeros(n, 0.f);
    const std::vector<double> timestamps(n, timestamp);
    const std::vector<double> exposures(n, 0.03);
    // One timestamp serves as both presentation and arrival time, and one vector of zeros feeds
    // both tag arrays.
    return createMultiCameraColorFrameWithMetadata(
        frame, cameraCount, intrinsics.data(), fisheye.data(), extrinsics.data(), zeros.data(), zeros.data(),
        gains.data(), samples, format, timestamps.data(), timestamps.data(), exposures.data(), tag6Value);
}

}  // namespace VL
