#pragma once

#include <cstdint>
#include <memory>

#include "core/config/json.h"
#include "planedetector/patch_tracking_plane_detector.h"
#include "roomlayout/detected_plane_collector.h"
#include "roomlayout/plane_estimator.h"

namespace kv {

// Configuration keys and label-source names.
extern const char* const singleCameraOnlyKey;
extern const char* const detectorSettingsKey;
extern const char* const labelSettingsKey;
extern const char* const labelSourceKey;
extern const char* const labelSourceOffName;
extern const char* const labelSourceOneName;
extern const char* const labelSourceTwoName;

struct SegmentationPlaneEstimatorSettings {
    // 0 leaves the label image alone; 1 and 2 show it and turn it into the detector's mask.
    std::int32_t labelSource = 0;
    // Two-camera frames still go to the detector's single-image entry, with camera 0.
    bool singleCameraOnly = false;
    Json::object detectorSettings;
    std::shared_ptr<PatchTrackingPlaneDetector> detector;
    std::shared_ptr<DetectedPlaneCollector> collector;
};

// Reads the pipeline's whole configuration object; always true.
bool readSegmentationPlaneEstimatorSettings(SegmentationPlaneEstimatorSettings& settings,
                                            const Json::object& configuration);

// Stage-1 estimator that drives the horizontal-plane detector with the latest frame and pose and
// reports the planes it announces as ground planes.
class SegmentationPlaneEstimator : public PlaneEstimator {
  public:
    struct SegmentationEstimatorState : EstimatorState {
        std::int32_t labelSource = 0;
        bool singleCameraOnly = false;
        Json::object detectorSettings;
        std::shared_ptr<GrayCameraImage> cameraImage;
        std::shared_ptr<MultiCameraColorFrame> frame;
        std::shared_ptr<GrayCameraImage> labelImage;
        Affine3x4 pose;
        std::shared_ptr<PatchTrackingPlaneDetector> detector;
        std::shared_ptr<DetectedPlaneCollector> collector;
    };

    explicit SegmentationPlaneEstimator(const SegmentationPlaneEstimatorSettings& settings,
                                        DetectorModeFactory modeFactory = makeDetectorMode);

    void reset() override;
    State prepare(const PlaneKinds& kinds, TrackerDataSource* source) override;
    State process(const PlaneKinds& kinds, const std::shared_ptr<RoomLayoutDataSource>& source) override;
    std::vector<PlaneRecord> compute(const PlaneKinds& kinds, const State& state) override;

    const SegmentationPlaneEstimatorSettings& settings() const { return settings_; }

  private:
    void ensureDetector();
    std::shared_ptr<SegmentationEstimatorState> newState() const;
    static void applyLabelImage(SegmentationEstimatorState& state);
    static std::vector<PlaneRecord> detectPlanes(SegmentationEstimatorState& state);

    SegmentationPlaneEstimatorSettings settings_;
    DetectorModeFactory modeFactory_;
};

}  // namespace kv
