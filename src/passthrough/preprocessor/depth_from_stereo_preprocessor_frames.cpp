/*
 * Runs the per-frame work in two stages. The enqueue call warps both halves of a raw side-by-side
 * texture into rectified textures, shrinks them and starts reading them into pixel buffers; the
 * create call later maps those buffers and converts the pixels into a YCbCr frame with metadata.
 * The buffers and downsampledIntrinsics link the stages, so an enqueue must come before the first
 * create. Two further methods copy textures on the GPU. The methods return early while the state
 * is not ready, and otherwise need its OpenGL context to be current.
 */
#include <GL/glew.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "QV/DepthFromStereoPreprocessor.h"
#include "passthrough/preprocessor/depth_from_stereo_preprocessor_that.h"
#include "sensor/frames/color_frame_data.h"
#include "sensor/frames/multi_camera_color_frame_that.h"
#include "sensor/image/pixel_conversion.h"
#include "sensor/image/ycbcr_image_pools.h"

namespace QV {

namespace {

// The frames carry the rectified cameras of the stereo pair.
constexpr std::uint8_t kRectifiedStereoCameraModel = 6;
// One read-back buffer per camera of the pair.
constexpr std::int32_t kReadbackCameras = 2;

// Copies texels of mip level 0 without scaling or drawing, always to the destination's origin. The
// region must lie inside both textures, and their formats must be copy-compatible.
void copyTexture(std::uint32_t source, std::int32_t sourceX, std::int32_t sourceY, std::uint32_t destination,
                 std::int32_t width, std::int32_t height) {
    glCopyImageSubData(source, GL_TEXTURE_2D, 0, sourceX, sourceY, 0, destination, GL_TEXTURE_2D, 0, 0, 0, 0,
                       width, height, 1);
}

// Stretches the whole source image over the whole destination with linear filtering, colour only.
void blit(const kv::RenderTarget& from, std::int32_t fromWidth, std::int32_t fromHeight,
          const kv::RenderTarget& to, std::int32_t toWidth, std::int32_t toHeight) {
    glBlitNamedFramebuffer(from.framebuffer(), to.framebuffer(), 0, 0, fromWidth, fromHeight, 0, 0, toWidth,
                           toHeight, GL_COLOR_BUFFER_BIT, GL_LINEAR);
}

}  // namespace

// The raw texture holds camera 0 on the left and camera 1 on the right, so it must be at least 2 *
// imageWidth wide. The second argument is ignored.
void DepthFromStereoPreprocessor::enqueueGLTextureForUndistortAndRectification(std::uint32_t rawTexture,
                                                                               std::uint32_t) {
    That& t = *that_;
    if (!t.ready()) return;
    // Blending would mix the warped image with what the texture already holds. The caller's
    // setting is put back at the end.
    const bool blending = glIsEnabled(GL_BLEND) == GL_TRUE;
    if (blending) glDisable(GL_BLEND);

    const std::int32_t w = t.imageWidth, h = t.imageHeight;
    const std::int32_t dw = t.downsampledWidth, dh = t.downsampledHeight;
    for (std::uint32_t c = 0; c < 2; ++c) {
        kv::RenderTarget& full = *t.fullResolutionTargets[c];
        full.beginDrawing(true);
        // Acts on the bound framebuffer, so it has to follow beginDrawing. From here the mesh
        // draws straight into the rectified texture, the one copyFullResRectifiedRGBATextureTo
        // hands out, and the blits below read it through the same framebuffer.
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                               t.rectifiedRgbaTextures[c]->glName(), 0);
        // Camera c starts at x = c * w, so with w = 1280 camera 1 begins at 1280. The staging copy
        // gives the mesh a texture that holds one camera's image only.
        copyTexture(rawTexture, static_cast<std::int32_t>(c) * w, 0, t.rawStagingTexture->glName(), w, h);
        kv::UndistortRectifyPipeline::drawWarpMesh(t.undistortRectifyPipeline.get(),
                                                   t.rawStagingTexture->glName(), c);
        // Without downsampling the detail of the full image is kept: a detour through the half-size
        // image would blur it.
        if (dw == w && dh == h) {
            blit(full, w, h, *t.downsampledTargets[c], dw, dh);
        } else {
            // A linear blit mixes just the nearest 2 x 2 pixels, so going from 1280 to 320 in one
            // step would skip many; going through 640 uses more of them. Both cameras share the
            // half-size target, so each must finish its second blit before the other starts.
            blit(full, w, h, *t.halfResolutionTarget, w / 2, h / 2);
            blit(*t.halfResolutionTarget, w / 2, h / 2, *t.downsampledTargets[c], dw, dh);
        }
        full.endDrawing();
    }

