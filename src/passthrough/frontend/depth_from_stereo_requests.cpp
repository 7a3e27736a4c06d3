/*
 * Serves the three kinds of request on the stereo pipeline: depth for a new frame, depth for a
 * pose alone, and posting a frame without asking for a result. A frame is turned into grey views,
 * its camera geometry is stored, and both are gathered in a run input. Without a background runner
 * the pipeline runs at once on the calling thread; with one, the input is posted and depth for the
 * requested pose is fetched from the runner. A pose-only request carries no images and uses the
 * camera intrinsics that the last frame left behind, so a frame has to come first.
 */
#include <cmath>

#include "core/math/nan.h"
#include "sensor/visual/visual_logger.h"
#include "passthrough/pipeline/depth_from_stereo.h"
#include "sensor/camera/extrinsics_pose.h"
#include "sensor/frames/multi_camera_color_frame_data.h"

namespace norvik {

namespace {

void showGray(kv::VisualLogger& logger, const GrayCameraImage& image, const char* window) {
    logger.showGrayImage(std::make_shared<GrayCameraImage>(image), window);
}

// Empty images are skipped, and the right one is shown only if the options ask for right depth.
// The factor 0.001 takes millimetres to metres, so 1500 is shown as 1.5.
void showDepths(const DepthPipelineState& state, const DepthImage& left, const DepthImage& right) {
    kv::VisualLogger& logger = kv::VisualLogger::instance();
    if (logger.verbosity < 2) return;
    if (left.pixels.size) logger.showDepthImage(std::make_shared<DepthImage>(left), "Left depth", 0.001f);
    if (state.options.computeRightDepth != 0 && right.pixels.size)
        logger.showDepthImage(std::make_shared<DepthImage>(right), "Right depth", 0.001f);
}

// The right view as an RGBA image of its grey values.
void greyToRgba(const GrayCameraImage& grey, RgbaCameraImage& rgba) {
    // The caller's image is reallocated only when the size changes. Every pixel is rewritten
    // below, so nothing of an earlier frame remains.
    if (rgba.width != grey.width || rgba.height != grey.height) rgba.allocate(grey.width, grey.height);
    for (int32_t r = 0; r < grey.height; ++r) {
        const uint8_t* from = grey.row(r);
        kv::KVVector4<uint8_t>* to = rgba.row(r);
        // A grey value of 80 becomes {80, 80, 80, 255}, which is fully opaque.
        for (int32_t c = 0; c < grey.width; ++c) to[c] = {from[c], from[c], from[c], 255};
    }
    rgba.info = grey.info;
}

// Owns the views for the length of one request. The colour pointers are null unless the remote
// filter is chosen.
struct StereoViews {
    std::shared_ptr<RgbCameraImage> leftColour, rightColour;
    std::shared_ptr<GrayCameraImage> leftImage, rightImage;
};

// The grey views every request works on, and the full-size colour views the remote densifier
// works on; shown at verbosity 2.
StereoViews prepareViews(const DepthFromStereoOptions& options, const kv::ColorFrameData& left,
                         const kv::ColorFrameData& right) {
    StereoViews views;
    if (options.postprocessingFilter == DepthFromStereoOptions::FilterRemoteMultiview) {
        views.leftColour = std::make_shared<RgbCameraImage>();
        views.rightColour = std::make_shared<RgbCameraImage>();
        left.toRgbImage(*views.leftColour);
        right.toRgbImage(*views.rightColour);
    }
    views.leftImage = left.sharedYImage();
    views.rightImage = right.sharedYImage();
    kv::VisualLogger& logger = kv::VisualLogger::instance();
    if (logger.verbosity >= 2) {
        showGray(logger, *views.leftImage, "Left image");
        showGray(logger, *views.rightImage, "Right image");
    }
    return views;
}

}  // namespace

// Each early return leaves the depth images, the output pose and resultTime as the caller passed
// them. Beyond those returns, resultTime is written only when there is a background runner.
int32_t DepthFromStereo::processFrame(const kv::MultiCameraColorFrame& frame, DepthImage& leftDepth,
                                      kv::Affine3x4& outputPose, float& resultTime, const kv::Affine3x4& pose,
                                      std::shared_ptr<ControllersInfo> controllers, DepthImage& rightDepth,
                                      DepthRunExtraImages& extras) {
    DepthPipelineState& s = *state;
    // A stereo request needs both views.
    const kv::ColorFrameData* leftData = frame.cameraOrNull(0);
    const kv::ColorFrameData* rightData = frame.cameraOrNull(1);
    // The checks come before any conversion or counting, so a rejected frame costs little and does
    // not raise the request count.
    if (!leftData || !rightData) return DepthPoseUnknown;
    const double timestamp = leftData->info.presentationTimestamp;
    if (pose.hasNan()) return DepthPoseUnknown;
    // A background run writes the state's copy; the runner hands it over under its lock.
    const double previous = backgroundRunner ? backgroundRunner->previousTimestamp() : s.previousTimestamp;
    // The comparison is exact, so only the very same timestamp counts as a repeat. A NaN previous
    // timestamp never does.
    if (!std::isnan(previous) && previous == timestamp) return DepthFrameRepeated;

    StereoViews views = prepareViews(s.options, *leftData, *rightData);
    std::shared_ptr<RgbCameraImage>& leftColour = views.leftColour;
    std::shared_ptr<RgbCameraImage>& rightColour = views.rightColour;
    const std::shared_ptr<GrayCameraImage>& leftImage = views.leftImage;
    const std::shared_ptr<GrayCameraImage>& rightImage = views.rightImage;
    if (s.options.useVisibilityMask && visibilityMaskNeedsBuilding(leftImage->width, leftImage->height))
        buildPassthroughVisibilityMask(leftImage->width, leftImage->height);
    // Filled before the run, and only for the images the caller has supplied; a null pointer means
    // that view is not wanted.
    if (extras.leftColour) leftData->toRgbaImage(*extras.leftColour);
    if (extras.rightColour) greyToRgba(*rightImage, *extras.rightColour);
    // With a runner the state belongs to another thread, so requests are counted in this object
    // and the number travels with the settings.
    if (backgroundRunner) {
        ++backgroundRequestCount_;
    } else {
        ++s.requestCount;
    }
    // Must precede the run: it updates leftCamera and rightCamera, which the input below only
    // points to, and in direct mode it also writes the state that run works on.
    const BackgroundRunSettings settings = refreshGeometry(frame, *leftImage, *rightImage);

    DepthRunInput input;
    // These are raw pointers, and views keeps the images alive until this method returns. The
    // colour views are instead moved into the input, so views no longer holds them afterwards.
    input.leftImage = leftImage.get();
    input.rightImage = rightImage.get();
    input.pose = &pose;
    input.timestamp = timestamp;
    input.controllers = std::move(controllers);
    input.leftColour = std::move(leftColour);
    input.rightColour = std::move(rightColour);
    input.leftCamera = &leftCamera;
    input.rightCamera = &rightCamera;
    DepthRunOutput output;
    output.leftDepth = &leftDepth;
    output.rightDepth = &rightDepth;
    int32_t result;
    if (backgroundRunner) {
        backgroundRunner->postUnlessBusy(input, settings);
        backgroundRunner->waitIfLagging(timestamp);
        result = backgroundRunner->depthForPose(input, output);
        // This is the time of the runner's last post, which need not be the timestamp of the frame
        // passed in.
        resultTime = static_cast<float>(backgroundRunner->lastPostedTime());
    } else {
        result = s.run(input, output, &extras);
    }

    // Masked pixels of the left depth become 0 here, whereas a warp request marks them with the
    // unknown value. The right depth is not masked.
    if (s.options.useVisibilityMask && mask) applyVisibilityMask(*mask, leftDepth, 0.0f);
    showDepths(s, leftDepth, rightDepth);
    // Without left depth or with a NaN pose the caller's pose stays unchanged, so a caller can
    // tell by the value it put there beforehand.
    if (leftDepth.pixels.size && !output.pose.hasNan()) outputPose = output.pose;
    return result;
}

// Derives the relation of the two cameras from the right view's extrinsics and remembers both sets
// of intrinsics. With a runner the result travels in the returned settings alone; without one it
// is also written to the state.
BackgroundRunSettings DepthFromStereo::refreshGeometry(const kv::MultiCameraColorFrame& frame,
                                                       const GrayCameraImage& leftImage,
                                                       const GrayCameraImage& rightImage) {
    DepthPipelineState& s = *state;
    // The right view is dereferenced unchecked: both callers have already returned if either view
    // is missing.
    const kv::ExtrinsicsValues& rightExtrinsics = frame.cameraOrNull(1)->info.extrinsics;
    BackgroundRunSettings settings;
    settings.rightFromLeft = kv::poseMatrixFromExtrinsics(rightExtrinsics).inverse();
    // The extrinsics are in metres and the baseline in millimetres, so a tx of 0.064 gives 64.
    settings.baselineMm = rightExtrinsics.tx * 1000.0f;
    // Kept as members because a later warp request has no image to read them from.
    leftCamera = leftImage.info.intrinsics;
    rightCamera = rightImage.info.intrinsics;
    if (backgroundRunner) {
        // The posted copies carry these to the run; the state belongs to the queue's thread.
        settings.requestCount = backgroundRequestCount_;
        return settings;
    }
    settings.requestCount = s.requestCount;
    s.rightFromLeft = settings.rightFromLeft;
    s.baselineMm = settings.baselineMm;
    return settings;
}

// Warped depth comes only from a background result: without a runner there is none.
int32_t DepthFromStereo::processWarpRequest(const kv::Affine3x4& pose, kv::Affine3x4& outputPose,
                                            const float& requestTime, float& resultTime,
                                            std::shared_ptr<ControllersInfo> controllers,
                                            DepthImage& leftDepth, DepthImage& rightDepth) {
    DepthPipelineState& s = *state;
    if (s.options.useVisibilityMask && visibilityMaskNeedsBuilding(leftCamera.width, leftCamera.height))
        buildPassthroughVisibilityMask(leftCamera.width, leftCamera.height);
    // Tested before the count is raised, so a request that cannot be served is not counted. The
    // outputs stay untouched.
    if (!backgroundRunner || pose.hasNan()) return DepthPoseUnknown;
    ++backgroundRequestCount_;
    // No images are set, because nothing is posted on this path: the depth comes from work the
    // runner already has.
    DepthRunInput input;
    input.pose = &pose;
    input.timestamp = requestTime;
    input.controllers = std::move(controllers);
    input.leftCamera = &leftCamera;
    input.rightCamera = &rightCamera;
    DepthRunOutput output;
    output.leftDepth = &leftDepth;
    output.rightDepth = &rightDepth;
    backgroundRunner->waitIfLagging(input.timestamp);
    const int32_t result = backgroundRunner->depthForPose(input, output);
    // Uses the unknown value rather than the 0 of a frame request, so masked pixels of warped
    // depth do not carry a number.
    if (s.options.useVisibilityMask && mask) applyVisibilityMask(*mask, leftDepth, kv::unknownFloat());
    showDepths(s, leftDepth, rightDepth);
    if (leftDepth.pixels.size && !output.pose.hasNan()) outputPose = output.pose;
    resultTime = static_cast<float>(backgroundRunner->lastPostedTime());
    return result;
}

// False means there is no runner, the pose has a NaN or a view is missing. True means only that
// the frame was offered: the outcome of postUnlessBusy is not looked at. Repeated timestamps are
// not filtered here.
bool DepthFromStereo::postBackgroundFrame(const kv::MultiCameraColorFrame& frame, const kv::Affine3x4& pose) {
    if (!backgroundRunner || pose.hasNan()) return false;
    const kv::ColorFrameData* leftData = frame.cameraOrNull(0);
    const kv::ColorFrameData* rightData = frame.cameraOrNull(1);
    if (!leftData || !rightData) return false;
    StereoViews views = prepareViews(state->options, *leftData, *rightData);
    std::shared_ptr<RgbCameraImage>& leftColour = views.leftColour;
    std::shared_ptr<RgbCameraImage>& rightColour = views.rightColour;
    const std::shared_ptr<GrayCameraImage>& leftImage = views.leftImage;
    const std::shared_ptr<GrayCameraImage>& rightImage = views.rightImage;
    // A posted frame is no request: the count stays.
    const BackgroundRunSettings settings = refreshGeometry(frame, *leftImage, *rightImage);
    DepthRunInput input;
    input.leftImage = leftImage.get();
    input.rightImage = rightImage.get();
    input.pose = &pose;
    input.timestamp = leftData->info.presentationTimestamp;
    input.leftColour = std::move(leftColour);
    input.rightColour = std::move(rightColour);
    input.leftCamera = &leftCamera;
    input.rightCamera = &rightCamera;
    backgroundRunner->postUnlessBusy(input, settings);
    return true;
}

}  // namespace norvik
