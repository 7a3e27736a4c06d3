#pragma once

#include <cstdint>
#include <unordered_map>

#include "roomlayout/plane_estimator.h"
#include "sensor/frames/sensor_depth_frame_metadata.h"

namespace kv {

// Stage 2 that keeps mask planes across runs under its own ids, merging each new one into a held
// plane of similar orientation and position, and withdraws planes unseen for 5 s of depth time.
class TrackerLayoutStage : public LayoutStage {
  public:
    struct TrackerLayoutStageState : EstimatorState {
        SensorDepthFrameMetadata depthFrameMetadata;
    };

    void reset() override;
    // No state without a tracker or without a current depth frame.
    State prepare(const PlaneKinds& kinds, TrackerDataSource* source,
                  const PlaneEstimator::State& stageOneState) override;
    void compute(const std::vector<PlaneRecord>& records, const State& state,
                 std::vector<PlaneRecord>& published, std::vector<PlaneRecord>& removed) override;

    std::unordered_map<std::uint64_t, PlaneRecord> trackedPlanes;
    std::uint64_t nextPlaneId = 0;
};

}  // namespace kv