    for (std::size_t c = 0; c < 2; ++c) {
        glBindFramebuffer(GL_FRAMEBUFFER, t.downsampledTargets[c]->framebuffer());
        glBindBuffer(GL_PIXEL_PACK_BUFFER, t.readbackBuffers[c]);
        // With a pack buffer bound, the null pointer means offset 0 in that buffer. The transfer
        // is queued, and the wait for it moves to the mapping in the create call.
        glReadPixels(0, 0, dw, dh, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
    }

    const VL::Intrinsics& r = t.stereoRectification.rectifiedIntrinsics;
    // The width ratio scales both axes. With r.width = 1280 and dw = 320, s is 0.25 and an fx of
    // 400 becomes 100.
    const float s = static_cast<float>(dw) / static_cast<float>(r.width);
    VL::Intrinsics& k = t.downsampledIntrinsics;
    // Copied whole first, so fields that are not overwritten below keep their rectified values.
    k = r;
    k.width = dw;
    k.height = dh;
    k.fx = r.fx * s;
    k.fy = r.fy * s;
    k.cx = r.cx * s;
    k.cy = r.cy * s;

    if (blending) glEnable(GL_BLEND);
}

// Each metadata array must hold at least min(cameraCount, 2) entries; they are read without a null
// or length check.
void DepthFromStereoPreprocessor::createRectifiedDownsampledMultiCameraColorFrameWithMetadata(
    VL::MultiCameraColorFrame& frame, std::int32_t cameraCount, const float* firstFloats,
    const float* secondFloats, const VL::WhiteBalanceGains* gains, const double* presentationTimestamps,
    const double* arrivalTimestamps, const double* exposureDurations, std::int32_t frameValue) {
    That& t = *that_;
    if (!t.ready()) return;
    // An empty frame goes in at once, so that an early return below leaves the caller without
    // cameras instead of with those of an older frame.
    frame.that()->frame = std::make_shared<kv::MultiCameraColorFrame>();
    // A cameraCount of 4 still yields two cameras, since only two read-back buffers exist.
    const std::int32_t n = std::min(cameraCount, kReadbackCameras);
    if (n <= 0) return;

    // Filled on the side and handed over only after the loop, so the caller gets either every
    // requested camera or none.
    auto made = std::make_shared<kv::MultiCameraColorFrame>();
    const std::int32_t w = t.downsampledIntrinsics.width, h = t.downsampledIntrinsics.height;
    kv::RgbaCameraImage scratch;
    for (std::int32_t i = 0; i < n; ++i) {
        const auto at = static_cast<std::size_t>(i);
        auto camera = std::make_shared<kv::ColorFrameData>();
        {
            const std::shared_ptr<kv::YCbCrImage> pooled = kv::YCbCrImagePools::instance().acquire(w, h);
            camera->setYCbCrImage(*pooled);
        }
        made->addCamera(camera);

        // Edited as a copy and written back once the pixels are converted.
        kv::CameraImageInfo info = camera->info;
        info.intrinsics = t.downsampledIntrinsics;
        if (at < t.stereoRectification.rectifiedExtrinsics.size())
            info.extrinsics = t.stereoRectification.rectifiedExtrinsics[at];
        info.presentationTimestamp = presentationTimestamps[at];
        info.arrivalTimestamp = arrivalTimestamps[at];
        info.exposureDuration = exposureDurations[at];
        info.whiteBalanceGains[0] = gains[at].getRedGain();
        info.whiteBalanceGains[1] = gains[at].getGreenGain();
        info.whiteBalanceGains[2] = gains[at].getBlueGain();
        info.tag2Float = firstFloats[at];
        info.tag11Float = secondFloats[at];
        info.cameraModelCode = kRectifiedStereoCameraModel;
        info.tag6Integer = static_cast<std::int64_t>(frameValue);

        camera->image->resize(w, h);
        // Allocates for the first camera only; the second has the same size and reuses the memory.
        if (scratch.width != w || scratch.height != h) scratch.allocate(w, h);

        glBindBuffer(GL_PIXEL_PACK_BUFFER, t.readbackBuffers[at]);
        // Waits here if the transfer queued by the enqueue call has not finished.
        const void* mapped = glMapBuffer(GL_PIXEL_PACK_BUFFER, GL_READ_ONLY);
        if (!mapped) {
            glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
            // Drops made together with any camera already converted, so the frame stays empty.
            return;
        }
        // The sizes are widened before multiplying, and the copy takes the rows as tightly packed,
        // 4 bytes a pixel, as they were read back.
        const std::size_t bytes = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
        if (bytes > 0) std::memcpy(scratch.pixels.data, mapped, bytes);
        // The mapped pointer ends here, which is why the pixels were copied to scratch first. The
        // buffer must also be unmapped before the next enqueue can read into it.
        glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);

        kv::YCbCrImage& image = *camera->image;
        // Holds bare pointers into scratch and the camera's image, so both have to stay alive and
        // keep their size until the conversion returns.
        kv::RgbToYCbCr420Params convert;
        convert.width = w;
        convert.height = h;
        convert.packed = scratch.pixels.data;
        convert.packedStride = scratch.stride;
        convert.y = image.luma.pixels.data;
        convert.yStride = image.luma.stride;
        convert.cbcr = image.chroma.pixels.data;
        convert.cbcrStride = image.chroma.stride;
        convert.variant = kv::kPackedRgbx;
        kv::convertRgbToYCbCr420(convert);
        camera->dropDerivedImages();
        camera->setCameraImageInfo(info);
    }
    frame.that()->frame = std::move(made);
}

// Delivers the full-size result of the latest enqueue, before downsampling. A camera index above 1
// is ignored, and the destination must hold at least imageWidth x imageHeight texels.
void DepthFromStereoPreprocessor::copyFullResRectifiedRGBATextureTo(std::uint32_t destinationTexture,
                                                                    std::uint32_t camera) {
    const That& t = *that_;
    if (!t.ready() || camera > 1) return;
    copyTexture(t.rectifiedRgbaTextures[camera]->glName(), 0, 0, destinationTexture, t.imageWidth,
                t.imageHeight);
}

// Tile indices count in units of the tile size: with width 1280, tileX = 1 starts at x = 1280.
// Sizes come from the caller and are not compared with the preprocessor's own.
void DepthFromStereoPreprocessor::copyRawTextureToTexture(std::uint32_t sourceTexture,
                                                          std::uint32_t destinationTexture,
                                                          std::int32_t width, std::int32_t height,
                                                          std::int32_t tileX, std::int32_t tileY) {
    if (!that_->ready()) return;
    copyTexture(sourceTexture, width * tileX, height * tileY, destinationTexture, width, height);
}

}  // namespace QV
