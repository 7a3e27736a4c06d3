#pragma once

#include <cstdint>
#include <vector>

#include "sensor/frames/camera_image_info.h"
#include "sensor/image/image.h"

namespace kv {
class WorkerThreadPool;
}

namespace norvik {

struct HardwareFriendlyBilateralSolverOptions;

// The densifier of postprocessingFilter 2 and the smoother inside the planar solver: sparse depth
// with its confidence is splatted into a bilateral grid (x, y, grey level), solved there with a
// bilateral smoothness term and sliced back to the pixels, guided by the grey image of the view.
// One thread at a time per instance; instances share nothing.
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

    using FloatImage = kv::Image<float, kv::NoImageInfo>;
    using GuideImage = kv::Image<uint8_t, kv::CameraImageInfo>;
    using Grid = std::vector<float>;

    HardwareFriendlyBilateralSolver();
    explicit HardwareFriendlyBilateralSolver(const HardwareFriendlyBilateralSolverOptions& options);

    // Densifies sparse depth (millimetres, 0 = none) weighted by confidence into output, which is
    // resized to the inputs' size when it differs.
    void solve(const FloatImage& sparseDepth, const FloatImage& confidence, const GuideImage& guide,
               FloatImage& output);
    // The per-pixel target form: targets and output are W x H floats in row-major order.
    void filter(const float* targets, const FloatImage& confidence, const GuideImage& guide, float* output);
    // Whether the view barely moved since the previous call; drives blending under
    // TemporalBlendWhileStill.
    void setTemporalReuse(bool reusable);
    // Workers for the splats' bands of grid rows, the per-cell passes' and the steps' grid layers
    // and the slices' pixel rows, or null for the calling thread alone; the result is the same bits
    // either way. The pool must outlive the calls that use it and serve no other loop meanwhile.
    void setThreadPool(kv::WorkerThreadPool* pool) { pool_ = pool; }

    // Parameters, public because the pipeline retunes some instances after making them.
    SplatAndSliceStrategy splatAndSliceStrategy = SplatAndSliceSparseMatrix;
    float sigmaSpatial = 11.0f;
    float sigmaIntensity = 9.0f;
    float lambda = 2.0f;
    int32_t iterations = 300;
    bool singlePassNormalization = true;
    bool fixKnownVoxels = false;
    BetterCloseDepthStrategy betterCloseDepthStrategy = CloseDepthNone;
    bool preventBackgroundLeak = false;
    float closeDepthThreshold = 400.0f;
    TemporalConsistentStrategy temporalConsistentStrategy = TemporalBlendWhileStill;

    float temporalWeight = 0.4f;
    const float temporalWeightMaximum = 0.8f;
    const float temporalWeightStep = 0.1f;
    const float temporalWeightInitial = 0.4f;
    bool temporalBlendActive = false;

    // Grid geometry, readable for tests and the planar solver.
    bool gridAllocated = false;
    float gridWidth = 0.0f;
    float gridHeight = 0.0f;
    float gridDepth = 0.0f;
    int32_t cellCount = 0;
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    const std::vector<uint32_t>& closeLabels() const { return closeLabels_; }
    const std::vector<uint32_t>& closeColumns() const { return closeColumns_; }
    const Grid& temporalGrid() const { return temporalGrid_; }
    const Grid& countGrid() const { return countGrid_; }

    // One cell a pixel reaches: its index, its trilinear weight and its offsets from the pixel's
    // own cell.
    struct Corner {
        int32_t cell;
        float weight;
        uint8_t dx, dy, dz;
    };
    // The corners of the pixel at (row, column) with grey level g, in the order dx, dy, dz
    // (slowest first); only corners inside the grid. Returns the count.
    int corners(int32_t row, int32_t column, uint8_t g, Corner out[8], float* fx = nullptr,
                float* fy = nullptr, float* fz = nullptr) const;

    // A pixel's one or two positions along one grid axis, with their weights.
    struct Axis {
        int32_t base;
        int32_t count;
        float fraction;
        float weights[2];
    };

