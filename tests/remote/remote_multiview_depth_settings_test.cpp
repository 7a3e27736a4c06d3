/*
 * Parses small JSON texts into the multi-view depth settings and compares the resulting fields
 * with literal values. One test pins the defaults that appear when the JSON holds no usable keys,
 * and the other pins how values of an unexpected JSON type are converted. Both go through one
 * helper, and the tests share no state, so a changed default or conversion rule shows up here
 * directly.
 */
#include "remote/remote_multiview_depth_settings.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

// The parser's error text is dropped, so a typing mistake in a test's JSON would surface as
// unexpected default values rather than as a parse failure.
RemoteMultiviewDepthSettings settingsFrom(const char* text) {
    std::string error;
    return RemoteMultiviewDepthSettings(Json::parse(text, error));
}

// Arrays, numbers and null have no keys to look up, so a lookup by name finds nothing and the
// field keeps its default, just as with an empty object.
TEST(RemoteMultiviewDepthSettings, DefaultsForEmptyOrNonObjectValues) {
    for (const char* text : {"{}", "[1, 2]", "7", "null"}) {
        const RemoteMultiviewDepthSettings s = settingsFrom(text);
        EXPECT_EQ(s.name, "unspecified") << text;
        EXPECT_EQ(s.serverAddress, "tcp://localhost:7788");
        EXPECT_EQ(s.modelPath, "[PretrainedModels]/DPSNet/dpsnet_updated.pth.tar");
        EXPECT_EQ(s.cacheFolderPath, "~/tmp/_remote_cache_dps");
        EXPECT_EQ(s.computeDepthFrameStep, 2);
        EXPECT_EQ(s.frameSize.width, 0);
        EXPECT_EQ(s.depthSize.height, 0);
        EXPECT_EQ(s.numViews, 5);
        EXPECT_FLOAT_EQ(s.logitsConfidence, 0.2f);
        EXPECT_EQ(s.ndepths, 192);
        EXPECT_FLOAT_EQ(s.depth_interval, 0.02f);
        EXPECT_FLOAT_EQ(s.min_depth, 0.3f);
        EXPECT_FLOAT_EQ(s.max_depth, 0.0f);
        EXPECT_TRUE(s.use2DBaselineCheck);
        EXPECT_FLOAT_EQ(s.viewMinBaseline1, 0.1f);
        EXPECT_FLOAT_EQ(s.viewMinBaseline2, 0.05f);
        EXPECT_FLOAT_EQ(s.viewMaxAngleDegrees, 45.0f);
        EXPECT_EQ(s.viewSearchStep, 3);
        EXPECT_EQ(s.minViewVisibility, 1);
        EXPECT_EQ(s.maxSpeckleSize, 256);
        EXPECT_FLOAT_EQ(s.maxSpeckleDiffMeters, 0.01f);
        EXPECT_TRUE(s.doCrossCheck);
        EXPECT_FLOAT_EQ(s.historyMaxTimeSeconds, 5.0f);
        EXPECT_FLOAT_EQ(s.historyMaxDistanceShiftedMeters, 1.0f);
        EXPECT_FLOAT_EQ(s.historyMaxAngleRotatedDegrees, 90.0f);
        EXPECT_TRUE(s.useUndistotedColor);
        EXPECT_FALSE(s.enableFetchingRecentPosesFromTracker);
        EXPECT_TRUE(s.depthDumpPath.empty());
        EXPECT_FALSE(s.requestNormals);
        EXPECT_FALSE(s.use_half);
    }
}

// A key that is present with the wrong type does not fall back to the default: it reads as the
// zero of the wanted type. So doCrossCheck given as 1 becomes false although its default is true,
// and modelPath given as 5 becomes an empty string. Null is the exception and keeps the default
// 256. Fractions are cut, 3.7 to 3, and a pair takes the first two elements of a longer array.
TEST(RemoteMultiviewDepthSettings, ValuesReadAsJson11ReadsThem) {
    const RemoteMultiviewDepthSettings a = settingsFrom(
        "{\"numViews\": 3.7, \"doCrossCheck\": 1, \"modelPath\": 5, \"maxSpeckleSize\": null, \"frameSize\": "
        "[640, 480, 3],"
        " \"depthSize\": [\"a\", 2], \"computeDepthFrameStep\": 0, \"min_depth\": true, \"use_half\": true,"
        " \"cacheFolderPath\": \"/tmp/c\", \"historyMaxTimeSeconds\": 2.5}");
    EXPECT_EQ(a.numViews, 3);
    EXPECT_FALSE(a.doCrossCheck);
    EXPECT_EQ(a.modelPath, "");
    EXPECT_EQ(a.maxSpeckleSize, 256);
    EXPECT_EQ(a.frameSize.width, 640);
    EXPECT_EQ(a.frameSize.height, 480);
    EXPECT_EQ(a.depthSize.width, 0);
    EXPECT_EQ(a.depthSize.height, 2);
    EXPECT_EQ(a.computeDepthFrameStep, 0);
    EXPECT_FLOAT_EQ(a.min_depth, 0.0f);
    EXPECT_TRUE(a.use_half);
    EXPECT_EQ(a.cacheFolderPath, "/tmp/c");
    EXPECT_FLOAT_EQ(a.historyMaxTimeSeconds, 2.5f);
    // A number in quotes is not converted: the result is 0, neither 4 nor the default 5.
    EXPECT_EQ(settingsFrom("{\"numViews\": \"4\"}").numViews, 0);
    // Pairs that are no array of two keep the default.
    for (const char* text : {"{\"frameSize\": 640}", "{\"frameSize\": [640]}", "{\"frameSize\": {}}"}) {
        const RemoteMultiviewDepthSettings s = settingsFrom(text);
        EXPECT_EQ(s.frameSize.width, 0) << text;
        EXPECT_EQ(s.frameSize.height, 0) << text;
    }
}

}  // namespace
}  // namespace kv
