#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "VL/Intrinsics.h"
#include "passthrough/views/background_depth_runner.h"
#include "passthrough/pipeline/depth_pipeline_state.h"

namespace kv {
class MultiCameraColorFrame;
}

namespace norvik {

// One configuration of the depth pipeline: built from the options, it owns the matchers, queues
// and working images; a change of configuration builds a new object and nothing carries over.
// Used by one front-end worker at a time.
class DepthFromStereo {
  public:
    explicit DepthFromStereo(const DepthFromStereoOptions& options);
    // Waits for the pipeline's queues first.
    ~DepthFromStereo();
    DepthFromStereo(const DepthFromStereo&) = delete;
    DepthFromStereo& operator=(const DepthFromStereo&) = delete;

    // Releases the GL resources the pipeline's stages made, on the thread that made them.
    void cleanGLContext();
    // Returns once every block posted so far to the pipeline's queues has run.
    void makeSureThreadsAreFinished();
    void setMaxImageWidth(int32_t width);
    // side 0 left, 1 right.
    void setControllerMeshPath(const uint8_t& side, const char* path);
    const std::string& controllerMeshPath(uint8_t side) const { return meshPaths_[side ? 1 : 0]; }

    // A full request on a rectified stereo frame: depth (millimetres) into the two images, the pose
    // of that depth when a stage computed it for another pose. A DepthResult.
    int32_t processFrame(const kv::MultiCameraColorFrame& frame, DepthImage& leftDepth,
                         kv::Affine3x4& outputPose, float& resultTime, const kv::Affine3x4& pose,
                         std::shared_ptr<ControllersInfo> controllers, DepthImage& rightDepth,
                         DepthRunExtraImages& extras);
    // Depth for a pose alone, from the latest background result; 1 while no background runner
    // exists.
    int32_t processWarpRequest(const kv::Affine3x4& pose, kv::Affine3x4& outputPose, const float& requestTime,
                               float& resultTime, std::shared_ptr<ControllersInfo> controllers,
                               DepthImage& leftDepth, DepthImage& rightDepth);
    // False when the pose is unknown or no background runner takes the frame.
    bool postBackgroundFrame(const kv::MultiCameraColorFrame& frame, const kv::Affine3x4& pose);

    // Makes the mask held for width x height, replacing any earlier one.
    void buildPassthroughVisibilityMask(const int32_t& width, const int32_t& height);
    // True when a mask for that size must be made first.
    bool visibilityMaskNeedsBuilding(int32_t width, int32_t height) const;

    std::shared_ptr<VisibilityMask> mask;
    std::unique_ptr<DepthPipelineState> state;
    // With background processing: full runs go to its queue, answers come from its result.
    std::unique_ptr<BackgroundDepthRunner> backgroundRunner;
    VL::Intrinsics leftCamera;
    VL::Intrinsics rightCamera;

  private:
    void createPipeline();
    // The frame's stereo geometry and camera models, for a run in the foreground or posted copies
    // for one in the background.
    BackgroundRunSettings refreshGeometry(const kv::MultiCameraColorFrame& frame,
                                          const GrayCameraImage& leftImage,
                                          const GrayCameraImage& rightImage);

    std::string meshPaths_[2];
    // The worker's request count while runs happen on the background queue.
    int32_t backgroundRequestCount_ = 0;
};

}  // namespace norvik
