#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "core/math/nan.h"
#include "core/math/rigid_transform.h"
#include "planedetector/primitives/camera_geometry.h"
#include "planedetector/detector_settings.h"
#include "planedetector/primitives/height_grid.h"
#include "planedetector/primitives/patch_distance.h"
#include "planedetector/patch_tracking_plane_detector.h"

namespace kv {

// Estimates the floor height by voting the clear minima of swept patch costs of reference samples
// into a global height histogram, triangulating the samples that agree with its peaks until they
// converge, and clustering the converged points by height. Keeps its planes to itself.
class ReferenceSampleMatcher : public DetectorMode {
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

    struct ReferenceSample {
        float x = 0.0f;
        float y = 0.0f;
        std::vector<float> patch;
        std::vector<std::array<float, 2>> patchPixels;
        float height = unknownFloat();
        float variance = unknownFloat();
    };

    struct HeightCost {
        float height = 0.0f;
        float cost = 0.0f;
    };
    using CandidateMap = std::map<float, HeightCost>;

    struct ReferenceKeyframe : FrameData {
        std::vector<ReferenceSample> samples;
        // Per sample, the candidates of the latest matching.
        std::vector<CandidateMap> candidates;
        explicit ReferenceKeyframe(const FrameData& frame) : FrameData(frame) {}
    };

    struct PairHistogram {
        std::int64_t timeMs = 0;
        float min = 0.0f;
        float max = 0.0f;
        float step = 0.0f;
        std::vector<float> bins;
    };

    struct ConvergedPointKey {
        std::int64_t referenceTimeMs = 0;
        std::int32_t sample = 0;
        bool operator<(const ConvergedPointKey& o) const {
            if (referenceTimeMs != o.referenceTimeMs) return referenceTimeMs < o.referenceTimeMs;
            return sample < o.sample;
        }
        bool operator==(const ConvergedPointKey& o) const {
            return referenceTimeMs == o.referenceTimeMs && sample == o.sample;
        }
    };
    struct ConvergedPoint {
        ConvergedPointKey key;
        float x = 0.0f;
        float z = 0.0f;
        float height = 0.0f;
        float variance = 0.0f;
    };
    struct ClusterPlane {
        std::vector<ConvergedPointKey> members;
        float height = 0.0f;
        float variance = 0.0f;
        float x = 0.0f;
        float z = 0.0f;
    };

    struct HeightMode {
        std::uint32_t support = 0;
        float height = 0.0f;
    };
    // By support, then height; of two heights of equal support closer than about 1.1 mm only the
    // first is kept. A sorted vector, since that nearness is no ordering a std::set could use.
    class HeightModeSet {
      public:
        void insert(const HeightMode& mode);
        const std::vector<HeightMode>& modes() const { return modes_; }

      private:
        std::vector<HeightMode> modes_;
    };
    struct Cluster {
        HeightMode mode;
        std::vector<std::size_t> members;
    };

    using Inliers = std::vector<std::pair<std::int32_t, float>>;
    using PeakMap = std::map<std::int32_t, float>;

    explicit ReferenceSampleMatcher(const PatchTrackingPlaneDetectorSettings& settings);

    void process(const GrayCameraImage& image, const Affine3x4& pose, const GrayCameraImage* mask) override;
    void processMultiCamera(const MultiCameraColorFrame&, const Affine3x4&, const GrayCameraImage&) override {
    }

    // References and samples.
    void maintainReferences();
    void selectSamples(ReferenceKeyframe& keyframe, int count) const;
    // Whether every sample's patch lies inside an image of this size.
    bool fitsSampleGrid(const GrayCameraImage& image) const;

    // Voting.
    void histogramPass(ReferenceKeyframe& reference);
    void accumulatePairHistogram(PairHistogram& pair, ReferenceKeyframe& reference,
                                 const FrameData& current) const;
    std::vector<HeightCost> sweepSampleCosts(const ReferenceKeyframe& reference, const FrameData& current,
                                             int sample, RgbaCameraImage* costImage) const;
    float patchCostAtHeight(const ReferenceKeyframe& reference, int sample, const FrameData& current,
                            float height) const;
    // Votes the curve's clear local minima into the pair and keeps the best as candidates; false
    // when the curve has no cost at all.
    bool voteCostCurve(const std::vector<HeightCost>& curve, PairHistogram& pair, CandidateMap& kept) const;
    PeakMap pickGlobalPeaks() const;

    // Estimation.
    Inliers selectInlierSamples(const ReferenceKeyframe& reference, const PeakMap& peaks) const;
    void triangulateInlierSamples(ReferenceKeyframe& reference, const FrameData& current,
                                  const Inliers& inliers, std::vector<ConvergedPointKey>& newKeys);
    Pixel2f transferPixelAtHeight(const ReferenceKeyframe& reference, const FrameData& current, float x,
                                  float y, float height) const;
    void extractPlanes(const std::vector<ConvergedPointKey>& newKeys);
    static HeightModeSet meanShiftHeights(const std::vector<float>& values, int seeds, int iterations,
                                          float tolerance);
    static std::vector<Cluster> assignClusterMembers(const HeightModeSet& modes,
                                                     const std::vector<float>& values);
    static float heightKernel(float value, float centre);

    std::map<std::int64_t, std::shared_ptr<ReferenceKeyframe>> references;
    std::map<std::int64_t, std::shared_ptr<ReferenceKeyframe>>::iterator latestReference = references.end();
    std::map<std::pair<std::int64_t, std::int64_t>, PairHistogram> pairHistograms;
    std::unique_ptr<HeightGrid> heightGrid;
    std::map<ConvergedPointKey, ConvergedPoint> convergedPoints;
    std::vector<ClusterPlane> planes;
    std::shared_ptr<FrameData> currentFrame;
    std::mt19937 rng{0u};
    PatchDistance patchDistance = nullptr;
    PatchTrackingPlaneDetectorSettings settings;
};

}  // namespace kv
