#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "QV/RoomLayoutEstimation.h"
#include "core/config/json.h"
#include "core/math/nan.h"
#include "roomlayout/plane_store.h"
#include "roomlayout/room_layout_pipeline.h"
#include "roomlayout/stage_factory.h"
#include "roomlayout/tracker_room_layout_adapter.h"

namespace kv {

// The configuration the front end hands its pipeline.
Json::object builtInRoomLayoutConfiguration();

}  // namespace kv

struct QV::RoomLayoutEstimation::That {
    std::shared_ptr<kv::TrackerRoomLayoutAdapter> dataSource;
    std::int32_t stageOneKind = 0;
    std::int32_t stageTwoKind = 0;
    kv::Json::object configuration;
    std::unique_ptr<kv::PlaneStore> planeStore;
    std::unique_ptr<kv::RoomLayoutPipeline> pipeline;
    // With the gate on, the ground is requested when enough arrival time has passed.
    bool timeGated = true;
    bool forceStep = false;
    double lastStepTime = kv::unknownDouble();
    double frameTime = kv::unknownDouble();
    std::int32_t stepPeriod = 1;
    std::int32_t frameCount = 0;
    VL::Matrix4 rawLeftFromRectifiedLeft;
    VL::Matrix4 rawRightFromRectifiedRight;
    float rectifiedFocalScale = 0.7f;
    // How the pipeline makes its stages.
    kv::StageFactories stageFactories;
    // The handles sharing this record.
    std::atomic<int> handles{0};

    That() = default;
    That(const That&) = delete;
    That& operator=(const That&) = delete;
    // The pipeline goes first: it waits for its queue, whose listener calls reach the store.
    ~That();

    // (Re)builds configuration, data source, pipeline and plane store.
    void initialise();
    // Computes the two rectification transforms from the frame.
    void computeRectification(const VL::MultiCameraColorFrame& frame);
    void runGatedStep();
};
