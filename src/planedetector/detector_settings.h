#pragma once

#include <cstdint>

#include "core/config/json.h"

namespace kv {

// Everything the patch-tracking plane detector and its modes can be told. Lengths in metres, angles
// in degrees, times in seconds unless named otherwise.
struct PatchTrackingPlaneDetectorSettings {
    bool showDebugImages = false;
    bool showDebugDetails = false;
    bool logTimings = false;
    // Per-reference debug windows: every reference when negative, else only the one of this time key.
    std::int32_t debugReferenceTime = -1;
    // 1 brute-force height search, 2 reference sample matcher, 3 reference histogram matcher,
    // 4 reference point triangulator; any other value builds no mode.
    std::int32_t mode = 4;
    // 0 on pose change, 1 on pose change or time, 2 or more: only the first reference.
    std::int32_t referenceStrategy = 0;
    float referenceLifetime = 5.0f;
    float newReferenceDistance = 0.1f;
    float newReferenceAngle = 15.0f;
    float newReferenceInterval = 0.3f;
    // 0 fixed grid, 1 image gradient, 2 semantic mask.
    std::int32_t sampleSelection = 1;
    std::int32_t sampleCount = 25;
    // Pixels.
    std::int32_t patchSize = 25;
    float heightRangeMin = -2.0f;
    float heightRangeMax = 2.0f;
    float heightBinSize = 0.02f;
    // Frames.
    std::int32_t histogramUpdatePeriod = 5;
    float minHeightBelowCamera = 0.25f;
    float maxHeightBelowCamera = 1.5f;
    float heightSweepStep = 0.02f;
    // 0 linear, 1 least-squares rays, 2 midpoint, 3 optimal correction then midpoint.
    std::int32_t triangulationMethod = 3;
    std::int32_t patchComparison = 2;
    std::int32_t candidatesPerSample = 1;
    std::int32_t peaksPerUpdate = 1;
    // 0 counts of entries, 1 counts of consistent entries.
    std::int32_t histogramWeighting = 0;
    float minPeakCount = 20.0f;
    float minPeakWeight = 10.0f;
    float inlierTolerance = 0.05f;
    float stereoHeightSigma = 0.02f;
    float convergenceSigma = 0.01f;
    bool discardInvalidSamples = false;
    bool skipCandidateSearch = false;
    bool downwardRaysOnly = true;
    float minRayAngleBelowHorizon = 30.0f;
    // Pixels.
    std::int32_t searchWindow = 3;
    bool useSearchWindow = true;
    float planeMatchTolerance = 0.05f;
    float heightAgreementTolerance = 0.02f;
    bool updateMatchedPlane = true;
    bool alternateRefinement = true;
};

// Configuration keys and value names.
extern const char* const referenceLifetimeKey;
extern const char* const minHeightBelowCameraKey;
extern const char* const newReferenceIntervalKey;
extern const char* const maxHeightBelowCameraKey;
extern const char* const minRayAngleBelowHorizonKey;
extern const char* const minPeakCountKey;
extern const char* const stereoHeightSigmaKey;
extern const char* const convergenceSigmaKey;
extern const char* const heightAgreementToleranceKey;
extern const char* const sampleCountKey;
extern const char* const patchSizeKey;
extern const char* const histogramUpdatePeriodKey;
extern const char* const sampleSelectionKey;
extern const char* const referenceStrategyKey;
extern const char* const fixedGridName;
extern const char* const imageGradientName;
extern const char* const semanticMaskName;
extern const char* const poseChangeName;
extern const char* const poseChangeOrTimeName;

// Overrides the fields whose keys the object's members name; other members, and values that are not
// objects, change nothing. A name that its key does not know keeps the field. Returns true.
bool readPatchTrackingPlaneDetectorSettings(PatchTrackingPlaneDetectorSettings& settings, const Json& value);

}  // namespace kv
