#pragma once

#include <functional>
#include <memory>

#include "core/math/rigid_transform.h"
#include "planedetector/detector_settings.h"
#include "planedetector/horizontal_plane.h"
#include "sensor/frames/color_frame_data.h"

namespace kv {

class MultiCameraColorFrame;

// One way of finding horizontal planes; the facade builds exactly one.
class DetectorMode {
  public:
    virtual ~DetectorMode() = default;
    void setListener(DetectedPlaneListener* newListener) { listener = newListener; }
    // One camera frame with its camera-to-world pose; mask is given only to the modes that read one.
    virtual void process(const GrayCameraImage& image, const Affine3x4& pose,
                         const GrayCameraImage* mask) = 0;
    // A stereo frame (cameras 0 and 1); only the point triangulator takes these.
    virtual void processMultiCamera(const MultiCameraColorFrame& frame, const Affine3x4& pose,
                                    const GrayCameraImage& mask) = 0;

    DetectedPlaneListener* listener = nullptr;
};

// The mode object for a mode number; null for numbers without a mode in this library.
std::unique_ptr<DetectorMode> makeDetectorMode(std::int32_t mode,
                                               const PatchTrackingPlaneDetectorSettings& settings);

using DetectorModeFactory = std::function<std::unique_ptr<DetectorMode>(
    std::int32_t mode, const PatchTrackingPlaneDetectorSettings& settings)>;

// Finds horizontal planes below a moving camera in its grey images, through the mode the settings
// select. No thread and no lock of its own: use it from one thread at a time.
class PatchTrackingPlaneDetector {
  public:
    explicit PatchTrackingPlaneDetector(const PatchTrackingPlaneDetectorSettings& settings,
                                        const DetectorModeFactory& factory = makeDetectorMode);
    ~PatchTrackingPlaneDetector();
    PatchTrackingPlaneDetector(const PatchTrackingPlaneDetector&) = delete;
    PatchTrackingPlaneDetector& operator=(const PatchTrackingPlaneDetector&) = delete;

    void process(const GrayCameraImage& image, const Affine3x4& pose, const GrayCameraImage& mask);
    void processMultiCamera(const MultiCameraColorFrame& frame, const Affine3x4& pose,
                            const GrayCameraImage& mask);
    // Whether the mode picks its samples from a semantic mask, which the caller then has to build.
    bool usesSemanticMask() const;
    void setListener(DetectedPlaneListener* listener);

    const PatchTrackingPlaneDetectorSettings& settings() const { return settings_; }

  private:
    DetectorMode* selected() const;

    PatchTrackingPlaneDetectorSettings settings_;
    // Modes 1 to 4; at most the selected one exists.
    std::unique_ptr<DetectorMode> modes_[4];
};

}  // namespace kv
