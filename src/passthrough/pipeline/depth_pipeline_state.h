#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/ximgproc/disparity_filter.hpp>

#include "VL/Intrinsics.h"
#include "core/dispatch/dispatch_queue.h"
#include "core/dispatch/worker_thread_pool.h"
#include "core/math/rigid_transform.h"
#include "passthrough/pipeline/banded_block_matcher.h"
#include "passthrough/views/controllers_info.h"
#include "passthrough/views/controllers_renderer.h"
#include "passthrough/frontend/depth_from_stereo_options.h"
#include "passthrough/pipeline/disparity_to_depth.h"
#include "passthrough/views/gpu_depth_warp.h"
#include "passthrough/solvers/hardware_friendly_bilateral_solver.h"
#include "passthrough/frontend/passthrough_visibility_mask.h"
#include "passthrough/solvers/planar_bilateral_solver.h"
#include "passthrough/views/temporal_depth_filter.h"
#include "remote/remote_multiview_depth_stage.h"
#include "sensor/frames/color_frame_data.h"

namespace norvik {

class DepthFromStereo;

using GrayCameraImage = kv::GrayCameraImage;
using RgbCameraImage = kv::RgbCameraImage;
using RgbaCameraImage = kv::RgbaCameraImage;
using ConfidenceImage = kv::Image<float, kv::NoImageInfo>;

// Result codes of a request and of a run.
enum DepthResult : int32_t {
    DepthProduced = 0,
    DepthPoseUnknown = 1,
    DepthTooSparse = 2,
    DepthFrameRepeated = 3,
};

// Below this share of pixels with depth (percent) a run gives up and fills its outputs.
constexpr float kMinSparseCoveragePercent = 10.0f;
constexpr float kFallbackDepthMm = 2000.0f;

struct DepthRunInput {
    const GrayCameraImage* leftImage = nullptr;  // rectified grey views; null in warp requests
    const GrayCameraImage* rightImage = nullptr;
    const kv::Affine3x4* pose = nullptr;  // world from camera
    double timestamp = 0.0;               // seconds
    std::shared_ptr<ControllersInfo> controllers;
    std::shared_ptr<RgbCameraImage> leftColour;  // full-size colour, only for the remote stage
    std::shared_ptr<RgbCameraImage> rightColour;
    const VL::Intrinsics* leftCamera = nullptr;
    const VL::Intrinsics* rightCamera = nullptr;
};

struct DepthRunOutput {
    DepthImage* leftDepth = nullptr;
    DepthImage* rightDepth = nullptr;
    // Written only by a stage that delivers depth for another pose than the request's.
    kv::Affine3x4 pose;
};

// Copies for callers that want to look inside a run; each is filled when present.
struct DepthRunExtraImages {
    std::shared_ptr<DepthImage> sparseLeftDepth;
    std::shared_ptr<RgbaCameraImage> leftColour;
    std::shared_ptr<RgbaCameraImage> rightColour;
    std::shared_ptr<ConfidenceImage> leftConfidence;
};

// The close-range matcher of cleanings 7 and 8 and the queue it runs on. At most one estimate is
// queued or running; pairs that arrive meanwhile are dropped.
struct CloseDepthEstimator {
    // Queues an estimate of the pair unless one is in progress.
    void post(const GrayCameraImage& left, const GrayCameraImage& right, const kv::Affine3x4& requestPose);
    // The queued task.
    void run(const GrayCameraImage& left, const GrayCameraImage& right, const kv::Affine3x4& requestPose);
    // The latest finished estimate moved into the current left view, in 1/16 pixel, -16 where
    // nothing lands; false, leaving target alone, before the first estimate.
    bool fetchInto(const kv::Affine3x4& currentPose, const GrayCameraImage& left, float baselineMm,
                   DisparityImage& target);