  private:
    void allocateGrid(int32_t w, int32_t h);
    void prepareAxes();
    // The corners of the pixel at (r, c) of the current call's guide, and its three fractions.
    int pixelCorners(int32_t r, int32_t c, Corner out[8], float fractions[3]) const;
    // body(first, last) over [0, count) in contiguous chunks on the pool, or at once without one.
    template <class Body>
    void inChunks(int32_t count, const Body& body) const;
    void markCloseDepth();
    // countGrid_, dataWeightGrid_, dataGrid_ and (fixing known voxels) fixedDataGrid_ in one pass
    // over the pixels; the data splats over the enabled corners only.
    void splatAll();
    void blur(const Grid& in, Grid& out) const;
    // The padded arrays' ghosts and blur(onesGrid_), once per grid.
    void preparePadding();
    // body(first cell, its padded cell, cells) for every grid row, layers in chunks on the pool.
    template <class Body>
    void eachLayerRow(const Body& body) const;
    void normalize();
    // The system's terms per cell, then the heavy-ball steps; z stays in the steps' padded array.
    void iterate();
    // The steps from the padded z0 that iterate leaves (mask: the padded cells that may move, or
    // null for all). Each of the pool's workers steps a slab of grid layers of its own as their
    // neighbours allow, every phase of the steps with slabs of its own cut so that they take about
    // the same time, and takes over a slab whose owner has stopped running.
    void relax(const Grid* mask);
    // The grid solution x = P z, the temporal step on it, and the slices' grids of x in one pass.
    void settle();
    float slicePixel(const Grid& grid, const Corner* cs, int n, const float fractions[3]) const;
    // write(row, column, slice of x countGrid_ / slice of countGrid_) for every pixel, from the
    // grids that settle leaves.
    template <class Write>
    void sliceRatio(const Write& write);
    void slice(FloatImage& output);
    float sparseAt(int32_t r, int32_t c) const;
    uint32_t pixelClass(int32_t r, int32_t c) const;

    kv::WorkerThreadPool* pool_ = nullptr;
    bool perPixelTargetMode_ = false;
    bool temporalPrimed_ = false;
    float strides_[3] = {1.0f, 0.0f, 0.0f};
    int32_t width_ = 0;
    int32_t height_ = 0;
    std::vector<uint32_t> closeLabels_;
    std::vector<uint32_t> closeColumns_;
    const FloatImage* sparseDepth_ = nullptr;
    const FloatImage* confidence_ = nullptr;
    const GuideImage* guide_ = nullptr;
    std::vector<float> pixelTargets_;
    Grid countGrid_;
    Grid bistochasticScale_;
    Grid bistochasticDiagonal_;
    FloatImage onesImage_;
    Grid onesGrid_;
    Grid dataWeightGrid_;
    Grid dataGrid_;
    Grid fixedDataGrid_;
    Grid preconditionedRhs_;
    Grid couplingGrid_;
    Grid preconditioner_;
    Grid temporalGrid_;

    // Per call: the axis tables, and whether each pixel's corners (8 slots) are enabled by the
    // close-depth masks.
    std::vector<Axis> columnAxes_;
    std::vector<Axis> rowAxes_;
    std::vector<Axis> levelAxes_ = std::vector<Axis>(256);
    std::vector<uint8_t> cornerEnabled_;
    // The splats' four sums per cell side by side, with ghost cells after the last along x and z;
    // the slices' two grids (x countGrid_, countGrid_) side by side in the steps' padded layout.
    Grid splatCells_;
    Grid sliceCells_;
    // x countGrid_ for the slices under close-depth rules.
    Grid weighted_;
    // blur(onesGrid_), and the steps' cells with a layer of ghost cells around them.
    Grid blurredOnes_;
    Grid paddedScale_;
    Grid paddedT_[2];
    Grid paddedZ_;
    Grid paddedV_;
    Grid paddedCoupling_;
    Grid paddedRhs_;
    Grid paddedMask_;
    // How the pool's workers share the steps: the steps are cut into phases, and in each phase
    // every grid layer belongs to the slab of one worker. The slabs of each phase are cut by what
    // the layers' steps in that phase took in earlier calls, timed in every few calls.
    struct StepSchedule {
        int32_t workers = 0;
        int32_t cells = 0;
        int32_t layers = 0;
        int32_t iterations = 0;
        uint32_t calls = 0;
        // Per phase and layer: the slab that steps the layer, and what its steps took in the timed
        // calls, averaged.
        std::vector<int32_t> slabOf;
        std::vector<double> cost;
        // Per slab: the layers it may own in some phase, [lowest, highest], and the layer steps it
        // owns over the whole call.
        std::vector<int32_t> lowest;
        std::vector<int32_t> highest;
        std::vector<int64_t> steps;
    };
    StepSchedule schedule_;
    static void cutSchedule(StepSchedule& plan);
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
