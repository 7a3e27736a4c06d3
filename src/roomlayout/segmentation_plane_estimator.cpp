/*
 * Feeds a camera frame, its pose and an optional label mask to a PatchTrackingPlaneDetector and
 * turns the planes its listener gathered into ground records. Either process, for a room-layout
 * source, or prepare, for a tracker, comes first: it creates the detector if there is none and
 * packs it with the frame and settings into a state. compute then works from that state without
 * touching settings_: applyLabelImage rewrites the label image, after which detectPlanes hands it
 * to the detector and empties the collector.
 */
#include "roomlayout/segmentation_plane_estimator.h"

#include <algorithm>
#include <map>
#include <string>

#include "sensor/visual/visual_logger.h"
#include "core/config/json_binding.h"
#include "roomlayout/label_palette.h"
#include "sensor/camera/exposure_timing.h"
#include "sensor/frames/multi_camera_color_frame_data.h"

namespace kv {

const char* const singleCameraOnlyKey = "singleCameraOnly";
const char* const detectorSettingsKey = "patchTrackingPlaneDetectorConfig";
const char* const labelSettingsKey = "labelSettings";
const char* const labelSourceKey = "labelSource";
const char* const labelSourceOffName = "none";
const char* const labelSourceOneName = "semanticSegmentation";
const char* const labelSourceTwoName = "instanceSegmentation";

namespace {

// The one kind this estimator answers: compute skips other requested kinds, and detectPlanes
// stamps it on its records.
constexpr std::int32_t kGroundKind = 1;

double colourFrameTime(const CameraImageInfo& info) {
    return computeColorFrameExposureTimes(info).timestamp;
}

void readLabelSettings(SegmentationPlaneEstimatorSettings& settings, const Json& labelSettings) {
    const Json& source = labelSettings[labelSourceKey];
    // A source that is not a string, like a name missing from the table below, leaves labelSource
    // as it was. "instanceSegmentation" sets it to 2.
    if (!source.is_string()) return;
    const std::map<std::string, std::int32_t> names = {
        {labelSourceOffName, 0}, {labelSourceOneName, 1}, {labelSourceTwoName, 2}};
    auto found = names.find(source.string_value());
    if (found != names.end()) settings.labelSource = found->second;
}

}  // namespace

bool readSegmentationPlaneEstimatorSettings(SegmentationPlaneEstimatorSettings& settings,
                                            const Json::object& configuration) {
    const JsonBindingTable<bool> bools = {{singleCameraOnlyKey, &settings.singleCameraOnly}};
    const JsonBindingTable<Json::object> objects = {{detectorSettingsKey, &settings.detectorSettings}};
    // Starts as an empty object so that a configuration without label settings can still go
    // through readLabelSettings. Members that match no table and no key are passed over, which
    // lets the caller hand in the whole configuration.
    Json labelSettings = Json(Json::object{});
    for (const auto& member : configuration) {
        if (bindJsonBool(bools, member.first, member.second)) continue;
        if (bindJsonObject(objects, member.first, member.second)) continue;
        if (member.first == labelSettingsKey) labelSettings = member.second;
    }
    readLabelSettings(settings, labelSettings);
    return true;
}

SegmentationPlaneEstimator::SegmentationPlaneEstimator(const SegmentationPlaneEstimatorSettings& settings,
                                                       DetectorModeFactory modeFactory)
    : settings_(settings), modeFactory_(std::move(modeFactory)) {}

void SegmentationPlaneEstimator::reset() {
    // Drops this object's references only; a state made earlier still holds its own detector and
    // collector. The next process or prepare that gets a frame builds a fresh pair.
    settings_.detector.reset();
    settings_.collector.reset();
}

void SegmentationPlaneEstimator::ensureDetector() {
    if (settings_.detector != nullptr) return;
    // The detector gets a raw pointer to the collector, so the two are created together, dropped
    // together in reset, and both shared with each state to keep them alive during compute.
    settings_.collector = std::make_shared<DetectedPlaneCollector>();
    PatchTrackingPlaneDetectorSettings detectorSettings;
    readPatchTrackingPlaneDetectorSettings(detectorSettings, Json(settings_.detectorSettings));
    settings_.detector = std::make_shared<PatchTrackingPlaneDetector>(detectorSettings, modeFactory_);
    settings_.detector->setListener(settings_.collector.get());
}

std::shared_ptr<SegmentationPlaneEstimator::SegmentationEstimatorState> SegmentationPlaneEstimator::newState()
    const {
    auto state = std::make_shared<SegmentationEstimatorState>();
    // Settings are copied and the detector and collector shared, so a later reset does not take
    // them away from a computation that already has its state.
    state->labelSource = settings_.labelSource;
    state->singleCameraOnly = settings_.singleCameraOnly;
    state->detectorSettings = settings_.detectorSettings;
    state->detector = settings_.detector;
    state->collector = settings_.collector;
    return state;
}

PlaneEstimator::State SegmentationPlaneEstimator::process(
    const PlaneKinds&, const std::shared_ptr<RoomLayoutDataSource>& source) {
    FrameAndPose latest;
    // A null state makes the pipeline drop the step before it becomes busy. Returning ahead of
    // ensureDetector also means no detector is built until there is something to process.
    if (source == nullptr || !source->getLatest(latest)) return nullptr;
    ensureDetector();
    auto state = newState();
    state->frame = latest.frame;
    state->pose = latest.pose;
    return state;
}

PlaneEstimator::State SegmentationPlaneEstimator::prepare(const PlaneKinds&, TrackerDataSource* source) {
    if (source == nullptr) return nullptr;
    const TrackerCurrentFrame& current = source->world().currentFrame;
    // One of the two frames is enough. A colour frame is copied into an image of the state's own,
    // while a multi-camera frame is shared; detectPlanes handles whichever are set.
    if (current.colorFrame == nullptr && current.multiCameraFrame == nullptr) return nullptr;
    std::shared_ptr<GrayCameraImage> cameraImage;
    if (current.colorFrame != nullptr) {
        cameraImage = std::make_shared<GrayCameraImage>();
        current.colorFrame->copyYImageTo(*cameraImage);
    }
    PoseRecord record;
    source->cameraPoseRecord(record, nullptr);
    ensureDetector();
    auto state = newState();
    state->cameraImage = std::move(cameraImage);
    state->frame = current.multiCameraFrame;
    state->pose = record.pose;
    return state;
}

void SegmentationPlaneEstimator::applyLabelImage(SegmentationEstimatorState& state) {
    // The image is rewritten only if the detector uses a mask, a label source is chosen and there
    // are pixels. Otherwise it reaches the detector unchanged.
    if (state.detector == nullptr || !state.detector->usesSemanticMask() || state.labelSource == 0 ||
        state.labelImage == nullptr || state.labelImage->pixels.data == nullptr)
        return;
    GrayCameraImage& labels = *state.labelImage;
    const auto& palette = labelPalette();
    auto colours = std::make_shared<RgbCameraImage>();
    colours->allocate(labels.width, labels.height);
    for (std::int32_t y = 0; y < labels.height; ++y)
        for (std::int32_t x = 0; x < labels.width; ++x) {
            // The label value itself is the palette index. The coloured copy has to be finished
            // before the labels are zeroed below, or it would show one colour throughout.
            const LabelColour& c = palette[labels.row(y)[x]];
            colours->row(y)[x] = KVVector3<std::uint8_t>{c[0], c[1], c[2]};
        }
    VisualLogger& logger = VisualLogger::instance();
    if (logger.verbosity >= 2) logger.showRgbImage(colours, "Semantic Segmentation");
    // No label class is selected, so the mask keeps nothing.
    std::fill_n(labels.pixels.data,
                static_cast<std::size_t>(labels.height) * static_cast<std::size_t>(labels.stride),
                std::uint8_t(0));
}

std::vector<PlaneRecord> SegmentationPlaneEstimator::detectPlanes(SegmentationEstimatorState& state) {
    // Stays unknown if the state has no usable image; planes still waiting in the collector are
    // then reported with an unknown time. When both images are present, the multi-camera frame's
    // time replaces the first one.
    double recordTime = unknownDouble();
    const GrayCameraImage mask = state.labelImage != nullptr ? *state.labelImage : GrayCameraImage();
    if (state.cameraImage != nullptr) {
        recordTime = colourFrameTime(state.cameraImage->info);
        state.detector->process(*state.cameraImage, state.pose, mask);
    }
    if (state.frame != nullptr && state.frame->cameraOrNull(0) != nullptr) {
        const ColorFrameData& camera0 = *state.frame->camera(0);
        recordTime = colourFrameTime(camera0.info);
        // processMultiCamera is used for exactly two cameras with singleCameraOnly off. One
        // camera, or three, means camera 0's image alone.
        if (state.frame->cameraCount != 2 || state.singleCameraOnly)
            state.detector->process(*camera0.sharedYImage(), state.pose, mask);
        else
            state.detector->processMultiCamera(*state.frame, state.pose, mask);
    }
    std::vector<PlaneRecord> records;
    for (const auto& entry : state.collector->planes) {
        const HorizontalPlane& plane = entry.second;
        PlaneRecord record;
        record.kind = kGroundKind;
        record.id = plane.id;
        record.plane = PlaneEquation{plane.normal[0], plane.normal[1], plane.normal[2], plane.offset};
        record.timestamp = recordTime;
        // The extents are full lengths centred on the plane's pose: extentX 2 and extentZ 4 give
        // corners from (-1, -2) to (1, 2).
        const float hx = plane.extentX / 2.0f, hz = plane.extentZ / 2.0f;
        const float corners[4][2] = {{-hx, -hz}, {-hx, hz}, {hx, -hz}, {hx, hz}};
        const float* m = plane.pose.m;
        for (const auto& corner : corners) {
            Point3f p;
            // The first corner coordinate scales pose entries 0 to 2, the second entries 3 to 5,
            // and entries 9 to 11 add the translation.
            for (int i = 0; i < 3; ++i) p[i] = m[i] * corner[0] + m[i + 3] * corner[1] + m[i + 9];
            record.polygon.push_back(p);
        }
        records.push_back(std::move(record));
    }
    // The planes have been copied into records; left here, they would be reported again by the
    // next step.
    state.collector->planes.clear();
    return records;
}

std::vector<PlaneRecord> SegmentationPlaneEstimator::compute(const PlaneKinds& kinds, const State& state) {
    auto* segmentation = dynamic_cast<SegmentationEstimatorState*>(state.get());
    // A null state and one made by another kind of estimator both end here with no records,
    // because the cast gives null for either.
    if (segmentation == nullptr || segmentation->detector == nullptr) return {};
    applyLabelImage(*segmentation);
    std::vector<PlaneRecord> records;
    for (std::int32_t kind : kinds) {
        if (kind != kGroundKind) continue;
        std::vector<PlaneRecord> found = detectPlanes(*segmentation);
        records.insert(records.end(), found.begin(), found.end());
    }
    return records;
}

}  // namespace kv
