/*
 * Defines the state that carries height estimates from frame to frame and the types that make it
 * up. Frames become keyframes with sample points; matching gives a point height candidates, which
 * are fused into its own histogram and offered to the global one, whose peaks lead to planes.
 * Histogram entries and planes refer to points by keyframe time and point number rather than by
 * pointer, so a keyframe can be dropped without leaving dangling references. Image input enters
 * through process() or processMultiCamera(), and both lead to processFrame().
 */
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/math/nan.h"
#include "core/math/rigid_transform.h"
#include "planedetector/primitives/camera_geometry.h"
#include "planedetector/detector_settings.h"
#include "planedetector/primitives/patch_distance.h"
#include "planedetector/patch_tracking_plane_detector.h"

namespace kv {

using FloatImage = Image<float, NoImageInfo>;

// The pairing (a + b)(a + b + 1) / 2 + b in wrapping unsigned 64-bit arithmetic.
inline std::uint64_t pairingHash(std::uint64_t a, std::uint64_t b) {
    // Unsigned overflow wraps, so large times are well defined and merely hash. The result depends
    // on the order: (2, 3) gives 15 + 3 = 18, but (3, 2) gives 17.
    const std::uint64_t s = a + b;
    return ((s * (s + 1)) >> 1) + b;
}

// Normal deviates by the polar method over a Mersenne Twister, each uniform made of two of its
// outputs, so that a seed gives the same sequence on every platform.
class PolarNormalDeviates {
  public:
    // Keeps a reference to the engine, which must outlive this object. Other users of the same
    // engine shift the sequence.
    PolarNormalDeviates(std::mt19937& engine, double sigma) : engine_(engine), sigma_(sigma) {}
    double next();

  private:
    double uniform();

    // Shared with the caller, so drawing here advances the caller's engine.
    std::mt19937& engine_;
    double sigma_;
    // True while the second deviate of the last pair waits in saved_.
    bool haveSaved_ = false;
    double saved_ = 0.0;
};

// Finds horizontal planes by triangulating the heights of patches sampled in reference keyframes,
// matched against later frames and against the keyframe's own second camera.
class ReferencePointTriangulator : public DetectorMode {
  public:
    // One camera frame with what matching needs precomputed. A keyframe is a copy of it with
    // sample points added.
    struct FrameData {
        // 1 stereo, 2 single camera.
        std::int32_t kind = 2;
        GrayCameraImage image;
        // Sampling accepts only pixels that are non-zero here; an image without pixels means no
        // mask.
        GrayCameraImage labelImage;
        // Camera to world. inversePose must be its inverse, as the movement tests combine the two.
        Affine3x4 pose;
        Affine3x4 inversePose;
        // Camera 0 to camera 1; NaN for a single camera.
        Affine3x4 secondCameraTransform;
        // Sobel of image divided by 8.
        FloatImage gradientX;
        FloatImage gradientY;
        // Has no pixels for a single camera.
        GrayCameraImage secondImage;

        FrameData() = default;
        FrameData(const GrayCameraImage& cameraImage, const Affine3x4& cameraToWorld,
                  const GrayCameraImage& label);
        // Time of image in ms, the key under which a keyframe is stored; 0 if the image has no
        // usable time.
        std::int64_t timeMs() const;
    };

    struct HeightCandidate {
        float height = 0.0f;
        float upper = 0.0f;
        float lower = 0.0f;
        float cost = 0.0f;
    };

    // Identifies one measurement: which point of which keyframe, seen in which target frame.
    // Repeating the same match gives the same key, so a map holds it once.
    struct ObservationKey {
        std::int64_t referenceTimeMs = 0;
        std::int64_t targetTimeMs = 0;
        std::int32_t pointNumber = 0;
        bool operator==(const ObservationKey& o) const {
            return referenceTimeMs == o.referenceTimeMs && targetTimeMs == o.targetTimeMs &&
                   pointNumber == o.pointNumber;
        }
    };
    // Pairs target time with point number, then the keyframe time with that result. It must use no
    // field that equality ignores, or equal keys could land in different buckets.
    struct ObservationKeyHash {
        std::size_t operator()(const ObservationKey& k) const {
            const std::uint64_t inner = pairingHash(static_cast<std::uint64_t>(k.targetTimeMs),
                                                    static_cast<std::uint64_t>(std::int64_t(k.pointNumber)));
            return static_cast<std::size_t>(
                pairingHash(static_cast<std::uint64_t>(k.referenceTimeMs), inner));
        }
    };
    struct PointObservation {
        ObservationKey key;
        float height = 0.0f;
        float variance = 0.0f;
    };
    // The measurements of one point that fall into one height interval, with their summary values.
    struct PointHeightBin {
        // The 8 is a minimum number of buckets, not an element.
        std::unordered_map<ObservationKey, PointObservation, ObservationKeyHash> observations{8};
        // Unknown until computed from the observations.
        float mean = unknownFloat();
        float variance = unknownFloat();
    };
    // Heights measured for a single point. Range, step and bin count are copied from the global
    // histogram when the keyframe is made.
    struct PointHeightHistogram {
        std::int64_t referenceTimeMs = 0;
        float min = 0.0f;
        float max = 0.0f;
        float step = 0.0f;
        std::vector<PointHeightBin> bins;
    };

