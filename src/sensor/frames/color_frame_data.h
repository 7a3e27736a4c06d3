#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "VL/Intrinsics.h"
#include "VL/Matrix4.h"
#include "sensor/frames/camera_image_info.h"
#include "sensor/camera/extrinsics_values.h"
#include "sensor/camera/homography.h"
#include "sensor/camera/kb_intrinsics_block.h"
#include "sensor/image/image.h"
#include "sensor/image/pixel_types.h"
#include "sensor/image/ycbcr_image.h"
#include "sensor/serialization/serializable.h"

namespace kv {

class RectificationMesh;

using GrayCameraImage = Image<std::uint8_t, CameraImageInfo>;
using RgbCameraImage = Image<KVVector3<std::uint8_t>, CameraImageInfo>;
using RgbaCameraImage = Image<KVVector4<std::uint8_t>, CameraImageInfo>;

// The stereo rectification attached to a colour frame: the warp mesh of its rectified view and up
// to two already rectified or undistorted grey images made by other producers.
struct ColorFrameRectification {
    std::shared_ptr<RectificationMesh> mesh;
    std::shared_ptr<GrayCameraImage> firstAlternativeImage;
    std::shared_ptr<GrayCameraImage> secondAlternativeImage;
};

// Every byte of the chroma plane set to 128, the plane sized to half the luma plane.
void setNeutralChroma(YCbCrImage& image);

// The record behind a colour frame: metadata, YCbCr 4:2:0 pixels and the products derived from
// them. The frame's info, its image's info and the luma plane's info are kept equal. Used by one
// thread at a time, except undistorted(), which serialises itself. Its tagged form is the colour-
// frame record, with the image as JPEG.
class ColorFrameData : public Serializable {
  public:
    // Declared in the reverse of the order in which they are released.
    CameraImageInfo info;
    // The RGB conversion, made on first request and kept until an operation replaces the pixels.
    std::shared_ptr<RgbCameraImage> rgbCache;
    std::shared_ptr<YCbCrImage> image;
    std::mutex undistortLock;
    std::shared_ptr<ColorFrameData> undistortedCache;

    ColorFrameData();
    ColorFrameData(const ColorFrameData&) = delete;
    ColorFrameData& operator=(const ColorFrameData&) = delete;

    uint64_t serialize(SerializationBuffer& buffer) const override;
    // Reads the metadata in front of the image; the image is not read.
    uint64_t deserialize(const ByteBuffer& bytes, uint64_t offset) override;

    int32_t width() const { return info.intrinsics.width; }
    int32_t height() const { return info.intrinsics.height; }

    void setCameraImageInfo(const CameraImageInfo& newInfo);
    // Copies both planes (sizes, strides, pixels, and the luma plane's info); the frame's info stays.
    void setYCbCrImage(const YCbCrImage& source);
    // Copies the grey image into the luma plane, its info included.
    void setYImage(const GrayCameraImage& source);
    // The luma plane (with the frame's info) into target.
    void copyYImageTo(GrayCameraImage& target) const;
    // The luma plane, keeping the whole YCbCr image alive.
    std::shared_ptr<GrayCameraImage> sharedYImage() const;

    uint8_t* yData() const { return image->luma.pixels.data; }
    uint64_t ySize() const;
    uint8_t* cbcrData() const { return image->chroma.pixels.data; }
    uint64_t cbcrSize() const;
    uint8_t* rgbData();
    uint64_t rgbSize();

    // Converts into the caller's image, sized to the frame when it differs; the target takes the
    // luma plane's info.
    void toRgbImage(RgbCameraImage& target) const;
    void toRgbaImage(RgbaCameraImage& target) const;
    // The target gets this frame's info and a copy of the whole YCbCr image.
    void deepCopyTo(ColorFrameData& target) const;

    // Halves the frame into target (which may be this frame): pixels, and the size, focal lengths
    // and principal point of the pinhole and Kannala-Brandt intrinsics. With skipChroma the target's
    // chroma plane is sized but not written.
    void downsample2x(ColorFrameData& target, bool skipChroma);
    // Halves the frame twice, in place.
    void downsample4x4InPlace(bool skipChroma);

    // Resamples the frame, taken through the fisheye camera, into the pinhole view of the same size
    // (rotated by the homography, rectified from raw pinhole pixel, when one is given); the chroma
    // is resampled too with withColour, else neutral. The info then names the pinhole camera
    // (infoIntrinsics when given), the new extrinsics when given, and no fisheye camera. Nothing
    // changes when no table can be built for the frame's size.
    void convertKBToPinhole(const KBIntrinsicsBlock& fisheye, const VL::Intrinsics& pinhole,
                            const Homography* homography, const VL::Intrinsics* infoIntrinsics,
                            const ExtrinsicsValues* extrinsics, bool withColour);

    // The pinhole intrinsics from the Kannala-Brandt block: its size and centre, its focal lengths
    // times scale, no distortion.
    void approximatePinholeFromKB(double scale);

    // The frame without lens distortion. preferAlternative takes the rectification's first (else
    // second) alternative image when there is one, as a new frame each time. Otherwise the cached
    // undistorted frame is returned: kept while the presentation timestamp is unchanged (and known),
    // else replaced by a newly computed frame, so frames handed out earlier keep their pixels.
    std::shared_ptr<ColorFrameData> undistorted(bool preferAlternative);

    // The rectified view's intrinsics; width and height 0 and NaN parameters without a mesh.
    VL::Intrinsics rectifiedIntrinsics() const;

    const std::shared_ptr<ColorFrameRectification>& rectification() const { return rectification_; }
    void setRectification(std::shared_ptr<ColorFrameRectification> rectification) {
        rectification_ = std::move(rectification);
    }

    VL::Matrix4 glProjectionMatrix() const;

    // Drops the products computed from the pixels, after the pixels were replaced in place.
    void dropDerivedImages();

  private:
    std::shared_ptr<ColorFrameRectification> rectification_;
};

}  // namespace kv
