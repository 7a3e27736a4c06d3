#pragma once

#include <cstdint>

#include "VL/Export.h"
#include "VL/Intrinsics.h"
#include "VL/Matrix4.h"
#include "VL/Mesh.h"

namespace VL {

// Which image a colour frame sends through shared memory.
enum RequestedImage : std::int32_t {
    OwnImage = 0,
    // The own image, followed by the rectification mesh when the frame has one.
    OwnImageAndMesh = 1,
    // The first alternative (rectified) image, else the second, else the own image.
    FirstAlternative = 2,
    // The second alternative image, else the own image; also what any other value asks for.
    SecondAlternative = 3,
};

// What a frame read from shared memory does with the pixel bytes.
enum Ownership : std::int32_t {
    // The pixels are copied into memory the frame owns.
    Copy = 0,
    // The luma plane refers to the caller's bytes, which must stay alive and unchanged for as long as
    // the frame, or any frame sharing its data, is used. Any non-zero value means this.
    Reference = 1,
};

// One camera image (YCbCr 4:2:0) with its calibration and timestamps. Copies share the pixel data;
// the frame is valid when its pinhole intrinsics are.
class VL_EXPORT ColorFrame {
  public:
    struct That;

    // A frame with new, empty data: not valid until data with valid intrinsics is given.
    ColorFrame();
    ColorFrame(const ColorFrame& other);
    // Adopts the record, which this frame then owns.
    explicit ColorFrame(That* that);
    ~ColorFrame();
    ColorFrame& operator=(const ColorFrame& other);

    bool isValid() const;
    // -1 when the frame is not valid.
    int width() const;
    int height() const;
    Intrinsics intrinsics() const;

    // The planes, null and 0 when the frame is not valid. The luma plane has height rows of
    // ySize() / height bytes; the chroma plane height / 2 rows of interleaved Cb, Cr pairs.
    const std::uint8_t* yData() const;
    std::uint64_t ySize() const;
    const std::uint8_t* cbcrData() const;
    std::uint64_t cbcrSize() const;
    // R, G, B rows of 3 * width bytes, converted on first use and kept.
    const std::uint8_t* rgbData() const;
    std::uint64_t rgbSize() const;

    // Seconds; NaN when unknown.
    double timestamp() const;
    double endOfExposureTimestamp() const;
    double presentationTimestamp() const;
    double arrivalTimestamp() const;
    double endOfPreprocessingTimestamp() const;

    Matrix4 firstCameraFromCameraExtrinsic() const;
    // All NaN without a rectification mesh.
    Matrix4 firstCameraFromRectifiedCameraExtrinsic() const;
    Matrix4 rawFromRectified() const;
    // 0 x 0 with NaN parameters without a rectification mesh.
    Intrinsics rectifiedIntrinsics() const;
    // OpenGL projection of the pinhole camera, distortion ignored, near 0.1, far 20.
    Matrix4 glProjectionMatrix() const;

    // The frame without lens distortion; the frame itself when it has none.
    ColorFrame undistorted() const;
    // The rectification mesh as a grid of (x, y, 0) vertices coloured (1, 0, 0) with the fisheye
    // texture coordinates; an empty mesh without one.
    void copyRectificationMesh(Mesh& mesh) const;
    // Halves this frame into target's data, which every frame sharing it sees.
    void downsample2x(ColorFrame& target, bool skipChroma) const;
    // Quarters this frame's data in place.
    void downsample4x4InPlace(bool skipChroma);
    // RGB PNG, or grey PNG when the frame has no chroma. False when the file cannot be written.
    bool saveImageToPngFile(const char* path) const;

    // With a null destination, the byte count of the frame in shared memory; otherwise writes it and
    // returns the bytes written, or 0 when availableBytes is too small for it.
    std::uint64_t serializeToSharedMemory(std::uint8_t* destination, std::uint64_t availableBytes,
                                          RequestedImage requestedImage) const;
    // Replaces this frame's data with the frame read from the bytes; returns the bytes consumed (0
    // when not even the first header fits). Never reads past availableBytes.
    std::uint64_t deserializeFromSharedMemory(const std::uint8_t* source, std::uint64_t availableBytes,
                                              Ownership ownership);

    That* that() const { return that_; }

  private:
    That* that_;
};

// A frame with new, empty data; the arguments are not read, so the frame is not valid.
VL_EXPORT ColorFrame createColorFrameFromRawData(const std::uint8_t* bytes, std::uint64_t byteCount,
                                                 const std::uint8_t* secondBytes, double timestamp);

}  // namespace VL