    // A sampled patch of a keyframe with its search results and its present height estimate.
    struct ReferencePoint {
        std::array<float, 2> pixel = {0.0f, 0.0f};
        std::vector<float> patchValues;
        // Absolute positions in the keyframe image, not offsets from pixel, in the same row by row
        // order as patchValues.
        std::vector<std::array<float, 2>> patchOffsets;
        // (cost, height) per searched height.
        std::vector<std::pair<float, float>> costs;
        bool denseSearched = false;
        std::vector<HeightCandidate> candidates;
        // Copies of the point share this histogram instead of getting their own.
        std::shared_ptr<PointHeightHistogram> histogram;
        // Unknown until a height has been estimated, as is its variance.
        float height = unknownFloat();
        float heightVariance = unknownFloat();
    };

    // Takes over the frame's data, including gradients and second view, so it stays usable after
    // currentFrame is replaced.
    struct ReferenceKeyframe : FrameData {
        std::vector<ReferencePoint> points;
        explicit ReferenceKeyframe(const FrameData& frame) : FrameData(frame) {}
    };

    // Names a point without pointing at it; pointOf() looks it up.
    struct ReferencePointKey {
        std::int64_t referenceTimeMs = 0;
        std::int32_t pointNumber = 0;
        bool operator==(const ReferencePointKey& o) const {
            return referenceTimeMs == o.referenceTimeMs && pointNumber == o.pointNumber;
        }
    };
    // Built from the same two fields as the equality above, with the point number widened to 64
    // bits first.
    struct ReferencePointKeyHash {
        std::size_t operator()(const ReferencePointKey& k) const {
            return static_cast<std::size_t>(
                pairingHash(static_cast<std::uint64_t>(k.referenceTimeMs),
                            static_cast<std::uint64_t>(std::int64_t(k.pointNumber))));
        }
    };
    // What one point contributes to a global bin. The key is repeated here so that an estimate can
    // be handled apart from its map.
    struct ReferencePointEstimate {
        ReferencePointKey key;
        float x = 0.0f;
        float z = 0.0f;
        float height = 0.0f;
        float variance = 0.0f;
    };
    using GlobalHeightBin =
        std::unordered_map<ReferencePointKey, ReferencePointEstimate, ReferencePointKeyHash>;

    // Collects the estimates of points from all stored keyframes by height. The bin vector is
    // sized in the constructor and may be empty for an unusable range, so count() has to be
    // respected.
    struct GlobalHeightHistogram {
        float max = 0.0f;
        float min = 0.0f;
        float step = 0.0f;
        std::vector<GlobalHeightBin> bins;

        GlobalHeightHistogram(float minHeight, float maxHeight, float stepSize);
        int count() const { return static_cast<int>(bins.size()); }
        // True when the bin changed: a new key, or a smaller variance than the one held.
        bool offer(int row, const ReferencePointKey& key, float x, float z, float height, float variance);
    };

    // Holds keys rather than pointers to its points, since a point's keyframe may expire while the
    // plane lives on.
    struct TrackedPlane {
        std::vector<ReferencePointKey> pointKeys;
        float height = 0.0f;
        float variance = 0.0f;
        Affine3x4 pose;
        float extentX = 0.0f;
        float extentZ = 0.0f;
    };

