/*
 * Computes full depth on a serial queue while callers are answered from the latest finished
 * result. postUnlessBusy copies a frame and queues runFull, which runs the pipeline and publishes
 * depth, pose and code together; depthForPose then warps that depth to the requested pose. The
 * mutex guards the busy flag, the results and the times, whereas the posted copies are handed over
 * by the busy flag: the poster writes them before queueing, and the run owns them until it clears
 * the flag. createQueue has to come before the first post.
 */
#include "passthrough/views/background_depth_runner.h"

#include <cmath>
#include <exception>

#include "core/files/logging.h"
#include "core/math/nan.h"
#include "core/math/rotation.h"
#include "core/math/small_svd.h"
#include "passthrough/views/depth_reprojection.h"

namespace norvik {
namespace {

using O = DepthFromStereoOptions;

void fillDepth(DepthImage& image, int32_t w, int32_t h, float value) {
    w = std::max(w, 0);
    h = std::max(h, 0);
    if (image.width != w || image.height != h) image.allocate(w, h);
    for (int32_t r = 0; r < h; ++r) std::fill(image.row(r), image.row(r) + w, value);
}

// The vector part's length and w are in the ratio sin to cos of half the angle, so atan2 needs no
// unit quaternion and stays accurate near zero. Lengths of 0.1736 and 0.9848 give 20 degrees. The
// rotation is copied because it is orthonormalized in place.
double rotationDegrees(const kv::Affine3x4& pose) {
    float r[9];
    std::copy(pose.rotation(), pose.rotation() + 9, r);
    kv::orthonormalizeRotation3x3(r);
    const kv::Quaternionf q = kv::quaternionFromRotationMatrix(r);
    const double v = std::sqrt(double(q.x) * q.x + double(q.y) * q.y + double(q.z) * q.z);
    return 2.0 * std::atan2(v, double(q.w)) * 57.29577951308232;
}

}  // namespace

// The results start as empty images rather than null pointers, so depthForPose can dereference
// them before any run has finished.
BackgroundDepthRunner::BackgroundDepthRunner(DepthPipelineState* state)
    : state_(state),
      lastPostedTime_(kv::unknownDouble()),
      runPreviousTimestamp_(kv::unknownDouble()),
      resultLeftDepth_(std::make_shared<const DepthImage>()),
      resultRightDepth_(std::make_shared<const DepthImage>()) {
    resultPose_.setIdentity();
    answerRightFromLeft_ = state ? state->rightFromLeft : kv::Affine3x4();
}

BackgroundDepthRunner::~BackgroundDepthRunner() = default;

void BackgroundDepthRunner::createQueue() {
    // The queue must be serial: an empty block run synchronously on it then returns only after the
    // blocks queued earlier, which is how the waits below work.
    queue_ = kv::cxx_dispatch_queue_create(kQueueLabel, kv::cxx_dispatch_queue_attr_make_with_priority(
                                                            kv::CXX_DISPATCH_QUEUE_SERIAL, kQueuePriority));
}

bool BackgroundDepthRunner::hasResult() {
    std::lock_guard<std::mutex> lock(mutex_);
    return hasResult_;
}

bool BackgroundDepthRunner::isProcessing() {
    std::lock_guard<std::mutex> lock(mutex_);
    return busy_;
}

double BackgroundDepthRunner::lastPostedTime() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastPostedTime_;
}

double BackgroundDepthRunner::previousTimestamp() {
    std::lock_guard<std::mutex> lock(mutex_);
    return runPreviousTimestamp_;
}

