/*
 * Carries one step from two prepared states to listener calls. The state stage one returns is
 * handed to stage two, and computeStep then runs stage one's records through stage two and sorts
 * the outcome by publishedIds_. run, reset and drain meet at the serial queue; since listener
 * calls run on it, a listener that called drain or reset would deadlock.
 */
#include "roomlayout/room_layout_pipeline.h"

#include <utility>

namespace kv {

const char* const roomLayoutQueueLabel = "RoomLayout";

RoomLayoutPipeline::RoomLayoutPipeline(std::int32_t stageOneKind, std::int32_t stageTwoKind,
                                       Json::object configuration, StageFactories factories)
    : stageOneKind_(stageOneKind),
      stageTwoKind_(stageTwoKind),
      configuration_(std::move(configuration)),
      factories_(std::move(factories)),
      publishedIds_(8) {
    publishedIds_.max_load_factor(1.0f);
    queue_ = cxx_dispatch_queue_create(
        roomLayoutQueueLabel,
        cxx_dispatch_queue_attr_make_with_priority(CXX_DISPATCH_QUEUE_SERIAL, CXX_DISPATCH_PRIORITY_LOWEST));
}

RoomLayoutPipeline::~RoomLayoutPipeline() {
    // Queued blocks capture a raw this, so they must finish before the members they use are
    // destroyed.
    drain();
    queue_.reset();
}

void RoomLayoutPipeline::drain() {
    cxx_dispatch_sync(queue_, [] {});
}

void RoomLayoutPipeline::setListener(PlaneEventListener* listener) {
    listener_ = listener;
}

void RoomLayoutPipeline::run(const std::shared_ptr<RoomLayoutDataSource>& source, const PlaneKinds& kinds,
                             bool wait) {
    if (busy_.load()) return;
    // Stages are made once and kept. If a factory returns null the step is dropped, and the next
    // run asks that factory again.
    if (!stageOne_) stageOne_ = factories_.makeStageOne(stageOneKind_, configuration_);
    if (!stageTwo_) stageTwo_ = factories_.makeStageTwo(stageTwoKind_);
    if (!stageOne_ || !stageTwo_) return;

    PlaneEstimator::State stateOne = stageOne_->process(kinds, source);
    if (!stateOne) return;
    LayoutStage::State stateTwo = stageTwo_->process(kinds, source, stateOne);
    if (!stateTwo) return;

    // Set before the block is queued: the block clears the flag at its end, so setting it
    // afterwards could leave it true with nothing in flight.
    busy_.exchange(true);
    cxx_dispatch_async(queue_, 0,
                       [this, kinds, stateOne, stateTwo] { computeStep(kinds, stateOne, stateTwo); });
    if (wait) drain();
}

void RoomLayoutPipeline::computeStep(const PlaneKinds& kinds, const PlaneEstimator::State& stateOne,
                                     const LayoutStage::State& stateTwo) {
    // A stage that throws loses its step; the pipeline must not stay busy for ever because of it.
    try {
        std::vector<PlaneRecord> records = stageOne_->compute(kinds, stateOne);
        std::vector<PlaneRecord> published;
        published.reserve(records.size());
        std::vector<PlaneRecord> removed;
        stageTwo_->compute(records, stateTwo, published, removed);
        if (listener_ != nullptr) {
            for (const PlaneRecord& record : published) {
                // insert yields true just the first time an id is seen, so id 4 in two successive
                // steps gives an added call, then an updated one.
                if (publishedIds_.insert(record.id).second) {
                    listener_->onPlaneAdded(record);
                } else {
                    listener_->onPlaneUpdated(record);
                }
            }
            for (const PlaneRecord& record : removed)
                if (publishedIds_.count(record.id) != 0) listener_->onPlaneRemoved(record);
        }
    } catch (...) {
    }
    busy_.exchange(false);
}

void RoomLayoutPipeline::reset() {
    cxx_dispatch_sync(queue_, [this] {
        if (stageOne_) stageOne_->reset();
        if (stageTwo_) stageTwo_->reset();
        // Ids published before the reset are announced as added again when they come back.
        publishedIds_.clear();
        publishedIds_.rehash(8);
        busy_.exchange(false);
    });
}

}  // namespace kv