    // Where each point of a reference is searched for in a target image, one entry per point.
    struct SearchSegments {
        // All five vectors have the same length and are indexed by point number.
        std::vector<std::array<float, 2>> referencePixel;
        std::vector<std::array<float, 2>> start;
        std::vector<std::array<float, 2>> direction;
        std::vector<std::int32_t> steps;
        std::vector<bool> valid;
        // Sizes the vectors for count points, each marked valid with nothing to search yet.
        explicit SearchSegments(std::size_t count);
    };

    // Debug record of one reference's dense costs: one row per global bin, ten columns per point.
    struct ReferenceHistogramImage {
        float scale = 32.0f;
        std::int32_t referenceTime = 0;
        // Not owned; must stay alive as long as the record.
        const GlobalHeightHistogram* histogram = nullptr;
        std::shared_ptr<RgbaCameraImage> image;
        ReferenceHistogramImage(const ReferenceKeyframe& reference, const GlobalHeightHistogram& global,
                                std::int32_t sampleCount, std::int32_t patchComparison);
        void show() const;
    };

    // Debug record of one match: per point its search segment and the candidates that were fused.
    struct MatchDebugRecord {
        // Neither pointer is owned; show() reads both images and the points, so the record is
        // meant to be used while the match is at hand.
        const ReferenceKeyframe* reference;
        const FrameData* target;
        std::vector<std::array<float, 2>> start;
        std::vector<std::array<float, 2>> direction;
        // Length of the segment in units of direction: the end is start + steps * direction.
        std::vector<float> steps;
        std::vector<std::vector<HeightCandidate>> candidates;
        MatchDebugRecord(const ReferenceKeyframe& matched, const FrameData& against);
        void show() const;
    };

    // One step of patch alignment in (height, shift).
    struct Linearisation {
        double n[4] = {0, 0, 0, 0};  // column-major 2x2
        double g[2] = {0, 0};
        double e = 0.0;
    };

    explicit ReferencePointTriangulator(const PatchTrackingPlaneDetectorSettings& settings);

    void process(const GrayCameraImage& image, const Affine3x4& pose, const GrayCameraImage* mask) override;
    void processMultiCamera(const MultiCameraColorFrame& frame, const Affine3x4& pose,
                            const GrayCameraImage& mask) override;
    // Common path of both entry points. A second image without pixels means a single camera, and a
    // frame without a usable time or too small for the sample layout is ignored without touching
    // any state.
    void processFrame(const GrayCameraImage& image, const GrayCameraImage& secondImage, const Affine3x4& pose,
                      const GrayCameraImage& mask);

    // Keyframes and sampling.
    std::int64_t addReferenceKeyframe();
    void initReferencePointPatches(ReferenceKeyframe& keyframe) const;
    // The three selection methods replace the keyframe's points and then build their patches, so
    // they can start from any point list.
    void selectGridSamples(ReferenceKeyframe& keyframe, int count) const;
    void selectGradientSamples(ReferenceKeyframe& keyframe, int count) const;
    void selectMaskedGradientSamples(ReferenceKeyframe& keyframe, int count) const;
    // Expires and adds keyframes for currentFrame; returns the new key or -1.
    std::int64_t updateReferences();
    // Whether the image leaves every sample of the layout half a patch inside it.
    bool fitsSampleLayout(const GrayCameraImage& image) const;

    // Triangulation and fusion.
    void fuseCandidateHeights(ReferenceKeyframe& reference, const FrameData& target,
                              const std::vector<HeightCandidate>& candidates, int point);
    std::pair<float, float> estimateHeightByPerturbedTriangulation(int method, int point, float height,
                                                                   const ReferenceKeyframe& reference,
                                                                   const FrameData& target);
    bool isSampleRayAcceptable(const ReferenceKeyframe& reference, int point) const;

    // Patch alignment.
    bool sampleWarpedPatch(const ReferenceKeyframe& reference,
                           const std::vector<std::array<float, 2>>& offsets, const FrameData& target,
                           const std::array<double, 2>& direction, double h, double s,
                           std::vector<float>& samples, double& norm) const;
    bool linearizePatchAlignmentAnalytic(const ReferenceKeyframe& reference, const ReferencePoint& point,
                                         const FrameData& target, const std::array<double, 2>& direction,
                                         double h, double s, Linearisation& out) const;
    bool linearizePatchAlignmentNumeric(const ReferenceKeyframe& reference, const ReferencePoint& point,
                                        const FrameData& target, const std::array<double, 2>& direction,
                                        double h, double s, Linearisation& out) const;

