/*
 * Serves depth requests: processFrame checks the frame, prepares images and camera data, hands
 * them to the pipeline's run, then masks and shows the depths that come back. Calibration, cameras
 * and the request count are refreshed in the object before the run, which reads them from there or
 * through pointers. Of the three requests here only processFrame yields depth; the warp and
 * background ones give fixed answers.
 */
#include <cmath>

#include "core/visual/visual_logger.h"
#include "passthrough/depth_from_stereo.h"
#include "sensor/camera/extrinsics_pose.h"
#include "sensor/frames/multi_camera_color_frame_data.h"

namespace norvik {

namespace {

void showGray(kv::VisualLogger& logger, const GrayCameraImage& image, const char* window) {
    logger.showGrayImage(std::make_shared<GrayCameraImage>(image), window);
}

// The logger takes shared pointers while both depths belong to the caller, so it is given objects
// of its own. The 0.001 scale turns 1500 millimetres into 1.5 metres.
void showDepths(const DepthPipelineState& state, const DepthImage& left, const DepthImage& right) {
    kv::VisualLogger& logger = kv::VisualLogger::instance();
    if (logger.verbosity < 2) return;
    if (left.pixels.size) logger.showDepthImage(std::make_shared<DepthImage>(left), "Left depth", 0.001f);
    if (state.options.computeRightDepth != 0 && right.pixels.size)
        logger.showDepthImage(std::make_shared<DepthImage>(right), "Right depth", 0.001f);
}

// The right view as an RGBA image of its grey values.
void greyToRgba(const GrayCameraImage& grey, RgbaCameraImage& rgba) {
    // Allocates only when the size changes, so a caller that passes the same image again keeps its
    // buffer.
    if (rgba.width != grey.width || rgba.height != grey.height) rgba.allocate(grey.width, grey.height);
    for (int32_t r = 0; r < grey.height; ++r) {
        const uint8_t* from = grey.row(r);
        kv::KVVector4<uint8_t>* to = rgba.row(r);
        for (int32_t c = 0; c < grey.width; ++c) to[c] = {from[c], from[c], from[c], 255};
    }
    rgba.info = grey.info;
}

}  // namespace

// The three early returns come before any output or request state is written, so after one of them
// the depths, outputPose and requestCount are as they were.
int32_t DepthFromStereo::processFrame(const kv::MultiCameraColorFrame& frame, DepthImage& leftDepth,
                                      kv::Affine3x4& outputPose, float&, const kv::Affine3x4& pose,
                                      std::shared_ptr<ControllersInfo> controllers, DepthImage& rightDepth,
                                      DepthRunExtraImages& extras) {
    DepthPipelineState& s = *state;
    // A stereo request needs both views.
    const kv::ColorFrameData* leftData = frame.cameraOrNull(0);
    const kv::ColorFrameData* rightData = frame.cameraOrNull(1);
    if (!leftData || !rightData) return DepthPoseUnknown;
    const double timestamp = leftData->info.presentationTimestamp;
    if (pose.hasNan()) return DepthPoseUnknown;
    // The comparison is exact: a frame with the very timestamp held in previousTimestamp is
    // reported as repeated and not computed again.
    if (!std::isnan(s.previousTimestamp) && s.previousTimestamp == timestamp) return DepthFrameRepeated;

    // The remote densifier works on the full-size colour views.
    std::shared_ptr<RgbCameraImage> leftColour, rightColour;
    if (s.options.postprocessingFilter == DepthFromStereoOptions::FilterRemoteMultiview) {
        leftColour = std::make_shared<RgbCameraImage>();
        rightColour = std::make_shared<RgbCameraImage>();
        leftData->toRgbImage(*leftColour);
        rightData->toRgbImage(*rightColour);
    }
    const std::shared_ptr<GrayCameraImage> leftImage = leftData->sharedYImage();
    const std::shared_ptr<GrayCameraImage> rightImage = rightData->sharedYImage();
    kv::VisualLogger& logger = kv::VisualLogger::instance();
    if (logger.verbosity >= 2) {
        showGray(logger, *leftImage, "Left image");
        showGray(logger, *rightImage, "Right image");
    }
    if (s.options.useVisibilityMask && visibilityMaskNeedsBuilding(leftImage->width, leftImage->height))
        buildPassthroughVisibilityMask(leftImage->width, leftImage->height);
    if (extras.leftColour) leftData->toRgbaImage(*extras.leftColour);
    if (extras.rightColour) greyToRgba(*rightImage, *extras.rightColour);
    ++s.requestCount;

    const kv::ExtrinsicsValues& rightExtrinsics = rightData->info.extrinsics;
    // The right camera's extrinsics are read as its pose relative to the left camera, so the
    // inverse takes left coordinates to the right. The baseline is the x translation alone, with
    // its sign: tx = 0.1 gives 100 mm.
    s.rightFromLeft = kv::poseMatrixFromExtrinsics(rightExtrinsics).inverse();
    s.baselineMm = rightExtrinsics.tx * 1000.0f;
    // Members rather than locals, as processWarpRequest later takes the size of its mask from
    // leftCamera.
    leftCamera = leftImage->info.intrinsics;
    rightCamera = rightImage->info.intrinsics;

    DepthRunInput input;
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
    // Background runs have no runner yet, so every run is in the foreground.
    const int32_t result = s.run(input, output, &extras);

    // Masked cells get 0, which depthToWorldPoints reads as no depth. Only the left depth is
    // masked.
    if (s.options.useVisibilityMask && mask) applyVisibilityMask(*mask, leftDepth, 0.0f);
    showDepths(s, leftDepth, rightDepth);
    // Without a left depth, or with a NaN pose, the caller's outputPose stays as it was; the
    // result is returned either way.
    if (leftDepth.pixels.size && !output.pose.hasNan()) outputPose = output.pose;
    return result;
}

// Warped depth comes only from a background result, and no background runner exists: no result.
int32_t DepthFromStereo::processWarpRequest(const kv::Affine3x4&, kv::Affine3x4&, const float&, float&,
                                            std::shared_ptr<ControllersInfo>, DepthImage&, DepthImage&) {
    // The mask is made ready even though no depth follows, at the size processFrame last stored in
    // leftCamera.
    if (state->options.useVisibilityMask && visibilityMaskNeedsBuilding(leftCamera.width, leftCamera.height))
        buildPassthroughVisibilityMask(leftCamera.width, leftCamera.height);
    return DepthPoseUnknown;
}

bool DepthFromStereo::postBackgroundFrame(const kv::MultiCameraColorFrame&, const kv::Affine3x4&) {
    return false;
}

}  // namespace norvik
