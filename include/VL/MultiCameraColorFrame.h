#pragma once

#include <cstdint>

#include "VL/ColorFrame.h"
#include "VL/Export.h"
#include "VL/Extrinsics.h"
#include "VL/Intrinsics.h"
#include "VL/KBIntrinsics.h"
#include "VL/Matrix4.h"
#include "VL/WhiteBalanceGains.h"

namespace VL {

// The caller's pixel buffer: its first byte and the number of bytes it holds.
struct VL_EXPORT SampleBuffer {
    const std::uint8_t* data = nullptr;
    std::int32_t size = 0;
};

// The images the headset's cameras took at one moment (the stereo pair first), each a colour frame
// with its own calibration and timestamps. Copies share the cameras: a change made through one copy
// is seen by all. Camera numbers outside the frame give an invalid frame, false, -1 or NaN.
class VL_EXPORT MultiCameraColorFrame {
  public:
    struct That;

    // A frame without data and without cameras.
    MultiCameraColorFrame();
    MultiCameraColorFrame(const MultiCameraColorFrame& other);
    ~MultiCameraColorFrame();
    MultiCameraColorFrame& operator=(const MultiCameraColorFrame& other);

    int getNumberOfCameras() const;
    bool isValid(int camera) const;
    // Shares the camera's data when the camera is valid, else a frame without data.
    ColorFrame getColorFrame(int camera) const;
    // Shares the camera's data whether or not it is valid: the same pixels, no undistortion.
    ColorFrame undistorted(int camera) const;
    int width(int camera) const;
    int height(int camera) const;

    // Seconds; NaN for a camera the frame does not have.
    double timestamp(int camera) const;
    double endOfExposureTimestamp(int camera) const;
    double arrivalTimestamp(int camera) const;
    double endOfPreprocessingTimestamp(int camera) const;

    // The camera's pose in the first camera's frame; all NaN when the camera is not valid.
    Matrix4 firstCameraFromCameraExtrinsic(int camera) const;
    // The identity until the frame has been rectified.
    Matrix4 firstCameraRawFromFirstCameraRectified() const;

    // The rectified pinhole camera shared by cameras 0 and 1 (their fisheye focal lengths times
    // scale), the two fisheye cameras, and each camera's raw-from-rectified transform. False, with
    // nothing written, when the frame has fewer than two cameras.
    bool computeRectifiedStereoCalibration(double scale, Intrinsics* rectified, KBIntrinsics* fisheye,
                                           Matrix4* rawFromRectified) const;

    // Resamples every camera's fisheye image into a pinhole view, in place. approximate first gives
    // every camera the pinhole camera of its fisheye focal lengths times scale; rectify turns cameras
    // 0 and 1 into the common rectified stereo camera (and, with publish, offers camera 0's
    // transform to the camera registry); chroma resamples the colour of a rectified frame too, which
    // is neutral otherwise. Nothing happens when camera 0 was rectified already or has no usable
    // fisheye camera. Throws std::out_of_range for a frame without cameras.
    void convertKBToPH(bool rectify, bool approximate, double scale, bool publish, bool chroma);

    // Quarters every valid camera in place; with skipChroma only the luma is computed.
    void downsample4x4InPlace(bool skipChroma);
    // Gives target new cameras, each this frame's camera at half size; a camera that is not valid is
    // carried over with its metadata and no pixels.
    void downsampleColorFrames2x(MultiCameraColorFrame& target, bool skipChroma) const;

    // The cameras in shared memory: u64 N, then per camera a u64 length L and the camera's colour-
    // frame record, the next camera's length placed as far beyond the start of a record as the form
    // so far is long (the layout the tracking service reads). Returns the form's size, 8 + the sum
    // of (8 + L); the bytes written reach further for two or more cameras. At most maxCameras are
    // written (none when negative). With a null destination nothing is written; otherwise 0, with
    // nothing written, when availableBytes is smaller than the bytes the form reaches.
    std::uint64_t serializeToSharedMemory(std::uint8_t* destination, std::uint64_t availableBytes,
                                          int maxCameras, RequestedImage requestedImage) const;
    // Replaces the cameras with those read from the form above; returns the form's size. 0, with the
    // frame left without cameras, when the count or a record does not lie within availableBytes.
    std::uint64_t deserializeFromSharedMemory(const std::uint8_t* source, std::uint64_t availableBytes,
                                              Ownership ownership);

    That* that() const { return that_; }

  private:
    That* that_;
};

// Builds the frame's cameras from the caller's pixels. The format names the layout: "korvo_rgba"
// (RGBA cameras side by side in samples[0]), "korvo_yuyv" (packed YUYV cameras side by side),
// "korvo_4cam" (four grey cameras side by side, in the column order 2, 3, 0, 1), or any other name
// for one grey buffer per camera (samples[i]). Each camera's size is that of its pinhole camera
// when valid, else of its fisheye camera. False, leaving the frame without cameras, when a buffer
// does not hold the rows the layout reads, for "korvo_4cam" with other than four cameras, for
// "android_yuv" (which has no conversion) and for YUYV cameras of odd width.
VL_EXPORT bool createMultiCameraColorFrameWithMetadata(
    MultiCameraColorFrame& frame, int cameraCount, const Intrinsics* intrinsics, const KBIntrinsics* fisheye,
    const Extrinsics* extrinsics, const float* tag2Values, const float* tag11Values,
    const WhiteBalanceGains* gains, const SampleBuffer* samples, const char* format,
    const double* presentationTimestamps, const double* arrivalTimestamps, const double* exposureDurations,
    std::int32_t tag6Value);

// As above with width x height cameras of identity pinhole intrinsics, unknown fisheye intrinsics,
// identity extrinsics, unknown gains, both timestamps the given one and 0.03 s exposures.
VL_EXPORT bool createMultiCameraColorFrame(MultiCameraColorFrame& frame, int cameraCount, int width,
                                           int height, const SampleBuffer* samples, const char* format,
                                           double timestamp, std::int32_t tag6Value);

}  // namespace VL
