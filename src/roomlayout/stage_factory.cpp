/*
 * Maps kind numbers to concrete stages. The two stages are numbered separately, so 0 means
 * GeometricPlaneEstimator in one function and RoomLayoutAssembler in the other. StageFactories
 * holds both functions by default, and RoomLayoutPipeline::run calls them when it still lacks a
 * stage.
 */
#include "roomlayout/stage_factory.h"

#include "roomlayout/geometric_plane_estimator.h"
#include "roomlayout/mask_plane_estimator.h"
#include "roomlayout/pass_through_layout_stage.h"
#include "roomlayout/room_layout_assembler.h"
#include "roomlayout/segmentation_plane_estimator.h"
#include "roomlayout/tracker_layout_stage.h"

namespace kv {

namespace {

constexpr std::int32_t kGeometricEstimatorKind = 0;
constexpr std::int32_t kMaskEstimatorKind = 1;
constexpr std::int32_t kSegmentationEstimatorKind = 2;
constexpr std::int32_t kRoomLayoutAssemblerKind = 0;
constexpr std::int32_t kTrackerLayoutStageKind = 1;
constexpr std::int32_t kPassThroughLayoutStageKind = 2;

}  // namespace

std::unique_ptr<PlaneEstimator> makePlaneEstimator(std::int32_t kind, const Json::object& configuration) {
    if (kind == kGeometricEstimatorKind) return std::make_unique<GeometricPlaneEstimator>();
    if (kind == kMaskEstimatorKind) return std::make_unique<MaskPlaneEstimator>();
    if (kind == kSegmentationEstimatorKind) {
        // Only this kind reads the configuration. The detector and collector in these settings
        // stay null here; the estimator creates them when it first makes a state. The reader's
        // result can be ignored because it is always true.
        SegmentationPlaneEstimatorSettings settings;
        readSegmentationPlaneEstimatorSettings(settings, configuration);
        return std::make_unique<SegmentationPlaneEstimator>(settings);
    }
    return nullptr;
}

std::unique_ptr<LayoutStage> makeLayoutStage(std::int32_t kind) {
    if (kind == kRoomLayoutAssemblerKind) return std::make_unique<RoomLayoutAssembler>();
    if (kind == kTrackerLayoutStageKind) return std::make_unique<TrackerLayoutStage>();
    if (kind == kPassThroughLayoutStageKind) return std::make_unique<PassThroughLayoutStage>();
    return nullptr;
}

}  // namespace kv
