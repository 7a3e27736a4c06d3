#pragma once

#include <array>
#include <memory>
#include <vector>

#include "roomlayout/geometric_estimator_state.h"

namespace kv {

// (a x + b y + c z + d) / |(a, b, c)|, the sum rounded to float before the division.
float signedPlaneDistance(const PlaneEquation& plane, const Point3f& p);

// Stage 1 for a tracker's sparse map: the ground from the heights of the map points and walls as
// vertical planes through long, near-horizontal map segments. Answers kinds 1 and 2.
class GeometricPlaneEstimator : public PlaneEstimator {
  public:
    void reset() override;
    State prepare(const PlaneKinds& kinds, TrackerDataSource* source) override;
    std::vector<PlaneRecord> compute(const PlaneKinds& kinds, const State& state) override;

    static std::vector<PlaneRecord> estimateGround(const GeometricEstimatorState& state);
    static std::vector<PlaneRecord> estimateWalls(const GeometricEstimatorState& state);
    // The wall's extent: bottom-left, top-left, bottom-right, top-right (y down).
    static std::array<Point3f, 4> wallExtentPolygon(const std::vector<Point3f>& points,
                                                    const PlaneEquation& plane);

    const GeometricEstimatorParameters parameters{};

  private:
    // Created from the camera height at the first ground request after construction or reset.
    std::shared_ptr<GroundSearchSettings> groundSettings_;
};

}  // namespace kv