void BackgroundDepthRunner::postUnlessBusy(const DepthRunInput& input,
                                           const BackgroundRunSettings& settings) {
    bool firstRun;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Testing and setting the flag under one lock lets a single caller through. A dropped
        // frame leaves lastPostedTime_ alone, so waitIfLagging measures from the last accepted
        // one.
        if (busy_) return;
        busy_ = true;
        firstRun = !hasResult_;
        lastPostedTime_ = input.timestamp;
    }
    // From here until the run clears busy, the posted fields belong to the run.
    if (input.leftImage) postedLeftImage_ = *input.leftImage;
    if (input.rightImage) postedRightImage_ = *input.rightImage;
    postedPose_ = input.pose ? *input.pose : kv::Affine3x4();
    postedTimestamp_ = input.timestamp;
    // Controllers and colour views are copied, not shared, so the caller may change its own while
    // the run reads these.
    postedControllers_ = input.controllers ? std::make_shared<ControllersInfo>(*input.controllers) : nullptr;
    postedLeftColour_ = input.leftColour ? std::make_shared<RgbCameraImage>(*input.leftColour) : nullptr;
    postedRightColour_ = input.rightColour ? std::make_shared<RgbCameraImage>(*input.rightColour) : nullptr;
    postedSettings_ = settings;
    // Written without the mutex and read by depthForPose, so both methods must be called from the
    // same thread.
    answerRightFromLeft_ = settings.rightFromLeft;
    kv::cxx_dispatch_async(queue_, 0, [this] { runFull(); });
    // Waits for the run just queued, so that an answer can follow at once. While runs fail,
    // hasResult_ stays false and later posts wait as well.
    if (firstRun) kv::cxx_dispatch_sync(queue_, [] {});
}

void BackgroundDepthRunner::runFull() {
    DepthPipelineState& s = *state_;
    s.requestCount = postedSettings_.requestCount;
    s.rightFromLeft = postedSettings_.rightFromLeft;
    s.baselineMm = postedSettings_.baselineMm;
    const VL::Intrinsics leftCamera = postedLeftImage_.info.intrinsics;
    const VL::Intrinsics rightCamera = postedRightImage_.info.intrinsics;
    DepthRunInput input;
    input.leftImage = &postedLeftImage_;
    input.rightImage = &postedRightImage_;
    input.pose = &postedPose_;
    input.timestamp = postedTimestamp_;
    input.controllers = postedControllers_;
    input.leftColour = postedLeftColour_;
    input.rightColour = postedRightColour_;
    input.leftCamera = &leftCamera;
    input.rightCamera = &rightCamera;
    DepthImage left, right;
    DepthRunOutput output;
    output.leftDepth = &left;
    output.rightDepth = &right;
    int32_t code = DepthPoseUnknown;
    bool finished = false;
    // An error inside the run must neither end the queue's thread nor leave busy set.
    try {
        code = s.run(input, output, nullptr);
        finished = true;
    } catch (const std::exception& e) {
        kv::logMessage("ERROR", "Background depth run failed: %s", e.what());
    } catch (...) {
        kv::logMessage("ERROR", "Background depth run failed");
    }
    // Built before the lock is taken, which keeps the locked part down to pointer swaps and small
    // copies.
    auto leftResult = std::make_shared<const DepthImage>(std::move(left));
    auto rightResult = std::make_shared<const DepthImage>(std::move(right));
    std::lock_guard<std::mutex> lock(mutex_);
    // After a failed run the previous depth, pose and code stay in use together.
    if (finished) {
        resultLeftDepth_ = std::move(leftResult);
        resultRightDepth_ = std::move(rightResult);
        resultCode_ = code;
        resultPose_ = postedPose_;
        hasResult_ = true;
    }
    runPreviousTimestamp_ = s.previousTimestamp;
    // Cleared under the lock that also covers the copy of postedPose_ above; released any earlier,
    // a new post could overwrite that pose first.
    busy_ = false;
}

void BackgroundDepthRunner::waitIfLagging(double time) {
    // Subtracts in double before narrowing, as large timestamps would lose their milliseconds in
    // float. With the last post at 10.000, a time of 10.016 does not wait and 10.033 does.
    const float lag = static_cast<float>(time - lastPostedTime());
    if (lag > kMaxLagSeconds) kv::cxx_dispatch_sync(queue_, [] {});
}

