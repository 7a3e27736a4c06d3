#pragma once

#include <cstdint>

#include "QV/IDepthAugmentedPassthroughCallbacks.h"
#include "VL/Export.h"
#include "VL/Extrinsics.h"
#include "VL/Intrinsics.h"
#include "VL/KBIntrinsics.h"
#include "VL/Matrix4.h"
#include "VL/MultiCameraColorFrame.h"

namespace QV {

// Depth for depth-augmented passthrough from the headset's stereo pair. Requests are stored, not
// queued: each kind keeps only the inputs stored last, and one worker thread serves them and hands
// the depth, as world points, to the connected callbacks. Every operation may be called from any
// application thread except the ones that stop the worker, which must not be called from inside
// a callback.
class VL_EXPORT DepthFromStereo {
  public:
    struct That;

    // Filled by fillRenderingInfoFromStereoRectificationData.
    struct MeshRenderingInfo {
        int rows = 0;  // height of the rectified images in pixels
        int cols = 0;  // width
        bool valid = false;
    };

    // Throws std::runtime_error on a processor without SSE4.1. The worker is not started.
    DepthFromStereo();
    explicit DepthFromStereo(That* that);
    ~DepthFromStereo();
    DepthFromStereo(const DepthFromStereo&) = delete;
    DepthFromStereo& operator=(const DepthFromStereo&) = delete;

    static bool isSupportedOnThisCpu();

    // With true, starts the worker and lets configuration changes restart it.
    void init(bool startWorker);
    void startThread();
    // Joins the worker; pending requests are dropped.
    void stopThread();
    // Waits for the pipeline's work, releases its GL resources, stops the worker and drops the
    // pipeline; a later configuration builds a new one.
    void destroy();
    void cleanGLContextIfNeededAndMakeSureThreadsAreFinished();

    void connectCallbacksInterface(IDepthAugmentedPassthroughCallbacks* callbacks);
    // Applies the JSON text (comments allowed) over the defaults, or over the current options with
    // keep, and builds a new pipeline. A null text applies nothing. Throws kv::exception (a
    // std::exception) for text that does not parse, an unknown key or an unknown name; a text that
    // does not parse changes nothing, other errors keep what was applied before them.
    void setDepthFromStereoConfig(const char* json, bool keepCurrentOptions);
    void setControllerMeshPath(const unsigned char& side, const char* path);
    // Each request then yields a constant 240 x 240 grid at 1 m without running the pipeline.
    void setUseDefaultDepth(bool useDefaultDepth);

    // Frames are shared, not copied. A downsampling factor below 1 refuses the request.
    void enqueueAllDataForFullProcessing(const VL::MultiCameraColorFrame& frame,
                                         const VL::Matrix4& cameraPose, int downsamplingFactor,
                                         const VL::Matrix4& leftControllerPose,
                                         const VL::Matrix4& rightControllerPose);
    void enqueueMCCFDataAndPoseForProcessing(const VL::MultiCameraColorFrame& frame,
                                             const VL::Matrix4& cameraPose, int downsamplingFactor);
    void enqueuePoseDataForWarping(const VL::Matrix4& cameraPose, const float& requestTime,
                                   const VL::Matrix4& leftControllerPose,
                                   const VL::Matrix4& rightControllerPose);
    // True from the moment a request is stored until it has been delivered (or dropped).
    bool stillProcessingLatestInput() const;
    bool useBackgroundProcessing() const;
    bool backgroundThreadHasResult() const;
    bool backgroundThreadIsProcessing() const;

    // Builds a two-camera frame from side-by-side packed YUYV images (size bytes at data); the first
    // call, and every forced one, also computes the stereo rectification data and announces them.
    // matrices are the two cameras' poses, from which the left-from-right transform is taken.
    void createMCCFFromRawYUYVBuffer(VL::MultiCameraColorFrame& frame, const std::uint8_t* data, int size,
                                     int tag, double timestamp, const VL::Intrinsics* intrinsics,
                                     const VL::KBIntrinsics* kbIntrinsics, const VL::Extrinsics* extrinsics,
                                     const VL::Matrix4* matrices, bool force);
    // valid says whether the rectification data exist yet.
    void fillRenderingInfoFromStereoRectificationData(MeshRenderingInfo& info);
    float getPhToKbFocalLengthMultiplier() const;
    // Writes "decoded-rgba.png" and "decoded-y.png" of camera 0 and "y-<name>-fromMCCF-<i>.png" of
    // every camera to the documents folder.
    void dumpMCCFToPng(const VL::MultiCameraColorFrame& frame, const char* name);
    // Writes "decoded-rgba-<i>.png" of count side-by-side YUYV images of width x height.
    void dumpYUYVToPng(const std::uint8_t* data, std::uint64_t width, std::uint64_t height, int count);

  private:
    That* that_;
};

}  // namespace QV
