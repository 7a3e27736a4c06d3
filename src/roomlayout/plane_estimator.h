#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "planes/plane_record.h"
#include "roomlayout/room_layout_data_source.h"
#include "roomlayout/tracker_data_source.h"

namespace kv {

using PlaneKinds = std::vector<std::int32_t>;

// The tracker behind a data source, or null when the source is not a tracker.
TrackerDataSource* trackerDataSourceOf(const std::shared_ptr<RoomLayoutDataSource>& source);

// Stage 1 of the pipeline: finds planes. process runs on the application's thread and gathers the
// step's inputs; compute runs on the pipeline's queue.
class PlaneEstimator {
  public:
    struct EstimatorState {
        virtual ~EstimatorState() = default;
    };
    using State = std::shared_ptr<EstimatorState>;

    virtual ~PlaneEstimator() = default;
    // Forgets everything learned across steps.
    virtual void reset() = 0;
    // The step's inputs, or null when the step cannot run.
    virtual State prepare(const PlaneKinds& kinds, TrackerDataSource* source) = 0;
    // The entry the pipeline calls: prepare with the source's tracker, if it is one.
    virtual State process(const PlaneKinds& kinds, const std::shared_ptr<RoomLayoutDataSource>& source) {
        return prepare(kinds, trackerDataSourceOf(source));
    }
    virtual std::vector<PlaneRecord> compute(const PlaneKinds& kinds, const State& state) = 0;
};

// Stage 2 of the pipeline: turns the estimator's planes into the planes to publish and to remove.
class LayoutStage {
  public:
    struct EstimatorState {
        virtual ~EstimatorState() = default;
    };
    using State = std::shared_ptr<EstimatorState>;

    virtual ~LayoutStage() = default;
    virtual void reset() = 0;
    virtual State prepare(const PlaneKinds& kinds, TrackerDataSource* source,
                          const PlaneEstimator::State& stageOneState) = 0;
    virtual State process(const PlaneKinds& kinds, const std::shared_ptr<RoomLayoutDataSource>& source,
                          const PlaneEstimator::State& stageOneState) {
        return prepare(kinds, trackerDataSourceOf(source), stageOneState);
    }
    virtual void compute(const std::vector<PlaneRecord>& records, const State& state,
                         std::vector<PlaneRecord>& published, std::vector<PlaneRecord>& removed) = 0;
};

}  // namespace kv
