#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_set>

#include "core/config/json.h"
#include "core/dispatch/dispatch_queue.h"
#include "roomlayout/plane_estimator.h"
#include "roomlayout/plane_event_listener.h"
#include "roomlayout/room_layout_data_source.h"
#include "roomlayout/stage_factory.h"

namespace kv {

// The label of the pipeline's private queue; short enough to survive as a thread name.
extern const char* const roomLayoutQueueLabel;

// Turns the latest frame and pose into plane events. Each step prepares its two stages on the
// caller's thread and computes on a private serial queue of the lowest priority; a step that comes
// while a computation is in flight is skipped.
class RoomLayoutPipeline {
  public:
    RoomLayoutPipeline(std::int32_t stageOneKind, std::int32_t stageTwoKind, Json::object configuration,
                       StageFactories factories = StageFactories());
    // Waits for every queued block first.
    ~RoomLayoutPipeline();
    RoomLayoutPipeline(const RoomLayoutPipeline&) = delete;
    RoomLayoutPipeline& operator=(const RoomLayoutPipeline&) = delete;

    // One step. With wait, returns after the step's computation and its listener calls.
    void run(const std::shared_ptr<RoomLayoutDataSource>& source, const PlaneKinds& kinds, bool wait);
    // Waits for the running computation, resets both stages and forgets the published ids.
    void reset();
    // Not synchronised: set it before the first step.
    void setListener(PlaneEventListener* listener);
    // Returns once every block queued before has run.
    void drain();

    bool isBusy() const { return busy_.load(); }
    const cxx_dispatch_queue_t& queue() const { return queue_; }

  private:
    void computeStep(const PlaneKinds& kinds, const PlaneEstimator::State& stateOne,
                     const LayoutStage::State& stateTwo);

    std::int32_t stageOneKind_;
    std::int32_t stageTwoKind_;
    Json::object configuration_;
    StageFactories factories_;
    PlaneEventListener* listener_ = nullptr;
    std::unique_ptr<PlaneEstimator> stageOne_;
    std::unique_ptr<LayoutStage> stageTwo_;
    std::unordered_set<std::uint64_t> publishedIds_;
    cxx_dispatch_queue_t queue_;
    std::atomic<bool> busy_{false};
};

}  // namespace kv
