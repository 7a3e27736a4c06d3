#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/config/json.h"
#include "roomlayout/plane_estimator.h"

namespace kv {

// The stages the pipeline builds for its kinds; null for a kind this library has no stage of.
std::unique_ptr<PlaneEstimator> makePlaneEstimator(std::int32_t kind, const Json::object& configuration);
std::unique_ptr<LayoutStage> makeLayoutStage(std::int32_t kind);

// How a pipeline makes its stages; tests put their own stages in.
struct StageFactories {
    std::function<std::unique_ptr<PlaneEstimator>(std::int32_t kind, const Json::object& configuration)>
        makeStageOne = makePlaneEstimator;
    std::function<std::unique_ptr<LayoutStage>(std::int32_t kind)> makeStageTwo = makeLayoutStage;
};

}  // namespace kv
