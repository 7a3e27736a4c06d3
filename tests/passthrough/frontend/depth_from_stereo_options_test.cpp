/*
 * Pins the values a default-constructed DepthFromStereoOptions carries, its nested solverOptions
 * included, and checks that a copy holds its own string and JSON. The checks compare with
 * literals, so a changed default fails here even where the code still compiles.
 */
#include "passthrough/frontend/depth_from_stereo_options.h"

#include <gtest/gtest.h>

namespace norvik {
namespace {

TEST(DepthFromStereoOptions, DefaultsSelectBlockMatchingSmallRegionCleaningAndTheHardwareFriendlySolver) {
    const DepthFromStereoOptions o;
    EXPECT_EQ(o.initialDepthAlgo, 3);
    EXPECT_EQ(o.sparseDepthCleaningAlgo, 1);
    EXPECT_EQ(o.postprocessingFilter, 2);
    EXPECT_EQ(o.solverOptions.temporalConsistentStrategy, 2);
    EXPECT_EQ(o.solverOptions.splatAndSliceStrategy, 1);
    EXPECT_EQ(o.leftToRightWarpingStrategy, 0);
    EXPECT_EQ(o.renderingType, 0);
    EXPECT_EQ(o.postProcessingStrategy, 0);
    EXPECT_EQ(o.addDilatedController, 0);
    EXPECT_EQ(o.solverOptions.betterCloseDepthStrategy, 0);
    // The flags are joined with ||, so a failure says that one of them is on but not which.
    EXPECT_FALSE(o.backgroundProcessing || o.useVisibilityMask || o.refineDepthDiscontinuities ||
                 o.useTemporalFilter || o.solverOptions.fixKnownVoxels ||
                 o.solverOptions.preventBackgroundLeak);
    EXPECT_EQ(o.computeRightDepth, 0);
    EXPECT_EQ(o.densifySidesInParallel, 0);
    EXPECT_TRUE(o.iterativeHoleFilling && o.solverOptions.singlePassNormalization);
    EXPECT_EQ(o.blurGuideImage, 1);
    EXPECT_TRUE(o.serverAddress.empty());
    EXPECT_TRUE(o.deepDepthParameters.is_null());
    EXPECT_EQ(o.minDepth, 140.0f);
    EXPECT_EQ(o.maxDepth, 100000.0f);
    // The close-depth tests lean on this value and the next: their first matched column is 112
    // without the left margin and 16 with it.
    EXPECT_EQ(o.sgbmNumDisparities, 112);
    EXPECT_EQ(o.sgbmLeftMargin, 16);
    EXPECT_EQ(o.bmCleaningBlockSize, 19);
    EXPECT_EQ(o.maxImageWidth, 4096);
    EXPECT_EQ(o.solverOptions.iterations, 300);
    EXPECT_EQ(o.stillMaxTranslationSpeed, 0.15f);
}

TEST(DepthFromStereoOptions, ACopyIsIndependentOfItsSource) {
    DepthFromStereoOptions source;
    source.serverAddress = "tcp://a";
    source.deepDepthParameters = kv::Json(kv::Json::object{{"k", 1}});
    DepthFromStereoOptions copy = source;
    copy.serverAddress = "tcp://b";
    copy.deepDepthParameters = kv::Json(kv::Json::object{{"k", 2}});
    EXPECT_EQ(source.serverAddress, "tcp://a");
    EXPECT_EQ(source.deepDepthParameters["k"].int_value(), 1);
}

}  // namespace
}  // namespace norvik
