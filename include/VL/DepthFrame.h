#pragma once

#include <cstdint>

#include "VL/ColorFrame.h"
#include "VL/Export.h"
#include "VL/Intrinsics.h"
#include "VL/Matrix4.h"
#include "VL/Vector.h"

namespace VL {

// One depth image with its metadata and the raw sensor frame it was measured from. Copies share
// the data and the conversions already made; the depth (millimetres, NaN for no depth) is computed
// from the raw frame the first time anything needs it. A frame is used from one thread at a time.
class VL_EXPORT DepthFrame {
  public:
    struct That;

    // A frame without data: not valid.
    DepthFrame();
    DepthFrame(const DepthFrame& other);
    // Adopts the record, which this frame then owns.
    explicit DepthFrame(That* that);
    ~DepthFrame();
    DepthFrame& operator=(const DepthFrame& other);

    bool isValid() const;
    // -1 when the frame is not valid.
    int width() const;
    int height() const;
    // 0 x 0 with NaN parameters without data.
    Intrinsics intrinsics() const;
    // Seconds; NaN when the frame is not valid.
    double timestamp() const;
    double arrivalTimestamp() const;
    // OpenGL projection of the depth camera, distortion ignored, near 0.1, far 20; all NaN when
    // the frame is not valid.
    Matrix4 glProjectionMatrix() const;

    // width x height values row by row, kept while the frame's data is; null when not valid.
    const float* depthInMillimeters() const;
    const float* depthInMeters() const;
    // Millimetres truncated to 16 bits; no depth (and anything not positive) is 0.
    const std::uint16_t* convertDepthToUShortInMillimeters() const;
    // A colour picture of the raw sensor values, width x height RGBA pixels; pixels without a
    // value are transparent black. Recomputed on every call; null without data.
    const std::uint8_t* convertDepthToRgba() const;

    // Millimetres at (column, row); NaN outside the image or when the frame is not valid.
    float operator()(int column, int row) const;
    // The point (millimetres, depth camera frame) seen at (row, column); note the order.
    Vector3<float> unprojectPoint(int row, int column) const;
    // Whether the depth is registered to the camera of that colour frame's camera-model code.
    bool isRegisteredTo(const ColorFrame& colorFrame) const;
    // Recomputes the depth with the lens-distortion correction when the sensor allows it.
    bool applyExpensiveCorrection();
    // Pose of the visible-light camera in the depth camera's frame; all NaN when unknown.
    Matrix4 visibleCameraPoseInDepthCoordinateFrame() const;

    // With a null destination, the byte count of the frame in shared memory; otherwise writes it and
    // returns the bytes written, or 0 when availableBytes is too small for it. The image choice
    // does not apply to depth frames.
    std::uint64_t serializeToSharedMemory(std::uint8_t* destination, std::uint64_t availableBytes,
                                          RequestedImage requestedImage) const;
    // Replaces this frame's data with the frame read from the bytes (the depth pixels are always
    // copied); returns the bytes consumed, 0 when not even the first header matched.
    std::uint64_t deserializeFromSharedMemory(const std::uint8_t* source, std::uint64_t availableBytes,
                                              Ownership ownership);

    That* that() const { return that_; }

  private:
    That* that_;
};

}  // namespace VL
