/*
 * Holds the settings of the depth-from-stereo pipeline in one plain struct whose member
 * initialisers give each number, flag and choice a starting value. Enum fields choose the
 * algorithm of a stage and the numeric fields tune it. The request code reads some of them on each
 * call, such as the filter choice and the visibility mask switch. The initial choices are block
 * matching, small-region cleaning and the hardware friendly bilateral filter, with no background
 * processing.
 */
#pragma once

#include <cstdint>
#include <string>

#include "core/config/json.h"
#include "passthrough/views/controllers_renderer.h"
#include "passthrough/solvers/hardware_friendly_bilateral_solver.h"

namespace norvik {

// Every setting of the depth-from-stereo pipeline. Distances are millimetres; speeds are per
// second of request timestamp (rotation in degrees, translation in metres).
struct DepthFromStereoOptions {
    // These enums are unscoped, so their enumerators all land in the struct's own scope. The
    // prefix on each name is what keeps the several "None" values from colliding.
    enum InitialDepthAlgo : int32_t {
        InitialDepthNone = 0,
        InitialDepthSgbmLeftMargin = 1,
        InitialDepthSgbm = 2,
        InitialDepthBm = 3,
    };
    enum SparseDepthCleaningAlgo : int32_t {
        CleaningNone = 0,
        CleaningSmallRegions = 1,
        CleaningPackedDecoder = 2,
        CleaningHoleFilling = 3,
        CleaningWls = 4,
        // This is the value 5 that the note on the bm tunings refers to; renumbering it would make
        // that note wrong.
        CleaningLeftRightCheck = 5,
        CleaningWlsSecondBm = 6,
        CleaningWlsCloseDepth = 7,
        CleaningWlsCloseDepthSlow = 8,
    };
    enum PostprocessingFilter : int32_t {
        FilterNone = 0,
        FilterFastBilateral = 1,
        FilterHardwareFriendlyBilateral = 2,
        FilterPlanarBilateral = 3,
        // Only this value makes the request code build full-size colour views; with the others the
        // colour pointers stay null.
        FilterRemoteMultiview = 4,
    };
    enum LeftToRightWarpingStrategy : int32_t {
        WarpOnProcessor = 0,
        WarpOnGpu = 1,
        WarpByDisparity = 2,
    };
    enum PostProcessingStrategy : int32_t {
        PostProcessingNone = 0,
        PostProcessingErode = 1,
        PostProcessingGaussian = 2,
        PostProcessingMedian = 3,
    };
    enum AddDilatedController : int32_t {
        DilatedControllerNone = 0,
        DilatedControllerEveryRun = 1,
        DilatedControllerAtWarp = 2,
    };

    // In metres the default range runs from 0.14 to 100.
    float minDepth = 140.0f;
    float maxDepth = 100000.0f;
    // This shifts the first computed column together with the left margin: 0 + 16 gives column 16,
    // and a minimum disparity of 8 would give column 24.
    int32_t sgbmMinDisparity = 0;
    int32_t sgbmNumDisparities = 112;
    int32_t sgbmBlockSize = 15;
    int32_t sgbmP1 = 0;
    int32_t sgbmP2 = 0;
    int32_t sgbmDisp12MaxDiff = 0;
    int32_t sgbmPreFilterCap = 4;
    int32_t sgbmUniquenessRatio = 5;
    int32_t sgbmSpeckleWindowSize = 200;
    int32_t sgbmSpeckleRange = 1;
    // Disparities are computed from column sgbmMinDisparity + this value on; negative keeps the
    // matcher's own first column.
    int32_t sgbmLeftMargin = 16;
    int32_t bmNumDisparities = 112;
    int32_t bmBlockSize = 15;
    int32_t bmCleaningBlockSize = 19;
    // The five bm tunings below reach the main block matcher only with cleaning 5.
    int32_t bmDisp12MaxDiff = 0;
    int32_t bmSpeckleWindowSize = 0;
    int32_t bmSpeckleRange = 0;
    int32_t bmTextureThreshold = 0;
    int32_t bmUniquenessRatio = 0;
    int32_t minComponentArea = 700;
    HardwareFriendlyBilateralSolverOptions solverOptions;
    InitialDepthAlgo initialDepthAlgo = InitialDepthBm;
    SparseDepthCleaningAlgo sparseDepthCleaningAlgo = CleaningSmallRegions;
    PostprocessingFilter postprocessingFilter = FilterHardwareFriendlyBilateral;
    // Kept current by the front end; no stage reads it.
    int32_t maxImageWidth = 4096;
    int32_t blurGuideImage = 1;
    ControllersRenderer::RenderingType renderingType = ControllersRenderer::RenderingNone;
    AddDilatedController addDilatedController = DilatedControllerNone;
    bool backgroundProcessing = false;
    bool useVisibilityMask = false;
    int32_t computeRightDepth = 0;
    int32_t densifySidesInParallel = 0;
    bool iterativeHoleFilling = true;
    bool refineDepthDiscontinuities = false;
    PostProcessingStrategy postProcessingStrategy = PostProcessingNone;
    bool useTemporalFilter = false;
    std::string serverAddress;
    kv::Json deepDepthParameters;
    // A turn of 2 degrees between requests 0.1 s apart is 20 degrees per second, which is over
    // this limit but under the close-depth limit of 50.
    float stillMaxRotationSpeed = 10.0f;
    float stillMaxTranslationSpeed = 0.15f;
    float closeDepthMaxRotationSpeed = 50.0f;
    float closeDepthMaxTranslationSpeed = 0.5f;
    LeftToRightWarpingStrategy leftToRightWarpingStrategy = WarpOnProcessor;
};

}  // namespace norvik
