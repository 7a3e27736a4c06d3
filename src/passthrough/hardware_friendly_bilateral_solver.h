#pragma once

#include <cstdint>

namespace norvik {

// The densifier of postprocessingFilter 2: a bilateral-grid solver. Only its settings are used so
// far; the pipeline creates no solver until the solver itself exists.
class HardwareFriendlyBilateralSolver {
  public:
    // The solver's result is the same for every value.
    enum SplatAndSliceStrategy : int32_t {
        SplatAndSliceDirect = 0,
        SplatAndSliceSparseMatrix = 1,
        SplatAndSliceHashed = 2,
    };
    enum TemporalConsistentStrategy : int32_t {
        TemporalNone = 0,
        TemporalAlwaysBlend = 1,
        TemporalBlendWhileStill = 2,
        TemporalAlwaysBlendToo = 3,
    };
    enum BetterCloseDepthStrategy : int32_t {
        CloseDepthNone = 0,
        CloseDepthLabelCells = 1,
        CloseDepthMarkColumns = 2,
    };
};

// Copied whole into each solver at its construction.
struct HardwareFriendlyBilateralSolverOptions {
    HardwareFriendlyBilateralSolver::SplatAndSliceStrategy splatAndSliceStrategy =
        HardwareFriendlyBilateralSolver::SplatAndSliceSparseMatrix;
    float sigmaSpatial = 11.0f;   // pixels per grid cell along x and y
    float sigmaIntensity = 9.0f;  // grey levels per grid cell
    float lambda = 2.0f;          // smoothness weight
    int32_t iterations = 300;
    bool singlePassNormalization = true;
    bool fixKnownVoxels = false;
    HardwareFriendlyBilateralSolver::BetterCloseDepthStrategy betterCloseDepthStrategy =
        HardwareFriendlyBilateralSolver::CloseDepthNone;
    bool preventBackgroundLeak = false;
    float closeDepthThreshold = 400.0f;  // millimetres
    HardwareFriendlyBilateralSolver::TemporalConsistentStrategy temporalConsistentStrategy =
        HardwareFriendlyBilateralSolver::TemporalBlendWhileStill;
};

}  // namespace norvik
