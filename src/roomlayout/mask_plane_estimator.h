#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/math/rigid_transform.h"
#include "roomlayout/depth_plane_segmentation.h"
#include "roomlayout/plane_estimator.h"
#include "sensor/frames/sensor_depth_frame_metadata.h"

namespace kv {

// An 8-bit image W × H, stride W.
struct LabelImage {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

// Each pass replaces every interior pixel by the OR (AND) of its cross and zeroes the border.
void bitwiseOrCrossFilter(LabelImage& image, int passes);
void bitwiseAndCrossFilter(LabelImage& image, int passes);
// Region numbers spread for display; 255 stays.
LabelImage labelDisplayImage(const LabelImage& labels);

// Stage 1 for a tracker's depth frame: the large planar regions in front of the camera as world
// planes with rectangular extents. Answers kind 0.
class MaskPlaneEstimator : public PlaneEstimator {
  public:
    struct MaskEstimatorState : EstimatorState {
        std::shared_ptr<DepthPlaneSegmentationParameters> segmentationParameters;
        PointImage pointImage;
        Affine3x4 currentCameraPose;
        SensorDepthFrameMetadata depthMetadata;
        Direction3d referenceDirection = unknownDirection();
    };

    void reset() override;
    State prepare(const PlaneKinds& kinds, TrackerDataSource* source) override;
    std::vector<PlaneRecord> compute(const PlaneKinds& kinds, const State& state) override;

    static std::vector<PlaneRecord> estimateMaskPlanes(const MaskEstimatorState& state);
    // The world points and pixels of the region's bounding-box corners; false when the region
    // has no usable box or a corner ray misses the plane.
    static bool projectRegionCorners(const PlaneEquation& plane, const SensorDepthFrameMetadata& metadata,
                                     const Affine3x4& pose, const LabelImage& labels, std::int32_t label,
                                     std::vector<Point3f>& worldPoints,
                                     std::vector<std::array<float, 2>>& pixels);
    static PlaneEquation transformPlaneToWorld(const PlaneEquation& plane, const Affine3x4& pose);
    static std::array<Point3f, 4> rectangleFromCorners(const std::array<Point3f, 4>& corners);
    // Turns a plane within 15 degrees of the reference direction to it.
    static void snapPlaneToReference(std::array<Point3f, 4>& points, PlaneEquation& plane,
                                     const Direction3d& v);

  private:
    std::shared_ptr<DepthPlaneSegmentationParameters> parameters_;
};

}  // namespace kv