    // Candidate search.
    void processSameTimeReference(ReferenceKeyframe& reference);
    void processMovedReference(ReferenceKeyframe& reference, const FrameData& target, bool updateFrame);
    // Both debug records are optional and null by default.
    void matchReferencePoints(ReferenceKeyframe& reference, const FrameData& target,
                              ReferenceHistogramImage* histogramImage = nullptr,
                              MatchDebugRecord* match = nullptr);
    std::vector<HeightCandidate> candidatesFromCosts(const std::vector<std::pair<float, float>>& costs) const;
    // Maps a reference pixel to the target pixel for a given height. The result is column-major.
    static Matrix3f homographyAtHeight(const FrameData& reference, const FrameData& target, float height);
    void computeSearchSegments(const ReferenceKeyframe& reference, const FrameData& target,
                               SearchSegments& segments, float low, float high) const;
    void scoreSearchSegment(ReferenceKeyframe& reference, const FrameData& target, int point,
                            const SearchSegments& segments, ReferenceHistogramImage* histogramImage = nullptr,
                            MatchDebugRecord* match = nullptr) const;
    float patchMatchingCost(int point, const ReferenceKeyframe& reference, const FrameData& target,
                            float height) const;
    bool isAcceptedLocalMinimum(std::size_t k, const std::vector<std::pair<float, float>>& costs,
                                float lowest) const;
    void refineHeightCandidates(std::vector<std::pair<float, float>>& out, const ReferenceKeyframe& reference,
                                const FrameData& target, int point) const;
    void refineUnconvergedPoints(ReferenceKeyframe& reference, const FrameData& target,
                                 MatchDebugRecord* match = nullptr);
    void showSamplingOverlay(const ReferenceKeyframe& reference) const;
    void showHistogramBars(const std::vector<float>& values, float fullLength,
                           const std::vector<std::int32_t>& peaks, const char* window) const;

    // Histogram and planes.
    void findHistogramPeaks(std::vector<std::int32_t>& peaks) const;
    void histogramFromCounts(std::vector<float>& values) const;
    void histogramFromConsistentPoints(std::vector<float>& values) const;
    void updatePlanes(const std::vector<std::int32_t>& peaks);
    void claimPeakEntries(int bin, float height);
    bool isElongatedFootprint(const GlobalHeightBin& bin) const;
    void addPlaneFootprints(const GlobalHeightBin& bin, HorizontalPlane& plane) const;

    // Accepted frames since the last histogram update, that frame included.
    std::int32_t frameCounter = 0;
    // Reset for each accepted frame; if still false after matching, peaks and planes are left as
    // they are.
    bool histogramChanged = false;
    // Ordered by time in ms, so the first entry is the oldest keyframe and the last the newest.
    std::map<std::int64_t, std::shared_ptr<ReferenceKeyframe>> references;
    // Must stay declared after references, because members are initialised in declaration order
    // and this one calls references.end().
    std::map<std::int64_t, std::shared_ptr<ReferenceKeyframe>>::iterator latestReference = references.end();
    // Null until the first accepted frame supplies the camera height its range is built around.
    std::unique_ptr<GlobalHeightHistogram> globalHistogram;
    std::int64_t lastPlaneId = -1;
    std::vector<TrackedPlane> planes;
    // Replaced by a new object for each accepted frame, not modified in place.
    std::shared_ptr<FrameData> currentFrame;
    // The fixed seed makes runs on the same input repeatable.
    std::mt19937 rng{0u};
    // Chosen from settings in the constructor body, since settings is declared after it and is not
    // yet built when this member is initialised.
    PatchDistance patchDistance = nullptr;
    PatchTrackingPlaneDetectorSettings settings;
    std::int32_t referenceSelection = 1;
    // Durations in ms of the latest frames, per step.
    std::unordered_map<std::string, std::vector<double>> timingTable;

  private:
    // Both versions look up the point a key refers to; the const one serves the read-only methods.
    const ReferencePoint* pointOf(const ReferencePointKey& key) const;
    ReferencePoint* pointOf(const ReferencePointKey& key);
    // Appends a duration under key and drops the oldest entries once the list is full.
    void recordTiming(const char* key, double milliseconds);
};

// The Sobel gradients of image, each divided by 8, as two float planes.
void computeScaledSobelPlanes(const GrayCameraImage& image, FloatImage& gradientX, FloatImage& gradientY);

}  // namespace kv
