#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/dispatch/worker_thread_pool.h"
#include "passthrough/solvers/hardware_friendly_bilateral_solver.h"

namespace norvik {

// The densifier of postprocessingFilter 3: each output pixel is the depth, at the pixel, of a plane
// fitted by weighted least squares to the sparse depth around it. The weighted sums of the normal
// equations come from nine moment images smoothed by edge-aware grid solvers on nine threads.
// One call at a time per instance.
class PlanarBilateralSolver {
  public:
    using FloatImage = HardwareFriendlyBilateralSolver::FloatImage;
    using GuideImage = HardwareFriendlyBilateralSolver::GuideImage;
    static constexpr int kMoments = 9;

    PlanarBilateralSolver() = default;
    ~PlanarBilateralSolver();
    PlanarBilateralSolver(const PlanarBilateralSolver&) = delete;
    PlanarBilateralSolver& operator=(const PlanarBilateralSolver&) = delete;

    void solve(const FloatImage& sparseDepth, const FloatImage& confidence, const GuideImage& guide,
               FloatImage& output);
    // The plane's depth at (x, y) from the nine smoothed moments F0..F8.
    static float planeDepth(float x, float y, const float* f);

    bool initialised = false;
    int32_t height = -1;
    int32_t width = -1;
    std::vector<float> columnCoordinates;
    std::vector<float> rowCoordinates;
    std::unique_ptr<kv::WorkerThreadPool> pool;
    std::vector<HardwareFriendlyBilateralSolver> smoothers;
    std::vector<std::vector<float>> smoothedMoments;
    std::vector<std::vector<float>> momentInputs;

  private:
    void initialise(int32_t w, int32_t h);
};

}  // namespace norvik
