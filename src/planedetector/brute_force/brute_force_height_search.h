#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "core/math/rigid_transform.h"
#include "planedetector/detector_settings.h"
#include "planedetector/primitives/height_grid.h"
#include "planedetector/primitives/overlay_drawing.h"
#include "planedetector/patch_tracking_plane_detector.h"

namespace kv {

// Sweeps plane heights for a fixed grid of sample pixels against the stored keyframes, votes the
// minima of each residual curve into a sliding-window height histogram and fuses the triangulated
// heights of the samples at its peaks into per-bin estimates. Keeps its results to itself.
class BruteForceHeightSearch : public DetectorMode {
  public:
    struct FrameData {
        GrayCameraImage image;
        Affine3x4 pose;
        Affine3x4 inversePose;
        // Capture time in seconds and its millisecond key; process takes only frames that have both.
        double time = 0.0;
        std::int64_t timeMs = 0;

        FrameData(const GrayCameraImage& frameImage, const Affine3x4& cameraToWorld);
    };

    struct FrameHistogram {
        std::int64_t timeMs = 0;
        float min = 0.0f;
        float max = 0.0f;
        float step = 0.0f;
        std::vector<float> bins;
    };

    struct HeightBin {
        float mean = 0.0f;
        float variance = 0.0f;
    };

    // Residual to height, lowest residual first.
    using CandidateMap = std::map<float, float>;
    using Curve = std::vector<std::pair<float, float>>;
    using PeakMap = std::map<std::int32_t, float>;
    struct Inlier {
        std::int32_t x = 0;
        std::int32_t y = 0;
        float height = 0.0f;
        std::int32_t peakBin = -1;
    };

    explicit BruteForceHeightSearch(const PatchTrackingPlaneDetectorSettings& settings);

    void process(const GrayCameraImage& image, const Affine3x4& pose, const GrayCameraImage* mask) override;
    void processMultiCamera(const MultiCameraColorFrame&, const Affine3x4&, const GrayCameraImage&) override {
    }

    Curve sweepSample(int sampleNumber, RgbaCameraImage* residualImage) const;
    // The current frame's patch around a sample, read once for its whole sweep.
    struct SamplePatch {
        bool inside = false;
        std::vector<float> values;
        std::vector<std::array<float, 2>> positions;
        std::array<Pixel2f, 4> corners{};
    };
    SamplePatch samplePatch(int x, int y) const;
    // Mean absolute difference over the keyframes that see the whole patch; NaN when none does.
    float warpResidual(const SamplePatch& patch, float height) const;
    // Votes the curve's candidates into the frame histogram and keeps the best of them.
    CandidateMap candidatesOf(const Curve& curve, FrameHistogram& histogram) const;
    void updateKeyframes();
    void addFrameHistogram(const FrameHistogram& histogram);
    PeakMap findPeaks() const;
    std::vector<Inlier> selectInliers(const std::vector<CandidateMap>& candidates,
                                      const PeakMap& peaks) const;
    std::pair<float, float> estimateInlierHeight(const Inlier& inlier);
    void drawPlaneSquare(RgbaCameraImage& image, int x, int y, float height, const Colour3& colour) const;

    std::map<std::int64_t, std::shared_ptr<FrameData>> keyframes;
    std::map<std::int64_t, std::shared_ptr<FrameData>>::iterator newestKeyframe = keyframes.end();
    std::map<std::int64_t, FrameHistogram> frameHistograms;
    std::unique_ptr<HeightGrid> heightGrid;
    std::vector<std::array<std::int32_t, 2>> samples;
    std::shared_ptr<FrameData> currentFrame;
    std::mt19937 engine{0u};
    std::unique_ptr<std::vector<HeightBin>> heightBins;
    PatchTrackingPlaneDetectorSettings settings;
};

}  // namespace kv
