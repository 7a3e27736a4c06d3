#pragma once

#include <cstdint>
#include <vector>

#include "VL/Export.h"
#include "VL/Extrinsics.h"
#include "VL/Intrinsics.h"
#include "VL/KBIntrinsics.h"
#include "VL/Matrix4.h"
#include "VL/MultiCameraColorFrame.h"
#include "VL/WhiteBalanceGains.h"

namespace QV {

// Rectifies the raw fisheye images of a stereo pair, held side by side in an OpenGL texture, on the
// graphics processor: full-resolution rectified RGBA textures for display, and a downsampled
// rectified multi-camera frame for the depth-from-stereo front end. The rectification is computed
// once, at construction, and baked into one warp mesh per camera.
//
// Everything except the camera queries issues GL commands on the context that was current when the
// preprocessor was constructed, which must be current on the calling thread; the destructor too.
// The class takes no lock: calls on one instance must not overlap.
class VL_EXPORT DepthFromStereoPreprocessor {
  public:
    struct That;

    // Unset: the camera queries answer unset values, the per-frame operations do nothing.
    DepthFromStereoPreprocessor();
    // cameraKbIntrinsics and cameraExtrinsics (each camera's pose in camera 0's frame) hold at least
    // cameraCount entries, cameraCount is at least 2; each camera image is imageWidth x imageHeight,
    // and the frames are downsampled by 2 x downsamplingLevel (not at all for 0). Throws
    // std::invalid_argument for other arguments and std::runtime_error without a current context of
    // OpenGL 4.5 (or with the direct-state-access and copy-image extensions), both before any GL
    // object is made.
    DepthFromStereoPreprocessor(const std::vector<VL::KBIntrinsics>& cameraKbIntrinsics,
                                const std::vector<VL::Extrinsics>& cameraExtrinsics,
                                float focalLengthMultiplier, std::int32_t imageWidth,
                                std::int32_t imageHeight, std::int32_t downsamplingLevel,
                                std::int32_t cameraCount);
    // Adopts the record.
    explicit DepthFromStereoPreprocessor(That* that);
    ~DepthFromStereoPreprocessor();
    DepthFromStereoPreprocessor(const DepthFromStereoPreprocessor&) = delete;
    DepthFromStereoPreprocessor& operator=(const DepthFromStereoPreprocessor&) = delete;

    // Releases the render targets and read-back buffers; the per-frame operations do nothing
    // afterwards. The camera queries stay valid.
    void destroyGL();

    // Rectified camera frame to raw camera frame of camera 0, or of camera 1 for any other number.
    VL::Matrix4 getRawCameraFromRectifiedCamera(std::int32_t camera) const;
    // The full-resolution rectified pinhole camera shared by cameras 0 and 1.
    VL::Intrinsics getRectifiedPHIntrinsics() const;

    // Rectifies both halves of rawTexture (camera 0 in columns 0 to imageWidth - 1, camera 1 after
    // it; 32-bit pixels), downsamples them and starts reading them back without waiting. Blending
    // is as it was afterwards; framebuffer 0 and pixel-pack buffer 0 are bound.
    void enqueueGLTextureForUndistortAndRectification(std::uint32_t rawTexture, std::uint32_t unused);
    // Replaces the frame's data by the images of the last enqueue as YCbCr 4:2:0 cameras (at most
    // two) with the rectified geometry and the caller's metadata, one array entry per camera. Waits
    // for the read-back. The frame is left without cameras when a read-back cannot be mapped.
    void createRectifiedDownsampledMultiCameraColorFrameWithMetadata(
        VL::MultiCameraColorFrame& frame, std::int32_t cameraCount, const float* firstFloats,
        const float* secondFloats, const VL::WhiteBalanceGains* gains, const double* presentationTimestamps,
        const double* arrivalTimestamps, const double* exposureDurations, std::int32_t frameValue);
    // Copies camera 0's or 1's full-resolution rectified image to the destination texture's origin;
    // other camera numbers copy nothing.
    void copyFullResRectifiedRGBATextureTo(std::uint32_t destinationTexture, std::uint32_t camera);
    // Copies the width x height tile (tileX, tileY) of the source texture to the destination's origin.
    void copyRawTextureToTexture(std::uint32_t sourceTexture, std::uint32_t destinationTexture,
                                 std::int32_t width, std::int32_t height, std::int32_t tileX,
                                 std::int32_t tileY);

    That* that() const { return that_; }

  private:
    That* that_;
};

}  // namespace QV
