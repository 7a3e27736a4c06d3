/*
 * Applies a JSON object to the detector settings. Each member's key is looked up in tables that
 * pair a key with the address of a field, then among the handlers that turn a value's name into a
 * number. Fields without an entry, such as mode, keep what the caller put in them.
 */
#include "planedetector/detector_settings.h"

#include <map>
#include <string>

#include "core/config/json_binding.h"

namespace kv {

// These constants get external linkage from their extern declarations in the header; const alone
// would keep them local to this unit. Configurations must spell the texts exactly, even where they
// differ from the field names.
const char* const referenceLifetimeKey = "referenceLifetime";
// The upper y bound sets the minimum because up is minus y: the highest plane allowed is the one
// least far below the camera.
const char* const minHeightBelowCameraKey = "yUpperBoundAppliedToCurrCameraInMeters";
const char* const newReferenceIntervalKey = "minTimeToAddKeyframeInSeconds";
const char* const maxHeightBelowCameraKey = "yLowerBoundAppliedToCurrCameraInMeters";
const char* const minRayAngleBelowHorizonKey = "minDegreeToDeviateFromHorizontalRay";
const char* const minPeakCountKey = "minPeakCount";
const char* const stereoHeightSigmaKey = "stereoHeightSigma";
const char* const convergenceSigmaKey = "convergenceSigma";
const char* const heightAgreementToleranceKey = "heightAgreementTolerance";
const char* const sampleCountKey = "sampleCount";
const char* const patchSizeKey = "patchSize";
const char* const histogramUpdatePeriodKey = "histogramUpdatePeriod";
const char* const sampleSelectionKey = "sampleSelection";
const char* const referenceStrategyKey = "keyframingStrategy";
const char* const fixedGridName = "fixedGrid";
const char* const imageGradientName = "imageGradient";
const char* const semanticMaskName = "semanticMask";
const char* const poseChangeName = "poseChange";
const char* const poseChangeOrTimeName = "minPoseDeltaOrTimeBased";

namespace {

// Holds a pointer into the caller's settings, so it must not outlive them.
struct NameHandler {
    const char* key;
    std::int32_t* field;
    std::map<std::string, std::int32_t> values;

    // Takes the member whenever the key matches; a name it does not know leaves the field.
    bool take(const std::string& memberKey, const Json& value) const {
        if (memberKey != key) return false;
        auto found = values.find(value.string_value());
        if (found != values.end()) *field = found->second;
        // True even for an unknown name, since the key has been dealt with and no other handler
        // needs to see it.
        return true;
    }
};

}  // namespace

bool readPatchTrackingPlaneDetectorSettings(PatchTrackingPlaneDetectorSettings& s, const Json& value) {
    const JsonBindingTable<float> floats = {
        {referenceLifetimeKey, &s.referenceLifetime},
        {minHeightBelowCameraKey, &s.minHeightBelowCamera},
        {newReferenceIntervalKey, &s.newReferenceInterval},
        {maxHeightBelowCameraKey, &s.maxHeightBelowCamera},
        {minRayAngleBelowHorizonKey, &s.minRayAngleBelowHorizon},
        {minPeakCountKey, &s.minPeakCount},
        {stereoHeightSigmaKey, &s.stereoHeightSigma},
        {convergenceSigmaKey, &s.convergenceSigma},
        {heightAgreementToleranceKey, &s.heightAgreementTolerance},
    };
    const JsonBindingTable<std::int32_t> ints = {
        {sampleCountKey, &s.sampleCount},
        {patchSizeKey, &s.patchSize},
        {histogramUpdatePeriodKey, &s.histogramUpdatePeriod},
    };
    const JsonBindingTable<bool> bools;
    const JsonBindingTable<std::string> strings;
    const JsonBindingTable<double> doubles;
    const JsonBindingTable<Json::object> objects;
    // "semanticMask" stores 2 in sampleSelection, while "semanticmask" matches nothing and leaves
    // it alone. Strategy 2 or more has no name here, so it can't be chosen through this key.
    const NameHandler names[] = {
        {sampleSelectionKey,
         &s.sampleSelection,
         {{fixedGridName, 0}, {imageGradientName, 1}, {semanticMaskName, 2}}},
        {referenceStrategyKey, &s.referenceStrategy, {{poseChangeName, 0}, {poseChangeOrTimeName, 1}}},
    };

    // The first binder to accept a member ends the chain, and only members that all of them
    // decline reach the name handlers.
    for (const auto& [key, member] : value.object_items()) {
        if (bindJsonBool(bools, key, member) || bindJsonString(strings, key, member) ||
            bindJsonDouble(doubles, key, member) || bindJsonFloat(floats, key, member) ||
            bindJsonInt(ints, key, member) || bindJsonObject(objects, key, member))
            continue;
        for (const NameHandler& handler : names)
            if (handler.take(key, member)) break;
    }
    // Unknown keys and names don't affect the result, so a caller can't detect a misspelling from
    // it.
    return true;
}

}  // namespace kv
