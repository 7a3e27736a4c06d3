/*
 * Connects the public room layout object to the plane pipeline and the plane store. Each provided
 * frame goes to the data source with its pose, the pipeline runs with or without a ground request,
 * and the store then applies the events queued so far. The ground equation is read from the
 * store's snapshot. Copies of the object share one reference-counted That, so a reset or a new
 * frame through one copy affects the others.
 */
#include <cmath>
#include <stdexcept>
#include <vector>

#include "roomlayout/room_layout_estimation_that.h"
#include "sensor/frames/multi_camera_color_frame_that.h"

namespace kv {

Json::object builtInRoomLayoutConfiguration() {
    const Json::object detector = {
        {"keyframingStrategy", Json("minPoseDeltaOrTimeBased")},
        {"minDegreeToDeviateFromHorizontalRay", Json(40.0)},
        {"minTimeToAddKeyframeInSeconds", Json(static_cast<double>(0.2f))},
        {"yLowerBoundAppliedToCurrCameraInMeters", Json(2)},
        {"yUpperBoundAppliedToCurrCameraInMeters", Json(0.75)},
    };
    return {{"patchTrackingPlaneDetectorConfig", Json(detector)}};
}

}  // namespace kv

namespace QV {

namespace {

constexpr std::int32_t kSegmentationPlaneEstimatorKind = 2;
constexpr std::int32_t kPassThroughLayoutStageKind = 2;
// The shortest arrival-time step between two ground requests, as the single-precision 0.05 widened.
constexpr double kGroundRequestInterval = static_cast<double>(0.05f);

}  // namespace

RoomLayoutEstimation::That::~That() {
    // The pipeline holds a raw pointer to the store as its listener, so it has to go first.
    pipeline.reset();
    planeStore.reset();
}

void RoomLayoutEstimation::That::initialise() {
    stageOneKind = kSegmentationPlaneEstimatorKind;
    stageTwoKind = kPassThroughLayoutStageKind;
    configuration = kv::builtInRoomLayoutConfiguration();
    dataSource = std::make_shared<kv::TrackerRoomLayoutAdapter>();
    // The old pipeline is destroyed before its listener is replaced below. The rectification,
    // frame count and last step time are not touched here and survive a reset.
    pipeline.reset();
    pipeline.reset(new kv::RoomLayoutPipeline(stageOneKind, stageTwoKind, configuration, stageFactories));
    planeStore.reset(new kv::PlaneStore);
    pipeline->setListener(planeStore.get());
}

void RoomLayoutEstimation::That::computeRectification(const VL::MultiCameraColorFrame& frame) {
    VL::Intrinsics rectified;
    VL::KBIntrinsics fisheye[2];
    VL::Matrix4 rawFromRectified[2];
    // Both matrices are assigned only on success; after a throw they keep their old values, so a
    // later call tries again if they still hold NaN.
    if (!frame.computeRectifiedStereoCalibration(static_cast<double>(rectifiedFocalScale), &rectified,
                                                 fisheye, rawFromRectified))
        throw std::out_of_range("the stereo rectification needs cameras 0 and 1");
    rawLeftFromRectifiedLeft = rawFromRectified[0];
    rawRightFromRectifiedRight = rawFromRectified[1];
}

void RoomLayoutEstimation::That::runGatedStep() {
    bool request = false;
    if (timeGated) {
        // NaN means no request has been made yet, so the first frame asks at once. For frames at
        // 0, 0.033 and 0.067 seconds, the first and third ask.
        if (std::isnan(lastStepTime)) {
            lastStepTime = frameTime;
            request = true;
        } else {
            const double elapsed = frameTime - lastStepTime;
            // A clock that went backwards (a replay after reset, a restarted clock) starts over
            // rather than holding the ground back until it passes the old time.
            if (elapsed > kGroundRequestInterval || elapsed < 0.0) {
                lastStepTime = frameTime;
                request = true;
            }
        }
    } else {
        // stepPeriod must not be zero unless forceStep is set. A count restarted at 0 here is
        // raised to 1 by provideFrameAndPose, so a period of 3 asks on frames 0, 3 and 6.
        request = forceStep || frameCount % stepPeriod == 0;
    }
    kv::PlaneKinds kinds;
    if (request) kinds.push_back(kv::kPlaneKindGround);
    // The pipeline runs on every frame; the gate decides only whether the ground is among the
    // requested kinds.
    if (pipeline && dataSource) pipeline->run(dataSource, kinds, false);
    if (request) frameCount = 0;
}

RoomLayoutEstimation::RoomLayoutEstimation() : that_(new That) {
    ++that_->handles;
    that_->initialise();
}

RoomLayoutEstimation::RoomLayoutEstimation(That* that) : that_(that) {
    ++that_->handles;
}

RoomLayoutEstimation::RoomLayoutEstimation(const RoomLayoutEstimation& other) : that_(other.that_) {
    ++that_->handles;
}

RoomLayoutEstimation& RoomLayoutEstimation::operator=(const RoomLayoutEstimation& other) {
    if (that_ != other.that_) {
        // The new reference is counted before the old one is released.
        ++other.that_->handles;
        if (--that_->handles == 0) delete that_;
        that_ = other.that_;
    }
    return *this;
}

RoomLayoutEstimation::~RoomLayoutEstimation() {
    if (--that_->handles == 0) delete that_;
}

void RoomLayoutEstimation::provideFrameAndPose(const VL::MultiCameraColorFrame& frame,
                                               const VL::Matrix4& pose) {
    That& s = *that_;
    const std::shared_ptr<kv::MultiCameraColorFrame>& data = frame.that()->frame;
    s.dataSource->setFrame(data);
    // NaN marks a rectification not computed yet, so this normally happens once, on the first
    // frame.
    if (s.rawLeftFromRectifiedLeft.hasNan()) s.computeRectification(frame);

    kv::Affine3x4 cameraToWorld;
    // Fills the 3x4 column by column, with the translation in m[9] to m[11]; the bottom row of the
    // 4x4 is dropped.
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 3; ++r) cameraToWorld.m[r + 3 * c] = pose.atRowCol(r, c);
    s.dataSource->setPose(cameraToWorld);

