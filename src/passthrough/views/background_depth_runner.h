#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "core/dispatch/dispatch_queue.h"
#include "core/math/rigid_transform.h"
#include "passthrough/views/controllers_renderer.h"
#include "passthrough/pipeline/depth_pipeline_state.h"

namespace norvik {

// What a run needs of the worker's per-frame bookkeeping, copied when the frame is posted so that
// the worker never writes what a run reads.
struct BackgroundRunSettings {
    int32_t requestCount = 0;
    kv::Affine3x4 rightFromLeft;
    float baselineMm = 0.0f;
};

// Runs full depth on the serial queue "Background full depth estimation", at most one run at a
// time (frames offered meanwhile are dropped), and answers every request at once from the latest
// result reprojected to the request's pose.
class BackgroundDepthRunner {
  public:
    static constexpr const char* kQueueLabel = "Background full depth estimation";
    static constexpr int32_t kQueuePriority = 4;
    // Answers for poses turned this far from the result are the fallback depth.
    static constexpr double kMaxAnswerAngleDegrees = 20.0;
    // The worker waits for a run only when the newest frame is later than this after the last post.
    static constexpr float kMaxLagSeconds = 0.032f;

    explicit BackgroundDepthRunner(DepthPipelineState* state);
    ~BackgroundDepthRunner();
    BackgroundDepthRunner(const BackgroundDepthRunner&) = delete;
    BackgroundDepthRunner& operator=(const BackgroundDepthRunner&) = delete;

    void createQueue();
    bool hasResult();
    bool isProcessing();
    // Copies the frame (images, pose, timestamp, controllers, colour views) and queues a full run
    // unless one is in progress. The first post of a runner returns when its run has finished.
    void postUnlessBusy(const DepthRunInput& input, const BackgroundRunSettings& settings);
    // Returns once the run in progress has finished when time is more than 0.032 s after the last
    // posted frame.
    void waitIfLagging(double time);
    // Depth for the input's pose (its camera models and controllers) from the latest result; the
    // result's code, 1 before any run has finished, 2 when the pose is too far turned for a
    // reprojection and the outputs hold the fallback depth.
    int32_t depthForPose(const DepthRunInput& input, DepthRunOutput& output);
    // The block the queue runs.
    void runFull();

    double lastPostedTime();
    // The pipeline's previous kept timestamp, as the latest finished run left it.
    double previousTimestamp();
    const kv::cxx_dispatch_queue_t& queue() const { return queue_; }

    ControllersRenderer controllersRenderer;

  private:
    DepthPipelineState* state_;
    DepthImage leftControllerScratch_;
    DepthImage rightControllerScratch_;
    GrayCameraImage postedLeftImage_;
    GrayCameraImage postedRightImage_;
    std::shared_ptr<RgbCameraImage> postedLeftColour_;
    std::shared_ptr<RgbCameraImage> postedRightColour_;
    kv::Affine3x4 postedPose_;
    double postedTimestamp_ = 0.0;
    std::shared_ptr<ControllersInfo> postedControllers_;
    BackgroundRunSettings postedSettings_;
    // The worker's own copy for answers; runs set the state's.
    kv::Affine3x4 answerRightFromLeft_;
    kv::cxx_dispatch_queue_t queue_;

    std::mutex mutex_;
    bool busy_ = false;
    bool hasResult_ = false;
    kv::Affine3x4 resultPose_;
    int32_t resultCode_ = DepthPoseUnknown;
    double lastPostedTime_;
    double runPreviousTimestamp_;
    // Replaced whole by each run, never changed in place: answers share them instead of copying.
    std::shared_ptr<const DepthImage> resultLeftDepth_;
    std::shared_ptr<const DepthImage> resultRightDepth_;
};

}  // namespace norvik