    kv::Affine3x4 pose;
    DisparityImage disparity;
    cv::Ptr<cv::StereoSGBM> matcher;
    // Zero columns put before both views so that the stock matcher's first computed column falls
    // on the wanted one; 0 keeps the matcher's own first column.
    int32_t extension = 0;
    kv::cxx_dispatch_queue_t queue;
    bool busy = false;
    bool hasResult = false;
    std::mutex mutex;
};

// Depth in whole millimetres (0 = none) moved by transform (source to target camera) into target,
// nearest point first; both views share the camera's model.
void reprojectDepth16(const DisparityImage& source, DisparityImage& target, const GrayCameraImage& camera,
                      const kv::Affine3x4& transform);

// The views and disparity of the latest match, with the zero columns in front of the views.
struct ExtendedMatch {
    cv::Mat left;
    cv::Mat right;
    cv::Mat disparity;
};

// Rectangles of the left-right check, set for one view size.
struct LeftRightCheckGeometry {
    int32_t margin = 0;
    int32_t rightBorder = 0;
    cv::Rect crop;
    cv::Rect copyRegion;
    bool geometrySet = false;
};

// Persistent buffers of the block matcher: the views sit at bmRegion inside zero-filled extended
// matrices, so the matcher's own first column falls on the wanted input column.
struct BlockMatcherBuffers {
    int32_t bmExtension = 0;
    cv::Rect bmRegion;
    bool bmBuffersCreated = false;
    cv::Mat bmLeft;
    cv::Mat bmRight;
    cv::Mat bmDisparity;
};

// Working images of the small-region cleaning, kept from run to run so that they are not made anew.
struct SmallRegionBuffers {
    cv::Mat present;             // 8-bit, nonzero where the depth rounds to 1 mm or more
    cv::Mat labels;              // 32-bit component labels of present
    std::vector<int32_t> areas;  // pixels per label and row stripe, then which labels are kept
};

// Everything one configuration of the pipeline keeps from run to run.
class DepthPipelineState {
  public:
    DepthPipelineState(DepthFromStereo* owner, const DepthFromStereoOptions& options);
    ~DepthPipelineState();
    DepthPipelineState(const DepthPipelineState&) = delete;
    DepthPipelineState& operator=(const DepthPipelineState&) = delete;

    // One run of the stages; a DepthResult.
    int32_t run(const DepthRunInput& input, DepthRunOutput& output, DepthRunExtraImages* extras);
    // Matching, cleaning and conversion into leftSparseDepth; 0, or 2 when too sparse.
    int32_t computeInitialDepth(const DepthRunInput& input, DepthRunOutput& output,
                                DepthRunExtraImages* extras);
    // 2, with the outputs filled with the fallback depth, when under 10 % of the input's pixels
    // carry sparse depth; else 0.
    int32_t checkSparseCoverage(const DepthRunInput& input, DepthRunOutput& output);
    // One side's sparse depth into its output by the configured densifier.
    void densify(const DepthRunInput& input, DepthRunOutput& output, bool left);
    // Near depth (below 500 mm) and holes grow over an ellipse of 10 x 15 pixels.
    void erodeDepth(DepthImage& left, DepthImage* right);
    // Pixels near a depth step of more than 100 mm take the nearest depth of their window.
    void refineDiscontinuities(DepthImage& depth);
    // The controller depth grown by two pixels, merged where it is nearer.
    void addDilatedControllerDepth(DepthImage& depth, const DepthImage& controllerDepth);
    // The camera's speeds since the previous kept pose, measured once per run.
    void measureHeadMotion(double timestamp, const kv::Affine3x4& pose);
    bool isHeadMotionSlow(float maxRotation, float maxTranslation) const;
    // Runs an empty block on the close-depth queue, so every block posted before has run.
    void drainCloseDepthQueue();
    // Returns once every close-range estimate posted before has finished.
    void waitForCloseDepth();
    // rightSparseDepth and rightConfidence carried over from the left depth, with the controllers
    // drawn into the right view; 0.
    int32_t computeRightView(const DepthRunInput& input, DepthRunOutput& output);
    void warpLeftDepthToRight(int32_t strategy, const GrayCameraImage& leftImage, const DepthImage& leftDepth,
                              DepthImage& rightSparse, ConfidenceImage& rightConfidence);
    // The dilated controller depth of each drawn side merged into its output, when wanted.
    void addControllerDepth(const DepthRunInput& input, DepthRunOutput& output, bool right);
    // The controllers drawn into the left sparse depth when the options ask for them.
    void drawLeftControllers(const DepthRunInput& input);
    // The configured cleaning of the disparity, ending in leftSparseDepth and leftConfidence.
    void cleanSparseDepth(const DepthRunInput& input);

