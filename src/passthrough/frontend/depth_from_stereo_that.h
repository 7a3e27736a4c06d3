#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "QV/DepthFromStereo.h"
#include "passthrough/frontend/depth_delivery.h"
#include "passthrough/pipeline/depth_from_stereo.h"

// The front end's state. dataMutex guards the stored request inputs and the rectification data;
// configMutex the options and the computations on the pipeline. The worker takes dataMutex before
// configMutex, and no operation that joins the worker holds configMutex, which the worker may be
// waiting for. The state queries and the frame-and-pose service take neither: they hold the
// pipeline by a share of their own, and whoever replaces it waits for those shares before it
// destroys the old one on its own thread.
struct QV::DepthFromStereo::That {
  private:
    // First, so that it is destroyed last. Read and replaced through std::atomic_load and
    // std::atomic_exchange only.
    std::shared_ptr<norvik::DepthFromStereo> pipeline;

  public:
    norvik::DepthFromStereoOptions options;
    std::mutex configMutex;

    // The stereo rectification data, written as one set under dataMutex; read by the frame
    // builder through the flag and the rendering size alone.
    std::atomic<bool> rectificationReady{false};
    // Rectified height in the upper half, width in the lower.
    std::atomic<uint64_t> renderingSize{0};
    const double phToKbFocalLengthMultiplier = 0.8;
    VL::Intrinsics rectifiedIntrinsics;
    VL::KBIntrinsics kbIntrinsics[2];
    VL::Matrix4 rawFromRectified[2];  // left (L), right
    VL::Matrix4 leftFromRightCamera;  // M

    std::atomic<bool> workerWanted{false};
    std::atomic<bool> stopRequested{true};
    std::atomic<bool> frameAndPoseRequested{false};
    std::atomic<bool> warpRequested{false};
    std::atomic<bool> fullRequested{false};
    // A request whose flag the worker cleared when it took the inputs, until its delivery.
    std::atomic<bool> serving{false};
    int32_t frameWidth = -1;
    int32_t frameHeight = -1;
    std::atomic<bool> workerRunning{false};
    std::atomic<bool> glCleanRequested{false};
    std::unique_ptr<std::thread> workerThread;
    // Serialises starting and stopping the worker.
    std::mutex threadMutex;
    // Cleared by the worker as it ends, so a GL clean-up waiting for it does not wait in vain.
    bool workerAlive = false;
    std::atomic<std::thread::id> workerId{};
    std::mutex glCleanMutex;
    std::condition_variable glCleaned;

    // The stored request inputs, under dataMutex.
    VL::Matrix4 pose;
    float warpTime = 0.0f;
    VL::MultiCameraColorFrame frame;
    VL::Matrix4 leftControllerPose;
    VL::Matrix4 rightControllerPose;
    int32_t downsamplingFactor = 1;
    std::mutex dataMutex;

    std::atomic<bool> useDefaultDepth{false};
    std::atomic<IDepthAugmentedPassthroughCallbacks*> callbacks{nullptr};

    // Reused from request to request by the worker.
    std::vector<float> leftDepth;
    std::vector<float> rightDepth;
    std::vector<float> leftPoints;
    std::vector<float> rightPoints;
    norvik::DepthImage leftImage;
    norvik::DepthImage rightImage;

    That();

    std::shared_ptr<norvik::DepthFromStereo> currentPipeline() const { return std::atomic_load(&pipeline); }
    // Makes next the pipeline and destroys the previous one here, once no query or service uses it.
    void replacePipeline(std::shared_ptr<norvik::DepthFromStereo> next);

    void startThread();
    void stopThread();
    void workerLoop();
    void serveFullRequest();
    void serveFrameAndPoseRequest();
    void serveWarpRequest();
    void cleanGlContext();
    bool workerThreadIsCurrent() const { return workerId.load() == std::this_thread::get_id(); }
    // Under dataMutex, then configMutex.
    int32_t computeFullRequest(const VL::Matrix4& pipelinePose, norvik::DepthDeliveryGeometry& geometry);
    int32_t computeWarpRequest(const VL::Matrix4& pipelinePose, norvik::DepthDeliveryGeometry& geometry);
    // Under dataMutex: what the delivery needs besides the grid size.
    norvik::DepthDeliveryGeometry deliveryGeometry() const;
    void deliverDepth(int32_t status, const norvik::DepthDeliveryGeometry& geometry);
    std::shared_ptr<norvik::ControllersInfo> controllersInfo() const;
    // Copies the computed images into the delivery vectors and updates pose from the output pose.
    void takeComputedDepth(const kv::Affine3x4& outputPose, norvik::DepthDeliveryGeometry& geometry);
};
