/*
 * Takes camera images in and runs the per-frame sequence of the triangulator. Single and
 * two-camera input both end in processFrame(), which builds the current frame, lets
 * updateReferences() expire or add keyframes, matches the frame against the stored keyframes and,
 * if the global histogram changed, looks for peaks and updates the planes. That order matters: a
 * keyframe made from the current frame has to be in the map before matching, and peaks are worth
 * finding only after matching. The step durations can be recorded in a bounded table.
 */
#include <cmath>

#include "core/math/small_svd.h"
#include "core/timing/timing.h"
#include "planedetector/primitives/frame_time.h"
#include "planedetector/point_triangulator/reference_point_triangulator.h"
#include "sensor/camera/exposure_timing.h"
#include "sensor/camera/extrinsics_pose.h"
#include "sensor/frames/multi_camera_color_frame_data.h"

namespace kv {

namespace {

const char* const framePreparationTimingKey = "frame preparation";
const char* const referenceMatchingTimingKey = "reference matching";
const char* const histogramTimingKey = "histogram peaks";
const char* const planesTimingKey = "plane update";
constexpr std::size_t kTimingsKept = 1000;

// A cx of zero or less counts as not usable, so intrinsics left at zero do not pass as
// distortion-free.
bool distortionFree(const VL::Intrinsics& k) {
    return !hasDistortion(k) && k.cx > 0.0f;
}

std::shared_ptr<GrayCameraImage> rectificationImage(const ColorFrameData& camera) {
    const auto& record = camera.rectification();
    if (record == nullptr) return nullptr;
    return record->firstAlternativeImage != nullptr ? record->firstAlternativeImage
                                                    : record->secondAlternativeImage;
}

double captureTime(const GrayCameraImage& image) {
    return computeColorFrameExposureTimes(image.info).timestamp;
}

// Distance (m) and turn (degrees) between two camera poses.
void poseChange(const Affine3x4& inverseCurrent, const Affine3x4& other, float& distance, float& angle) {
    // The pose of the other camera expressed in the current camera's frame, so its translation is
    // the distance between the two.
    Affine3x4 delta = composePoses3x4(inverseCurrent, other);
    const float* t = delta.translation();
    distance = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
    // The quaternion conversion expects a true rotation, and products of float matrices drift away
    // from one.
    orthonormalizeRotation3x3(delta.rotation());
    const VL::Vector3<float> r = rotationVectorFromQuaternion(quaternionFromRotationMatrix(delta.rotation()));
    // The length of the rotation vector is the angle in radians; the factor is 180 / pi. The
    // result is not negative.
    angle = static_cast<float>(std::sqrt(double(r.x) * r.x + double(r.y) * r.y + double(r.z) * r.z) *
                               57.29577951308232);
}

}  // namespace

// An empty second image marks the frame as single camera, and a null mask becomes an empty one,
// which the sampling treats as no mask.
void ReferencePointTriangulator::process(const GrayCameraImage& image, const Affine3x4& pose,
                                         const GrayCameraImage* mask) {
    processFrame(image, GrayCameraImage(), pose, mask != nullptr ? *mask : GrayCameraImage());
}

void ReferencePointTriangulator::processMultiCamera(const MultiCameraColorFrame& frame, const Affine3x4& pose,
                                                    const GrayCameraImage& mask) {
    if (frame.cameraCount < 2 || frame.cameraOrNull(0) == nullptr || frame.cameraOrNull(1) == nullptr) return;
    ColorFrameData& camera0 = *frame.camera(0);
    ColorFrameData& camera1 = *frame.camera(1);
    const std::shared_ptr<GrayCameraImage> rectified0 = rectificationImage(camera0);
    const std::shared_ptr<GrayCameraImage> rectified1 = rectificationImage(camera1);
    // Only camera 0 decides whether the pair counts as distortion-free. If it has a rectified
    // image, either that image's intrinsics or the camera's own may qualify.
    const bool free = rectified0 != nullptr ? distortionFree(rectified0->info.intrinsics) ||
                                                  distortionFree(camera0.info.intrinsics)
                                            : distortionFree(camera0.info.intrinsics);
    if (free && rectified0 != nullptr && rectified1 != nullptr) {
        processFrame(*rectified0, *rectified1, pose, mask);
    } else if (free && rectified0 == nullptr) {
        // Without a rectified image for camera 0, the plain Y images of both cameras are used,
        // even if camera 1 has a rectified one, so the pair is not mixed.
        processFrame(*camera0.sharedYImage(), *camera1.sharedYImage(), pose, mask);
    } else {
        // Also taken when camera 1 lacks the rectified image that camera 0 has.
        const std::shared_ptr<ColorFrameData> undistorted0 = camera0.undistorted(true);
        const std::shared_ptr<ColorFrameData> undistorted1 = camera1.undistorted(true);
        processFrame(*undistorted0->sharedYImage(), *undistorted1->sharedYImage(), pose, mask);
    }
}

void ReferencePointTriangulator::recordTiming(const char* key, double milliseconds) {
    std::vector<double>& list = timingTable[key];
    // Makes room for one more entry: at 1000 entries one is dropped from the front, and the push
    // brings the list back to 1000.
    if (list.size() >= kTimingsKept)
        list.erase(list.begin(), list.begin() + (list.size() - kTimingsKept + 1));
    list.push_back(milliseconds);
}

void ReferencePointTriangulator::processFrame(const GrayCameraImage& image,
                                              const GrayCameraImage& secondImage, const Affine3x4& pose,
                                              const GrayCameraImage& mask) {
    // Frames without a time have no key; frames too small would have patches read outside them.
    if (!frameTimeMs(image).has_value() || !fitsSampleLayout(image)) return;
    const double t0 = monotonicTimeMilliseconds();
    // The height range is fixed around the camera height of the first accepted frame and does not
    // follow the camera later. A camera at 1.5 with range limits -2 and 0 gives bins from -0.5 to
    // 1.5.
    if (globalHistogram == nullptr) {
        const float cameraY = pose.translation()[1];
        globalHistogram.reset(new GlobalHeightHistogram(
            cameraY + settings.heightRangeMin, cameraY + settings.heightRangeMax, settings.heightBinSize));
    }
    // A second image without a usable time still makes a stereo frame: only the first image's
    // time keys the frame, and a pair matched at different times triangulates as any two views.
    const bool stereo = secondImage.pixels.data != nullptr;
    auto frame = std::make_shared<FrameData>(image, pose, mask);
    if (stereo) {
        frame->kind = 1;
        frame->secondCameraTransform = poseMatrixFromExtrinsics(secondImage.info.extrinsics).inverse();
        frame->secondImage = secondImage;
    }
    // The gradients have to be ready before updateReferences(), which may copy this frame into a
    // new keyframe.
    computeScaledSobelPlanes(frame->image, frame->gradientX, frame->gradientY);
    currentFrame = std::move(frame);
    // Cleared before updateReferences(), because expiring a keyframe already sets it.
    histogramChanged = false;
    updateReferences();
    const double t1 = monotonicTimeMilliseconds();

    // Holding shared pointers keeps each keyframe alive through the loop, independent of the map.
    std::vector<std::shared_ptr<ReferenceKeyframe>> snapshot;
    snapshot.reserve(references.size());
    for (const auto& entry : references) snapshot.push_back(entry.second);
    // With a period of 5, frames 6, 11 and 16 are update frames: the counter is reset here and
    // then raised to 1 at the end of the same frame. Rejected frames do not count.
    const bool updateFrame = frameCounter >= settings.histogramUpdatePeriod;
    if (updateFrame) frameCounter = 0;
    const std::int64_t currentTime = currentFrame->timeMs();
    for (const auto& reference : snapshot) {
        if (reference->timeMs() == currentTime) {
            // This keyframe has the current frame's own time. Only a stereo one has a second view
            // to triangulate against.
            if (reference->kind == 1) processSameTimeReference(*reference);
            continue;
        }
        float distance, angle;
        poseChange(currentFrame->inversePose, reference->pose, distance, angle);
        // Too little movement gives no useful baseline, so such a keyframe is skipped for this
        // frame. The thresholds are the ones that also decide on new keyframes.
        if (distance > settings.newReferenceDistance || std::fabs(angle) > settings.newReferenceAngle)
            processMovedReference(*reference, *currentFrame, updateFrame);
    }
    const double t2 = monotonicTimeMilliseconds();
    // Both stay unknown when the histogram did not change, so the last two timing lists still
    // receive one entry per recorded frame and stay aligned with the others.
    double t3 = unknownDouble(), t4 = unknownDouble();
    if (histogramChanged) {
        std::vector<std::int32_t> peaks;
        findHistogramPeaks(peaks);
        t3 = monotonicTimeMilliseconds();
        updatePlanes(peaks);
        t4 = monotonicTimeMilliseconds();
    }
    frameCounter += 1;
    if (settings.logTimings) {
        recordTiming(framePreparationTimingKey, t1 - t0);
        recordTiming(referenceMatchingTimingKey, t2 - t1);
        recordTiming(histogramTimingKey, t3 - t2);
        recordTiming(planesTimingKey, t4 - t3);
    }
}

// Returns the key of the keyframe added, or -1 if none was. At most one keyframe expires per call,
// the oldest, as the map is ordered by time.
std::int64_t ReferencePointTriangulator::updateReferences() {
    const double now = captureTime(currentFrame->image);
    if (!references.empty()) {
        auto oldest = references.begin();
        if (captureTime(oldest->second->image) < now - static_cast<double>(settings.referenceLifetime)) {
            const std::int64_t expired = oldest->first;
            // The estimates of the expired keyframe leave the global histogram together with it;
            // otherwise bins would hold keys whose keyframe is gone from the map.
            for (GlobalHeightBin& bin : globalHistogram->bins)
                for (auto it = bin.begin(); it != bin.end();)
                    it = it->first.referenceTimeMs == expired ? bin.erase(it) : std::next(it);
            references.erase(oldest);
            histogramChanged = true;
        }
    }
    // Set again after the erase, which would leave the iterator invalid if it pointed at the
    // erased entry.
    latestReference = references.empty() ? references.end() : std::prev(references.end());
    if (references.empty()) return addReferenceKeyframe();
    // A negative strategy reads as the first one.
    const std::int32_t strategy = settings.referenceStrategy < 0 ? 0 : settings.referenceStrategy;
    // Strategy 0 adds on movement, 1 on movement or elapsed time, and 2 or more adds only when the
    // map is empty.
    if (strategy >= 2) return -1;
    const ReferenceKeyframe& newest = *latestReference->second;
    float distance, angle;
    poseChange(currentFrame->inversePose, newest.pose, distance, angle);
    bool add = distance > settings.newReferenceDistance || std::fabs(angle) > settings.newReferenceAngle;
    if (strategy == 1 && captureTime(newest.image) < now - static_cast<double>(settings.newReferenceInterval))
        add = true;
    return add ? addReferenceKeyframe() : -1;
}

}  // namespace kv
