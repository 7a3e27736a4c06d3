/*
 * Forwards each batch of records unchanged as the planes to publish and reports none as removed.
 * It needs nothing from the data source, so prepare and process ignore their arguments and return
 * an empty, non-null state.
 */
#pragma once

#include "roomlayout/plane_estimator.h"

namespace kv {

// Stage 2 that publishes the estimator's records as they come, whatever they hold.
class PassThroughLayoutStage : public LayoutStage {
  public:
    void reset() override {}
    State prepare(const PlaneKinds&, TrackerDataSource*, const PlaneEstimator::State&) override {
        return std::make_shared<EstimatorState>();
    }
    State process(const PlaneKinds&, const std::shared_ptr<RoomLayoutDataSource>&,
                  const PlaneEstimator::State&) override {
        return std::make_shared<EstimatorState>();
    }
    void compute(const std::vector<PlaneRecord>& records, const State&, std::vector<PlaneRecord>& published,
                 std::vector<PlaneRecord>& removed) override {
        // Entries left in the caller's list would otherwise count as removals.
        removed.clear();
        published = records;
    }
};

}  // namespace kv
