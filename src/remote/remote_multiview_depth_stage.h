#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "core/math/rigid_transform.h"
#include "sensor/visual/visual_log_sink.h"
#include "remote/inference_payload.h"
#include "remote/remote_multiview_depth_settings.h"

namespace kv {

// One past stereo view of the remote multi-view depth stage.
struct MultiviewHistoryEntry {
    // The call counter at the call that added the view; names its dump files.
    std::int32_t viewNumber = 0;
    std::shared_ptr<RgbCameraImage> leftImage;
    std::shared_ptr<RgbCameraImage> rightImage;
    // Camera to world.
    Affine3x4 leftPose;
    Affine3x4 inverseLeftPose;
    Affine3x4 rightPose;
    // Millimetres, NaN where unknown; empty until the server answered for this view.
    std::shared_ptr<PlainFloatImage> depth;
    // Views added later that passed the neighbour test against this one when they came.
    std::int32_t laterNeighbourCount = 0;
    bool reported = false;
};

// One depth handed back to the pipeline.
struct MultiviewDepthResult {
    bool valid = false;
    std::shared_ptr<PlainFloatImage> depth;
    // The left image's presentation time in whole milliseconds; results are ordered by it.
    std::int32_t timeKeyMs = 0;
    double time = 0.0;
    Affine3x4 pose;
};

// The depth pipeline's remote multi-view filter: keeps a history of stereo views, asks a
// multi-view-stereo server for the depth of one past view with neighbours of enough baseline and
// little rotation, cleans it (speckles, cross-check) and hands depths of past views back, oldest
// first, each once. Calls must not overlap; a call blocks for the whole remote request.
class RemoteMultiviewDepthStage {
  public:
    explicit RemoteMultiviewDepthStage(const RemoteMultiviewDepthSettings& settings);

    // stereoTransform maps left-camera to right-camera coordinates. Replaces results (emptied on
    // calls that do not process). Errors of the remote request propagate as exceptions.
    void compute(const std::shared_ptr<RgbCameraImage>& leftImage,
                 const std::shared_ptr<RgbCameraImage>& rightImage, const Affine3x4& leftPose,
                 const Affine3x4& stereoTransform, std::vector<MultiviewDepthResult>& results);

    const RemoteMultiviewDepthSettings& settings() const { return settings_; }
    const std::vector<MultiviewHistoryEntry>& history() const { return history_; }
    std::vector<MultiviewHistoryEntry>& history() { return history_; }

    // b relative to a: a baseline above minBaseline and a rotation below the maximum angle.
    bool checkBaselineAndAngle(const MultiviewHistoryEntry& a, const MultiviewHistoryEntry& b,
                               float minBaseline) const;
    // Judged against the newest view of the history.
    bool isStale(const MultiviewHistoryEntry& view) const;
    // Speckles of whole millimetres removed; every known depth comes out a whole number of
    // millimetres not above 32,767.
    void removeSpeckles(PlainFloatImage& depth) const;
    // Cleans the depth of the list's first view against the depths of the others.
    void crossCheckDepth(const std::vector<std::size_t>& list);
    // Asks the server for the depth of the list's first view, the others being its neighbours.
    void requestDepth(const std::vector<std::size_t>& list);
    // Drops depth that fewer than minViewVisibility views (the reference included) can see.
    void filterByVisibility(cv::Mat& depth, const std::vector<Affine3x4>& poses,
                            const CameraImageInfo& referenceInfo) const;

  private:
    void processHistory(std::vector<MultiviewDepthResult>& results);
    bool requestOneView();

    RemoteMultiviewDepthSettings settings_;
    std::uint64_t counter_ = 0;
    std::vector<MultiviewHistoryEntry> history_;
};

// The request's document.
Json multiviewRequestDocument(const RemoteMultiviewDepthSettings& settings);
// The request's tensors for the listed views (reference first): "image<k>" in BGR at the frame
// size and "cam<k>" (pose and scaled intrinsics), with the camera-to-world pose of every image in
// tensor order.
void buildMultiviewRequestTensors(const RemoteMultiviewDepthSettings& settings,
                                  const std::vector<MultiviewHistoryEntry>& history,
                                  const std::vector<std::size_t>& list, TensorMap& tensors,
                                  std::vector<Affine3x4>& poses);

// The rotation angle of a pose, radians, after its rotation is made orthonormal.
float rotationAngle(const Affine3x4& pose);
// Milliseconds of a time in seconds, truncated toward zero; NaN keys as 0, out of range saturates.
std::int32_t timeKeyMs(double seconds);

}  // namespace kv