    if (!data) throw std::out_of_range("the frame has no cameras");
    s.frameTime = data->camera(0)->info.arrivalTimestamp;
    s.runGatedStep();
    // Events the pipeline queues after this point wait for the next frame, so the ground may
    // appear later than the frame it came from.
    if (s.planeStore) s.planeStore->applyPendingEvents();
    ++s.frameCount;
}

VL::Vector4 RoomLayoutEstimation::getGroundPlaneEquationInWorld() const {
    std::vector<kv::PublishedPlane> planes;
    if (that_->planeStore) that_->planeStore->snapshot(planes);
    // Starts as unknown so that a snapshot without a ground fails the validity check and gives
    // four NaN. The store keeps at most one ground, so the loop has at most one match.
    kv::PlaneEquation ground{kv::unknownDouble(), kv::unknownDouble(), kv::unknownDouble(),
                             kv::unknownDouble()};
    for (const kv::PublishedPlane& plane : planes)
        if (plane.kind == kv::kPlaneKindGround) ground = plane.plane;
    if (!ground.isValid()) {
        const float nan = kv::unknownFloat();
        return VL::Vector4{nan, nan, nan, nan};
    }
    return VL::Vector4{static_cast<float>(ground.a), static_cast<float>(ground.b),
                       static_cast<float>(ground.c), static_cast<float>(ground.d)};
}

VL::Matrix4 RoomLayoutEstimation::getRawLeftCameraFromRectifiedLeftCamera(
    const VL::MultiCameraColorFrame& frame) {
    // The frame matters only while nothing is cached; later calls return the stored matrix
    // whatever frame they pass.
    if (that_->rawLeftFromRectifiedLeft.hasNan()) that_->computeRectification(frame);
    return that_->rawLeftFromRectifiedLeft;
}

void RoomLayoutEstimation::reset() {
    if (that_->pipeline) that_->pipeline->reset();
    // The store is replaced as well, so the ground equation is NaN until a new ground has been
    // applied.
    that_->initialise();
}

}  // namespace QV
