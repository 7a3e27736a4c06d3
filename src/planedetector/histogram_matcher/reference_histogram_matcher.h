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
#include "planedetector/primitives/patch_distance.h"
#include "planedetector/patch_tracking_plane_detector.h"

namespace kv {

// Mean and sample variance (n - 1) in float; NaN for both with fewer than two values.
std::pair<float, float> meanAndVariance(const std::vector<float>& values);

// Finds horizontal planes by sweeping heights for the patches of reference keyframes in every later
// frame, triangulating the best heights and picking peaks of one global height histogram.
class ReferenceHistogramMatcher : public DetectorMode {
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

    struct ObservationKey {
        std::int64_t referenceTimeMs = 0;
        std::int64_t frameTimeMs = 0;
        std::int32_t pointNumber = 0;
        bool operator<(const ObservationKey& o) const {
            if (referenceTimeMs != o.referenceTimeMs) return referenceTimeMs < o.referenceTimeMs;
            if (frameTimeMs != o.frameTimeMs) return frameTimeMs < o.frameTimeMs;
            return pointNumber < o.pointNumber;
        }
    };
    struct PointObservation {
        ObservationKey key;
        float height = 0.0f;
        float variance = 0.0f;
    };
    struct PointHeightBin {
        std::map<ObservationKey, PointObservation> observations;
        // NaN variance: no estimate yet, the next observation replaces the pair.
        float mean = unknownFloat();
        float variance = unknownFloat();
    };
    struct PointHeightHistogram {
        std::int64_t referenceTimeMs = 0;
        float min = 0.0f;
        float max = 0.0f;
        float step = 0.0f;
        std::vector<PointHeightBin> bins;

        // Records the observation in the bin of height and in up to spread bins on each side;
        // true when any bin took it.
        bool addObservation(const ObservationKey& key, float height, float mean, float variance, int spread);
        bool addToBin(int bin, const ObservationKey& key, float height, float mean, float variance);
    };

    struct ReferencePoint {
        std::array<float, 2> pixel = {0.0f, 0.0f};
        std::vector<float> patchValues;
        std::vector<std::array<float, 2>> patchPixels;
        std::shared_ptr<PointHeightHistogram> histogram;
        // Set by the plane that claims the point; below 1e-4 the point is converged.
        float height = unknownFloat();
        float heightVariance = unknownFloat();
    };

    struct ReferenceKeyframe : FrameData {
        std::vector<ReferencePoint> points;
        explicit ReferenceKeyframe(const FrameData& frame) : FrameData(frame) {}
    };

    struct ReferencePointKey {
        std::int64_t referenceTimeMs = 0;
        std::int32_t pointNumber = 0;
        bool operator<(const ReferencePointKey& o) const {
            if (referenceTimeMs != o.referenceTimeMs) return referenceTimeMs < o.referenceTimeMs;
            return pointNumber < o.pointNumber;
        }
    };
    struct ReferencePointEstimate {
        ReferencePointKey key;
        float x = 0.0f;
        float z = 0.0f;
        float height = 0.0f;
        float variance = 0.0f;
    };
    using GlobalHeightBin = std::map<ReferencePointKey, ReferencePointEstimate>;

    struct GlobalHeightHistogram {
        float min = 0.0f;
        float max = 0.0f;
        float step = 0.0f;
        std::vector<GlobalHeightBin> bins;

        GlobalHeightHistogram(float minHeight, float maxHeight, float stepSize);
        int count() const { return static_cast<int>(bins.size()); }
        // True when bin g changed: a new key, or a smaller variance than the one held.
        bool offer(int g, const ReferencePointKey& key, float x, float z, float height, float variance);
        void removeReference(std::int64_t referenceTimeMs);
    };

    explicit ReferenceHistogramMatcher(const PatchTrackingPlaneDetectorSettings& settings);

    void process(const GrayCameraImage& image, const Affine3x4& pose, const GrayCameraImage* mask) override;
    void processMultiCamera(const MultiCameraColorFrame&, const Affine3x4&, const GrayCameraImage&) override {
    }

    // References and their samples.
    void updateReferences(bool& histogramChanged);
    void addReferenceKeyframe();
    void selectGridSamples(ReferenceKeyframe& reference, int count) const;
    void selectGradientSamples(ReferenceKeyframe& reference, int count) const;
    void initReferencePointPatches(ReferenceKeyframe& reference) const;
    // Whether every sample of the layout keeps its patch, and a pixel beyond it, inside the image.
    bool fitsSampleLayout(const GrayCameraImage& image) const;

    // Matching.
    void matchReference(const ReferenceKeyframe& reference, bool& histogramChanged, const FrameData& current);
    void sweepMatchingCosts(std::vector<std::pair<float, float>>& costCurve,
                            const ReferenceKeyframe& reference, const FrameData& current, int pointNumber,
                            RgbaCameraImage* costImage) const;
    float patchMatchingCost(int pointNumber, const ReferenceKeyframe& reference, const FrameData& current,
                            float height) const;
    // The heights of the curve's clear local minima, lowest cost first, at most candidatesPerSample
    // of them but at least one when there is any.
    std::vector<std::pair<float, float>> candidateMinima(
        const std::vector<std::pair<float, float>>& costCurve) const;
    std::pair<float, float> estimateHeightByPerturbedTriangulation(int pointNumber, float height,
                                                                   const ReferenceKeyframe& reference,
                                                                   const FrameData& current);

    // Histogram and planes.
    std::vector<std::int32_t> findHistogramPeaks() const;
    std::vector<float> histogramFromConsistentPoints() const;
    void addPlanes(const std::vector<std::int32_t>& peaks);
    void claimPeakEntries(int bin, float height);
    void showGlobalHistogramCounts(const std::vector<std::int32_t>& peaks) const;
    void showSmoothedHistogram(const std::vector<float>& smoothed,
                               const std::vector<std::int32_t>& peaks) const;

    std::map<std::int64_t, std::shared_ptr<ReferenceKeyframe>> references;
    std::map<std::int64_t, std::shared_ptr<ReferenceKeyframe>>::iterator latestReference = references.end();
    std::unique_ptr<GlobalHeightHistogram> globalHistogram;
    std::int64_t lastPlaneId = -1;
    std::vector<float> planeHeights;
    std::shared_ptr<FrameData> currentFrame;
    std::mt19937 rng{0u};
    PatchDistance patchDistance = nullptr;
    PatchTrackingPlaneDetectorSettings settings;
    // 1: match every reference, 0: only the latest.
    std::int32_t referenceSelection = 1;

  private:
    const ReferencePoint* pointOf(const ReferencePointKey& key) const;
    ReferencePoint* pointOf(const ReferencePointKey& key);
};

}  // namespace kv
