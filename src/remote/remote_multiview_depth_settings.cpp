/*
 * Fills the depth stage's settings from a JSON object, one typed reader for each kind of value.
 * The readers share one lookup and one policy: a missing or null key keeps the default, while a
 * scalar of the wrong type becomes zero, false or empty instead. The constructor hands each
 * member's present value to its reader as that default, so a partial document changes just the
 * settings it names. Nothing is range-checked or reported here.
 */
#include "remote/remote_multiview_depth_settings.h"

namespace kv {

namespace {

// The value under the key, or null when the key is missing or the value is not an object.
const Json* member(const Json& json, const char* key) {
    // A document that is not an object acts like an empty one, so every setting keeps its default.
    if (!json.is_object()) return nullptr;
    const auto& items = json.object_items();
    const auto found = items.find(key);
    // An explicit JSON null counts as a missing key.
    if (found == items.end() || found->second.is_null()) return nullptr;
    // Points into the caller's document, so it must not outlive it.
    return &found->second;
}

// Gives 0 for a value that is not a number; readJsonInt and both halves of readJsonIntPair rely on
// it.
std::int32_t integerOf(const Json& value) {
    return value.is_number() ? value.int_value() : 0;
}

}  // namespace

std::int32_t readJsonInt(const Json& json, const char* key, std::int32_t defaultValue) {
    const Json* value = member(json, key);
    return value ? integerOf(*value) : defaultValue;
}

float readJsonFloat(const Json& json, const char* key, float defaultValue) {
    const Json* value = member(json, key);
    if (!value) return defaultValue;
    return value->is_number() ? static_cast<float>(value->number_value()) : 0.0f;
}

RemoteMultiviewDepthSettings::IntPair readJsonIntPair(const Json& json, const char* key,
                                                      RemoteMultiviewDepthSettings::IntPair defaultValue) {
    const Json* value = member(json, key);
    // A value that is no array or has under two elements keeps the whole default pair. Further
    // elements are ignored, and a non-number inside becomes 0: [640, "x"] reads as 640 and 0.
    if (!value || !value->is_array() || value->array_items().size() < 2) return defaultValue;
    return {integerOf((*value)[0]), integerOf((*value)[1])};
}

std::string readJsonString(const Json& json, const char* key, const std::string& defaultValue) {
    const Json* value = member(json, key);
    if (!value) return defaultValue;
    // A value of another type clears the string rather than keeping the default.
    return value->is_string() ? value->string_value() : std::string();
}

bool readJsonBool(const Json& json, const char* key, bool defaultValue) {
    const Json* value = member(json, key);
    if (!value) return defaultValue;
    // Only a JSON true gives true: the number 1 or the string "true" reads as false, even where
    // the default is true.
    return value->is_bool() && value->bool_value();
}

RemoteMultiviewDepthSettings::RemoteMultiviewDepthSettings(const Json& json) {
    modelPath = readJsonString(json, "modelPath", modelPath);
    use_half = readJsonBool(json, "use_half", use_half);
    cacheFolderPath = readJsonString(json, "cacheFolderPath", cacheFolderPath);
    computeDepthFrameStep = readJsonInt(json, "computeDepthFrameStep", computeDepthFrameStep);
    // A side of 0 makes the request take that side from the reference image.
    frameSize = readJsonIntPair(json, "frameSize", frameSize);
    depthSize = readJsonIntPair(json, "depthSize", depthSize);
    numViews = readJsonInt(json, "numViews", numViews);
    logitsConfidence = readJsonFloat(json, "logitsConfidence", logitsConfidence);
    ndepths = readJsonInt(json, "ndepths", ndepths);
    depth_interval = readJsonFloat(json, "depth_interval", depth_interval);
    min_depth = readJsonFloat(json, "min_depth", min_depth);
    max_depth = readJsonFloat(json, "max_depth", max_depth);
    use2DBaselineCheck = readJsonBool(json, "use2DBaselineCheck", use2DBaselineCheck);
    viewMinBaseline1 = readJsonFloat(json, "viewMinBaseline1", viewMinBaseline1);
    viewMinBaseline2 = readJsonFloat(json, "viewMinBaseline2", viewMinBaseline2);
    viewMaxAngleDegrees = readJsonFloat(json, "viewMaxAngleDegrees", viewMaxAngleDegrees);
    viewSearchStep = readJsonInt(json, "viewSearchStep", viewSearchStep);
    // Values below 2 turn the visibility filter off.
    minViewVisibility = readJsonInt(json, "minViewVisibility", minViewVisibility);
    maxSpeckleSize = readJsonInt(json, "maxSpeckleSize", maxSpeckleSize);
    maxSpeckleDiffMeters = readJsonFloat(json, "maxSpeckleDiffMeters", maxSpeckleDiffMeters);
    doCrossCheck = readJsonBool(json, "doCrossCheck", doCrossCheck);
    historyMaxTimeSeconds = readJsonFloat(json, "historyMaxTimeSeconds", historyMaxTimeSeconds);
    historyMaxDistanceShiftedMeters =
        readJsonFloat(json, "historyMaxDistanceShiftedMeters", historyMaxDistanceShiftedMeters);
    historyMaxAngleRotatedDegrees =
        readJsonFloat(json, "historyMaxAngleRotatedDegrees", historyMaxAngleRotatedDegrees);
    useUndistotedColor = readJsonBool(json, "useUndistotedColor", useUndistotedColor);
    enableFetchingRecentPosesFromTracker =
        readJsonBool(json, "enableFetchingRecentPosesFromTracker", enableFetchingRecentPosesFromTracker);
    depthDumpPath = readJsonString(json, "depthDumpPath", depthDumpPath);
}

}  // namespace kv