// Takes a consistent snapshot under the lock, then works without it: the shared pointers keep the
// images alive even if a run replaces them meanwhile. With a missing or NaN pose it returns with
// the outputs untouched.
int32_t BackgroundDepthRunner::depthForPose(const DepthRunInput& input, DepthRunOutput& output) {
    kv::Affine3x4 resultPose;
    std::shared_ptr<const DepthImage> leftResult, rightResult;
    int32_t code;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        resultPose = resultPose_;
        leftResult = resultLeftDepth_;
        rightResult = resultRightDepth_;
        code = resultCode_;
    }
    if (!input.pose || input.pose->hasNan()) return DepthPoseUnknown;
    const DepthImage& left = *leftResult;
    const DepthImage& right = *rightResult;
    const VL::Intrinsics leftCamera = input.leftCamera ? *input.leftCamera : VL::Intrinsics();
    const VL::Intrinsics rightCamera = input.rightCamera ? *input.rightCamera : VL::Intrinsics();
    const DepthFromStereoOptions& o = state_->options;
    // Leads from the result's left view, through the common frame of the two poses, to the
    // requested left view.
    const kv::Affine3x4 relative = kv::composePoses3x4(input.pose->inverse(), resultPose);
    // A result without a right image leaves the right output untouched, in the fallback as well.
    const bool withRight = right.width > 0 && output.rightDepth;
    // Only rotation counts here, not translation. Exactly 20 degrees already takes the fallback.
    if (rotationDegrees(relative) < kMaxAnswerAngleDegrees) {
        if (output.leftDepth)
            reprojectDepth(leftCamera, *output.leftDepth, left, relative, o.iterativeHoleFilling);
        if (withRight) {
            // The same motion seen from the right camera: right to left, the left view's motion,
            // then back to right.
            const kv::Affine3x4 rightRelative = kv::composePoses3x4(
                kv::composePoses3x4(answerRightFromLeft_, relative), answerRightFromLeft_.inverse());
            reprojectDepth(rightCamera, *output.rightDepth, right, rightRelative, o.iterativeHoleFilling);
        }
    } else {
        if (output.leftDepth)
            fillDepth(*output.leftDepth, leftCamera.width, leftCamera.height, kFallbackDepthMm);
        if (withRight) fillDepth(*output.rightDepth, rightCamera.width, rightCamera.height, kFallbackDepthMm);
        // The code of a fallback fill, whatever the result's own was.
        code = DepthTooSparse;
    }
    // Runs after either branch, so the controllers are drawn where this request has them, over
    // reprojected and fallback depth alike.
    if (o.addDilatedController == O::DilatedControllerAtWarp &&
        o.renderingType != ControllersRenderer::RenderingNone && input.controllers) {
        controllersRenderer.setup(o.renderingType);
        kv::Affine3x4 identity;
        identity.setIdentity();
        // The scratch image is reused between calls, so it is reset to zero lest an earlier call's
        // controllers remain in it.
        fillDepth(leftControllerScratch_, leftCamera.width, leftCamera.height, 0.0f);
        if (output.leftDepth && controllersRenderer.render(input.controllers, leftCamera, nullptr, nullptr,
                                                           &leftControllerScratch_, identity))
            state_->addDilatedControllerDepth(*output.leftDepth, leftControllerScratch_);
        if (withRight) {
            fillDepth(rightControllerScratch_, rightCamera.width, rightCamera.height, 0.0f);
            // The left view is rendered with the identity and the right one with the offset
            // between the cameras, so both place the controllers relative to the left camera.
            if (controllersRenderer.render(input.controllers, rightCamera, nullptr, nullptr,
                                           &rightControllerScratch_, answerRightFromLeft_))
                state_->addDilatedControllerDepth(*output.rightDepth, rightControllerScratch_);
        }
    }
    return code;
}

}  // namespace norvik
