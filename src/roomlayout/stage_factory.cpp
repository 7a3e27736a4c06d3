#include "roomlayout/stage_factory.h"

namespace kv {

std::unique_ptr<PlaneEstimator> makePlaneEstimator(std::int32_t, const Json::object&) {
    return nullptr;
}

std::unique_ptr<LayoutStage> makeLayoutStage(std::int32_t) {
    return nullptr;
}

}  // namespace kv
