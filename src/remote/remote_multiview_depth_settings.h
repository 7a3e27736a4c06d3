#pragma once

#include <cstdint>
#include <string>

#include "core/config/json.h"

namespace kv {

// Configuration of the remote multi-view depth stage and of its server request. Every key is
// optional; a missing or null key keeps its default, a value of the wrong kind reads as json11
// reads it (0, false or empty).
struct RemoteMultiviewDepthSettings {
    struct IntPair {
        std::int32_t width = 0;
        std::int32_t height = 0;
    };

    RemoteMultiviewDepthSettings() = default;
    explicit RemoteMultiviewDepthSettings(const Json& json);

    std::string name = "unspecified";
    // Always replaced by the depth options' server address before the stage is built.
    std::string serverAddress = "tcp://localhost:7788";
    std::string modelPath = "[PretrainedModels]/DPSNet/dpsnet_updated.pth.tar";
    bool use_half = false;
    std::string cacheFolderPath = "~/tmp/_remote_cache_dps";
    std::int32_t computeDepthFrameStep = 2;
    IntPair frameSize;
    IntPair depthSize;
    std::int32_t numViews = 5;
    float logitsConfidence = 0.2f;
    std::int32_t ndepths = 192;
    float depth_interval = 0.02f;
    float min_depth = 0.3f;
    float max_depth = 0.0f;
    bool use2DBaselineCheck = true;
    float viewMinBaseline1 = 0.1f;
    float viewMinBaseline2 = 0.05f;
    float viewMaxAngleDegrees = 45.0f;
    std::int32_t viewSearchStep = 3;
    std::int32_t minViewVisibility = 1;
    std::int32_t maxSpeckleSize = 256;
    float maxSpeckleDiffMeters = 0.01f;
    bool doCrossCheck = true;
    float historyMaxTimeSeconds = 5.0f;
    float historyMaxDistanceShiftedMeters = 1.0f;
    float historyMaxAngleRotatedDegrees = 90.0f;
    bool useUndistotedColor = true;
    bool enableFetchingRecentPosesFromTracker = false;
    std::string depthDumpPath;
    bool requestNormals = false;
};

std::int32_t readJsonInt(const Json& json, const char* key, std::int32_t defaultValue);
float readJsonFloat(const Json& json, const char* key, float defaultValue);
// The first two elements of an array; anything that is not an array of two or more keeps the default.
RemoteMultiviewDepthSettings::IntPair readJsonIntPair(const Json& json, const char* key,
                                                      RemoteMultiviewDepthSettings::IntPair defaultValue);
std::string readJsonString(const Json& json, const char* key, const std::string& defaultValue);
bool readJsonBool(const Json& json, const char* key, bool defaultValue);

}  // namespace kv