    DepthFromStereo* owner;
    DepthFromStereoOptions options;
    DisparityImage disparity;
    DisparityImage secondDisparity;
    DepthImage leftSparseDepth;
    DepthImage rightSparseDepth;
    ConfidenceImage leftConfidence;
    ConfidenceImage rightConfidence;
    int32_t requestCount = 0;
    cv::Ptr<cv::StereoSGBM> sgbm;
    cv::Ptr<cv::StereoBM> bm;
    cv::Ptr<cv::StereoBM> bmCleaning5;
    cv::Ptr<cv::StereoBM> bmCleaning6;
    cv::Ptr<cv::ximgproc::DisparityWLSFilter> wlsFilter;
    cv::Ptr<cv::StereoMatcher> rightMatcher;
    cv::Ptr<cv::StereoMatcher> rightMatcherCleaning5;
    CloseDepthEstimator closeDepth;
    std::unique_ptr<kv::WorkerThreadPool> bilateralPool;
    // Workers inside the grid solver's call when the sides are densified one after the other.
    std::unique_ptr<kv::WorkerThreadPool> solverCellPool;
    std::unique_ptr<HardwareFriendlyBilateralSolver> leftSolver;
    std::unique_ptr<HardwareFriendlyBilateralSolver> rightSolver;
    std::unique_ptr<PlanarBilateralSolver> planarSolver;
    std::unique_ptr<kv::RemoteMultiviewDepthStage> remoteStage;
    std::unique_ptr<TemporalDepthFilter> temporalFilter;
    ControllersRenderer controllersRenderer;
    DepthImage leftControllerDepth;
    DepthImage rightControllerDepth;
    bool leftControllersRendered = false;
    bool rightControllersRendered = false;
    GpuDepthWarp gpuWarp;
    // Serialises the two sides' calls on a densifier they share.
    std::mutex sharedDensifierMutex;
    std::mutex headMotionMutex;
    float angularSpeed;
    float linearSpeed;
    bool speedsMeasured = false;
    double previousTimestamp;
    kv::Affine3x4 previousPose;
    float previousAngularSpeed;
    float previousLinearSpeed;
    BlockMatcherBuffers matcherBuffers;
    // bm's match of the extended views, spread over OpenCV's threads.
    BandedBlockMatcher bandedMatcher;
    ExtendedMatch extended;
    SmallRegionBuffers smallRegions;
    LeftRightCheckGeometry cleaning5;
    ConfidenceImage holeFillConfidence;
    ConfidenceImage holeFillDisparity;
    kv::Affine3x4 rightFromLeft;
    float baselineMm;

  private:
    // Columns of zeros put left of each view so the matcher's first column is the wanted one.
    int32_t extensionWidth() const;
    void matchSemiGlobal(const GrayCameraImage& left, const GrayCameraImage& right);
    void matchBlocks(const GrayCameraImage& left, const GrayCameraImage& right);
    void bookkeepPose(const DepthRunInput& input);
    void convertDisparity(const GrayCameraImage& left, const ConfidenceImage* confidence, float invalidValue);
    // The conversion, then depth and confidence 0 where a pixel has no depth or its 8-connected
    // region is smaller than minComponentArea, confidence 1 elsewhere. Regions are those of the
    // depth rounded to whole millimetres, and a depth that rounds to 0 counts with all the pixels
    // of the view that have none, as one region.
    void removeSmallRegions(const GrayCameraImage& left);
    // The WLS filter's confidence (c8, 8-bit) and disparity (fd) restored to the view's size.
    void wlsChains(const GrayCameraImage& left, uint8_t borderValue, cv::Mat& c8, cv::Mat& fd);
    void wlsChains(const cv::Mat& extendedLeft, const cv::Mat& extendedRight, const cv::Mat& leftDisparity,
                   uint8_t borderValue, cv::Mat& c8, cv::Mat& fd, int32_t w, int32_t h);
    void checkLeftRight(const DepthRunInput& input);
};

}  // namespace norvik
