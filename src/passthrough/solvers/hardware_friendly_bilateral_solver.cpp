#include "passthrough/solvers/hardware_friendly_bilateral_solver.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <type_traits>

#include <emmintrin.h>
#include <immintrin.h>

#include "core/dispatch/worker_thread_pool.h"
#include "passthrough/frontend/depth_from_stereo_options.h"

namespace norvik {

namespace {

constexpr float kMomentum = 0.9f;
constexpr float kFixedConfidence = 0.004f;

// Strict "below" of a column's distance from the pixel, in single precision.
const float kColumnReach = std::sqrt(2.0f) * 0.5f;

}  // namespace

HardwareFriendlyBilateralSolver::HardwareFriendlyBilateralSolver() = default;

HardwareFriendlyBilateralSolver::HardwareFriendlyBilateralSolver(
    const HardwareFriendlyBilateralSolverOptions& o)
    : splatAndSliceStrategy(o.splatAndSliceStrategy),
      sigmaSpatial(o.sigmaSpatial),
      sigmaIntensity(o.sigmaIntensity),
      lambda(o.lambda),
      iterations(o.iterations),
      singlePassNormalization(o.singlePassNormalization),
      fixKnownVoxels(o.fixKnownVoxels),
      betterCloseDepthStrategy(o.betterCloseDepthStrategy),
      preventBackgroundLeak(o.preventBackgroundLeak),
      closeDepthThreshold(o.closeDepthThreshold),
      temporalConsistentStrategy(o.temporalConsistentStrategy) {}

void HardwareFriendlyBilateralSolver::allocateGrid(int32_t w, int32_t h) {
    height_ = h;
    width_ = w;
    gridWidth = std::floor(static_cast<float>(w) / sigmaSpatial) + 1.0f;
    gridHeight = std::floor(static_cast<float>(h) / sigmaSpatial) + 1.0f;
    gridDepth = std::floor(255.0f / sigmaIntensity) + 1.0f;
    strides_[0] = 1.0f;
    strides_[1] = gridWidth;
    strides_[2] = gridWidth * gridHeight;
    cellCount = static_cast<int32_t>(gridWidth * gridHeight * gridDepth);
    const std::size_t n = static_cast<std::size_t>(cellCount);
    temporalGrid_.assign(n, 0.0f);
    dataGrid_.assign(n, 0.0f);
    dataWeightGrid_.assign(n, 0.0f);
    fixedDataGrid_.assign(n, 0.0f);
    countGrid_.assign(n, 0.0f);
    onesGrid_.assign(n, 1.0f);
    onesImage_ = FloatImage();
    sliceCells_.clear();
    paddedZ_.clear();
    // A new size is a new view: the previous solution says nothing about it.
    temporalPrimed_ = false;
    temporalWeight = temporalWeightInitial;
    temporalBlendActive = false;
    if (betterCloseDepthStrategy != CloseDepthNone) {
        closeLabels_.assign(n, 0u);
        closeColumns_.assign(static_cast<std::size_t>(gridWidth * gridHeight), 0u);
    }
    gridAllocated = true;
}

namespace {

using AxisPositions = HardwareFriendlyBilateralSolver::Axis;

AxisPositions axisPositions(float pos, float extent) {
    AxisPositions a;
    const int32_t last = static_cast<int32_t>(extent) - 1;
    a.base = std::min(static_cast<int32_t>(pos), last);
    a.fraction = pos - std::floor(pos);
    if (a.base >= last) {
        a.count = 1;
        a.weights[0] = 1.0f;
        a.weights[1] = 0.0f;
    } else {
        a.count = 2;
        a.weights[0] = 1.0f - a.fraction;
        a.weights[1] = a.fraction;
    }
    return a;
}

int combineCorners(const AxisPositions& ax, const AxisPositions& ay, const AxisPositions& az, int32_t sy,
                   int32_t sz, HardwareFriendlyBilateralSolver::Corner out[8]) {
    const int32_t cell0 = ax.base + ay.base * sy + az.base * sz;
    int k = 0;
    for (int dx = 0; dx < ax.count; ++dx)
        for (int dy = 0; dy < ay.count; ++dy)
            for (int dz = 0; dz < az.count; ++dz) {
                out[k].cell = cell0 + dx + dy * sy + dz * sz;
                out[k].weight = ax.weights[dx] * ay.weights[dy] * az.weights[dz];
                out[k].dx = static_cast<uint8_t>(dx);
                out[k].dy = static_cast<uint8_t>(dy);
                out[k].dz = static_cast<uint8_t>(dz);
                ++k;
            }
    return k;
}

}  // namespace

int HardwareFriendlyBilateralSolver::corners(int32_t row, int32_t column, uint8_t g, Corner out[8],
                                             float* fxOut, float* fyOut, float* fzOut) const {
    const AxisPositions ax = axisPositions(static_cast<float>(column) / sigmaSpatial, gridWidth);
    const AxisPositions ay = axisPositions(static_cast<float>(row) / sigmaSpatial, gridHeight);
    const AxisPositions az = axisPositions(static_cast<float>(g) / sigmaIntensity, gridDepth);
    if (fxOut) *fxOut = ax.fraction;
    if (fyOut) *fyOut = ay.fraction;
    if (fzOut) *fzOut = az.fraction;
    return combineCorners(ax, ay, az, static_cast<int32_t>(gridWidth),
                          static_cast<int32_t>(gridWidth * gridHeight), out);
}

void HardwareFriendlyBilateralSolver::prepareAxes() {
    // Positions depend on the column, the row and the grey level apart: one table each.
    columnAxes_.resize(static_cast<std::size_t>(width_));
    rowAxes_.resize(static_cast<std::size_t>(height_));
    for (int32_t c = 0; c < width_; ++c)
        columnAxes_[static_cast<std::size_t>(c)] =
            axisPositions(static_cast<float>(c) / sigmaSpatial, gridWidth);
    for (int32_t r = 0; r < height_; ++r)
        rowAxes_[static_cast<std::size_t>(r)] =
            axisPositions(static_cast<float>(r) / sigmaSpatial, gridHeight);
    for (int g = 0; g < 256; ++g)
        levelAxes_[static_cast<std::size_t>(g)] =
            axisPositions(static_cast<float>(g) / sigmaIntensity, gridDepth);
}

int HardwareFriendlyBilateralSolver::pixelCorners(int32_t r, int32_t c, Corner out[8],
                                                  float fractions[3]) const {
    const AxisPositions& ax = columnAxes_[static_cast<std::size_t>(c)];
    const AxisPositions& ay = rowAxes_[static_cast<std::size_t>(r)];
    const AxisPositions& az = levelAxes_[guide_->row(r)[c]];
    fractions[0] = ax.fraction;
    fractions[1] = ay.fraction;
    fractions[2] = az.fraction;
    return combineCorners(ax, ay, az, static_cast<int32_t>(gridWidth),
                          static_cast<int32_t>(gridWidth * gridHeight), out);
}

template <class Body>
void HardwareFriendlyBilateralSolver::inChunks(int32_t count, const Body& body) const {
    if (!pool_ || pool_->threadCount() < 2 || count < 2) {
        body(0, count);
        return;
    }
    pool_->parallelForChunks(0, count, [&](int64_t, int64_t first, int64_t last) {
        if (first < last) body(static_cast<int32_t>(first), static_cast<int32_t>(last));
    });
}

float HardwareFriendlyBilateralSolver::sparseAt(int32_t r, int32_t c) const {
    return sparseDepth_->row(r)[c];
}

uint32_t HardwareFriendlyBilateralSolver::pixelClass(int32_t r, int32_t c) const {
    // NaN compares false and so counts as far.
    return sparseAt(r, c) <= closeDepthThreshold ? 1u : 2u;
}

void HardwareFriendlyBilateralSolver::markCloseDepth() {
    cornerEnabled_.assign(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 8, 1u);
    const int32_t gw = static_cast<int32_t>(gridWidth);
    for (int32_t r = 0; r < height_; ++r)
        for (int32_t c = 0; c < width_; ++c) {
            const float d = sparseAt(r, c);
            if (std::isnan(d) || d == 0.0f) continue;
            const uint32_t cls = pixelClass(r, c);
            Corner cs[8];
            float f[3];
            const int n = pixelCorners(r, c, cs, f);
            for (int k = 0; k < n; ++k) {
                uint32_t& label = closeLabels_[static_cast<std::size_t>(cs[k].cell)];
                if (label == 0u || (label == 2u && cls == 1u)) label = cls;
            }
            if (cls != 1u) continue;
            const float fx = f[0];
            const float fy = f[1];
            const int32_t column0 =
                cs[0].cell % gw + (cs[0].cell / gw) % static_cast<int32_t>(gridHeight) * gw;
            for (int k = 0; k < n; ++k) {
                if (cs[k].dz != 0) continue;
                const float ex = fx - cs[k].dx;
                const float ey = fy - cs[k].dy;
                if (std::sqrt(ex * ex + ey * ey) < kColumnReach)
                    closeColumns_[static_cast<std::size_t>(column0 + cs[k].dx + cs[k].dy * gw)] = 1u;
            }
        }
    // Which corners each pixel's confidence splats may reach.
    for (int32_t r = 0; r < height_; ++r)
        for (int32_t c = 0; c < width_; ++c) {
            const std::size_t p = static_cast<std::size_t>(r) * width_ + c;
            Corner cs[8];
            float f[3];
            const int n = pixelCorners(r, c, cs, f);
            uint8_t* enabled = &cornerEnabled_[p * 8];
            const uint32_t cls = pixelClass(r, c);
            if (betterCloseDepthStrategy == CloseDepthLabelCells) {
                for (int k = 0; k < n; ++k)
                    enabled[k] = closeLabels_[static_cast<std::size_t>(cs[k].cell)] == cls ? 1u : 0u;
                continue;
            }
            const int32_t column0 =
                cs[0].cell % gw + (cs[0].cell / gw) % static_cast<int32_t>(gridHeight) * gw;
            bool anyMarked = false;
            for (int k = 0; k < n; ++k)
                anyMarked =
                    anyMarked || closeColumns_[static_cast<std::size_t>(column0 + cs[k].dx + cs[k].dy * gw)];
            if (!anyMarked) continue;
            for (int k = 0; k < n; ++k) {
                const bool marked =
                    closeColumns_[static_cast<std::size_t>(column0 + cs[k].dx + cs[k].dy * gw)] != 0u;
                enabled[k] = marked && closeLabels_[static_cast<std::size_t>(cs[k].cell)] == cls ? 1u : 0u;
            }
        }
}

namespace {

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define VANTORIX_SPLAT_AVX 1
bool haveAvx();

// One pixel row's splat into one or two grid rows, every corner enabled. The lanes of a vector are
// the four sums of the corners dx = 0 and dx = 1, which lie side by side; a position that has one
// cell along x or z puts weight 0 on the ghost cell after it, which nothing reads.
struct SplatRow {
    const uint8_t* grey;
    const float* confidence;
    const float* factor;
    int32_t width;
    const AxisPositions* columns;
    const AxisPositions* levels;
    std::ptrdiff_t rows[2];  // the grid rows' first cells
    float wy[2];
    std::ptrdiff_t sz;
    bool fix;
};

template <int Rows>
__attribute__((target("avx"))) void splatRowAvx(float* cells, const SplatRow& row) {
    // Locals, so that the stores below are not taken to change what the loop reads.
    const uint8_t* __restrict grey = row.grey;
    const float* __restrict confidence = row.confidence;
    const float* __restrict factor = row.factor;
    const AxisPositions* __restrict columns = row.columns;
    const AxisPositions* __restrict levels = row.levels;
    const int32_t width = row.width;
    const std::ptrdiff_t sz = row.sz;
    const bool fix = row.fix;
    float* rows[Rows];
    __m256 wy[Rows];
    for (int k = 0; k < Rows; ++k) {
        rows[k] = cells + 4 * row.rows[k];
        wy[k] = _mm256_set1_ps(row.wy[k]);
    }
    const __m128 all = _mm_castsi128_ps(_mm_set1_epi32(-1));
    const __m128 keepData = _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0));
    for (int32_t c = 0; c < width; ++c) {
        const AxisPositions& ax = columns[c];
        const AxisPositions& az = levels[grey[c]];
        const std::ptrdiff_t base = 4 * (ax.base + az.base * sz);
        const float w = confidence[c];
        // Cleared lanes give +0 whatever the weight, which is finite and not negative.
        const __m128 t = _mm_and_ps(_mm_setr_ps(1.0f, w, w * factor[c], w),
                                    fix && !(w < kFixedConfidence) ? all : keepData);
        const __m256 terms = _mm256_insertf128_ps(_mm256_castps128_ps256(t), t, 1);
        const __m256 wx = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_set1_ps(ax.weights[0])),
                                               _mm_set1_ps(ax.weights[1]), 1);
        const __m256 wz[2] = {_mm256_set1_ps(az.weights[0]), _mm256_set1_ps(az.weights[1])};
        for (int k = 0; k < Rows; ++k) {
            const __m256 wxy = _mm256_mul_ps(wx, wy[k]);
            for (int dz = 0; dz < 2; ++dz) {
                float* p = rows[k] + base + dz * 4 * sz;
                const __m256 add = _mm256_mul_ps(terms, _mm256_mul_ps(wxy, wz[dz]));
                _mm256_storeu_ps(p, _mm256_add_ps(_mm256_loadu_ps(p), add));
            }
        }
    }
}
#endif

}  // namespace

void HardwareFriendlyBilateralSolver::splatAll() {
    const std::size_t n = static_cast<std::size_t>(cellCount);
    const bool masked = !perPixelTargetMode_ && betterCloseDepthStrategy != CloseDepthNone;
    const int32_t gw = static_cast<int32_t>(gridWidth);
    const int32_t gh = static_cast<int32_t>(gridHeight);
    const int32_t gd = static_cast<int32_t>(gridDepth);
    // The four sums of a cell side by side (count, confidence, confidence times target, fixed
    // confidence), one vector addition per corner, with a ghost cell after the last along x and z.
    // A term a pixel does not give is added as +0, which changes no sum: sums start at +0 and so
    // are never -0.
    const std::ptrdiff_t sy = gw + 1;
    const std::ptrdiff_t sz = sy * gh;
    splatCells_.resize(4 * static_cast<std::size_t>(sz) * static_cast<std::size_t>(gd + 1));
    float* cells = splatCells_.data();
    countGrid_.resize(n);
    dataWeightGrid_.resize(n);
    dataGrid_.resize(n);
    if (fixKnownVoxels) fixedDataGrid_.resize(n);
    const __m128 ones = _mm_castsi128_ps(_mm_set1_epi32(-1));
    const __m128 keepCount = _mm_castsi128_ps(_mm_setr_epi32(-1, 0, 0, 0));
    const __m128 keepData = _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0));
    const auto factorRow = [&](int32_t r) {
        return perPixelTargetMode_
                   ? &pixelTargets_[static_cast<std::size_t>(r) * static_cast<std::size_t>(width_)]
                   : sparseDepth_->row(r);
    };
    // Each pixel row's corners, one grid row at a time.
    const auto rowByRow = [&](auto maskedTag, int32_t r, int32_t y0, int32_t y1) {
        constexpr bool kMasked = decltype(maskedTag)::value;
        const AxisPositions& ay = rowAxes_[static_cast<std::size_t>(r)];
        const uint8_t* grey = guide_->row(r);
        const float* confidence = confidence_->row(r);
        const float* factor = factorRow(r);
        for (int dy = 0; dy < ay.count; ++dy) {
            const int32_t y = ay.base + dy;
            if (y < y0 || y >= y1) continue;
            const float wy = ay.weights[dy];
            // Neighbouring pixels mostly reach the same corners: their sums stay in registers
            // while they do, and go back to the grid before any other pixel adds to them.
            int32_t heldBase = -1, heldX = 0, heldZ = 0;
            __m128 held[4] = {};
            const auto release = [&] {
                for (int dx = 0; dx < heldX; ++dx)
                    for (int dz = 0; dz < heldZ; ++dz)
                        _mm_storeu_ps(cells + 4 * static_cast<std::size_t>(heldBase + dx + dz * sz),
                                      held[dx * 2 + dz]);
            };
            for (int32_t c = 0; c < width_; ++c) {
                const AxisPositions& ax = columnAxes_[static_cast<std::size_t>(c)];
                const AxisPositions& az = levelAxes_[grey[c]];
                const int32_t base = static_cast<int32_t>(ax.base + y * sy + az.base * sz);
                if (base != heldBase) {
                    if (heldBase >= 0) release();
                    heldBase = base;
                    heldX = ax.count;
                    heldZ = az.count;
                    for (int dx = 0; dx < heldX; ++dx)
                        for (int dz = 0; dz < heldZ; ++dz)
                            held[dx * 2 + dz] =
                                _mm_loadu_ps(cells + 4 * static_cast<std::size_t>(base + dx + dz * sz));
                }
                const float w = confidence[c];
                const __m128 terms = _mm_setr_ps(1.0f, w, w * factor[c], w);
                const __m128 keep = fixKnownVoxels && !(w < kFixedConfidence) ? ones : keepData;
                const uint8_t* enabled =
                    kMasked ? &cornerEnabled_[(static_cast<std::size_t>(r) * width_ + c) * 8] : nullptr;
                for (int dx = 0; dx < ax.count; ++dx) {
                    const float wxy = ax.weights[dx] * wy;
                    for (int dz = 0; dz < az.count; ++dz) {
                        const float weight = wxy * az.weights[dz];
                        const bool on = !kMasked || enabled[(dx * ay.count + dy) * az.count + dz];
                        const __m128 add =
                            _mm_and_ps(_mm_mul_ps(terms, _mm_set1_ps(weight)), on ? keep : keepCount);
                        held[dx * 2 + dz] = _mm_add_ps(held[dx * 2 + dz], add);
                    }
                }
            }
            if (heldBase >= 0) release();
        }
    };
#ifdef VANTORIX_SPLAT_AVX
    const bool wide = !masked && haveAvx();
#endif
    // Each chunk owns the cells of a band of grid rows and adds into them the pixels that reach
    // them, in the pixels' order: every cell sums its terms in the order of a single pass. Pixel
    // rows between two bands are read by both.
    inChunks(gh, [&](int32_t y0, int32_t y1) {
        for (int32_t z = 0; z <= gd; ++z)
            std::fill(cells + 4 * (y0 * sy + z * sz), cells + 4 * (y1 * sy + z * sz), 0.0f);
        for (int32_t r = 0; r < height_; ++r) {
            const AxisPositions& ay = rowAxes_[static_cast<std::size_t>(r)];
            if (ay.base + ay.count <= y0 || ay.base >= y1) continue;
#ifdef VANTORIX_SPLAT_AVX
            if (wide) {
                SplatRow row{guide_->row(r), confidence_->row(r), factorRow(r),
                             width_,         columnAxes_.data(),  levelAxes_.data(),
                             {0, 0},         {0.0f, 0.0f},        sz,
                             fixKnownVoxels};
                int rows = 0;
                for (int dy = 0; dy < ay.count; ++dy) {
                    const int32_t y = ay.base + dy;
                    if (y < y0 || y >= y1) continue;
                    row.rows[rows] = y * sy;
                    row.wy[rows] = ay.weights[dy];
                    ++rows;
                }
                if (rows == 2)
                    splatRowAvx<2>(cells, row);
                else
                    splatRowAvx<1>(cells, row);
                continue;
            }
#endif
            if (masked)
                rowByRow(std::true_type(), r, y0, y1);
            else
                rowByRow(std::false_type(), r, y0, y1);
        }
        // The band's cells out of the sums, apart.
        for (int32_t z = 0; z < gd; ++z)
            for (int32_t y = y0; y < y1; ++y) {
                const float* from = cells + 4 * (y * sy + z * sz);
                const std::size_t i0 = static_cast<std::size_t>(y * gw + z * gw * gh);
                for (int32_t x = 0; x < gw; ++x) {
                    countGrid_[i0 + x] = from[4 * x];
                    dataWeightGrid_[i0 + x] = from[4 * x + 1];
                    dataGrid_[i0 + x] = from[4 * x + 2];
                }
                if (fixKnownVoxels)
                    for (int32_t x = 0; x < gw; ++x) fixedDataGrid_[i0 + x] = from[4 * x + 3];
            }
    });
}

namespace {

// The grid with a layer of ghost cells around it, which hold -0 where a sum reads them: -0 adds
// nothing to any sum, signed zeros included, so that the faces need no tests of their own.
struct Padding {
    int32_t gw, gh, gd;
    std::ptrdiff_t sy, sz;
    std::size_t size;
    Padding(int32_t w, int32_t h, int32_t d)
        : gw(w), gh(h), gd(d), sy(w + 2), sz(sy * (h + 2)), size(static_cast<std::size_t>(sz) * (d + 2)) {}
    std::ptrdiff_t at(int32_t cx, int32_t cy, int32_t cz) const {
        return static_cast<std::ptrdiff_t>(cx + 1) + (cy + 1) * sy + (cz + 1) * sz;
    }
    // The grid's cells into their padded places, every ghost set to `ghost`.
    void copy(const std::vector<float>& grid, std::vector<float>& padded, float ghost) const {
        padded.assign(size, ghost);
        std::size_t i = 0;
        for (int32_t cz = 0; cz < gd; ++cz)
            for (int32_t cy = 0; cy < gh; ++cy, i += static_cast<std::size_t>(gw))
                std::copy(grid.begin() + static_cast<std::ptrdiff_t>(i),
                          grid.begin() + static_cast<std::ptrdiff_t>(i) + gw, padded.begin() + at(0, cy, cz));
    }
};

// The seven-point stencil at padded cell i: centre times the cell, then the neighbours along x,
// y and z, in that order.
inline float stencilAt(const float* t, std::ptrdiff_t i, std::ptrdiff_t sy, std::ptrdiff_t sz, float centre) {
    float s = centre * t[i];
    s += t[i - 1];
    s += t[i + 1];
    s += t[i - sy];
    s += t[i + sy];
    s += t[i - sz];
    s += t[i + sz];
    return s;
}

}  // namespace

void HardwareFriendlyBilateralSolver::blur(const Grid& in, Grid& out) const {
    const Padding pad(static_cast<int32_t>(gridWidth), static_cast<int32_t>(gridHeight),
                      static_cast<int32_t>(gridDepth));
    Grid padded;
    pad.copy(in, padded, -0.0f);
    out.resize(in.size());
    std::size_t i = 0;
    for (int32_t cz = 0; cz < pad.gd; ++cz)
        for (int32_t cy = 0; cy < pad.gh; ++cy)
            for (int32_t cx = 0; cx < pad.gw; ++cx, ++i)
                out[i] = stencilAt(padded.data(), pad.at(cx, cy, cz), pad.sy, pad.sz, 2.0f);
}

void HardwareFriendlyBilateralSolver::preparePadding() {
    const Padding pad(static_cast<int32_t>(gridWidth), static_cast<int32_t>(gridHeight),
                      static_cast<int32_t>(gridDepth));
    if (paddedZ_.size() == pad.size) return;
    // Ghosts once per grid: the passes below write every cell, and of the ghosts only those of n
    // and t reach a cell, the steps keeping t's at -0. The steps also run the lanes of the x ghosts
    // and leave what they compute there in z and v from call to call; no cell reads it.
    for (Grid* g : {&paddedZ_, &paddedV_, &paddedCoupling_, &paddedRhs_, &paddedMask_})
        g->assign(pad.size, 0.0f);
    for (Grid* g : {&paddedT_[0], &paddedT_[1], &paddedScale_}) g->assign(pad.size, -0.0f);
    blur(onesGrid_, blurredOnes_);
}

template <class Body>
void HardwareFriendlyBilateralSolver::eachLayerRow(const Body& body) const {
    const Padding pad(static_cast<int32_t>(gridWidth), static_cast<int32_t>(gridHeight),
                      static_cast<int32_t>(gridDepth));
    inChunks(pad.gd, [&](int32_t z0, int32_t z1) {
        for (int32_t cz = z0; cz < z1; ++cz)
            for (int32_t cy = 0; cy < pad.gh; ++cy)
                body(static_cast<std::size_t>(cy * pad.gw + cz * pad.gw * pad.gh),
                     static_cast<std::size_t>(pad.at(0, cy, cz)), pad.gw);
    });
}

namespace {

// Lanes of one float or of four, with the same operation on each.
struct OneLane {
    using T = float;
    static T load(const float* p) { return *p; }
    static void store(float* p, T v) { *p = v; }
    static T set(float v) { return v; }
    static T add(T a, T b) { return a + b; }
    static T sub(T a, T b) { return a - b; }
    static T mul(T a, T b) { return a * b; }
    static T div(T a, T b) { return a / b; }
    static T sqrt(T a) { return std::sqrt(a); }
    static T atLeast(T a, float least) { return std::max(least, a); }
    static T nanToZero(T a) { return std::isnan(a) ? 0.0f : a; }
    static T oneWhereNotPositive(T a) { return a <= 0.0f ? 1.0f : 0.0f; }
};

struct FourLanes {
    using T = __m128;
    static constexpr int kWidth = 4;
    static T load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, T v) { _mm_storeu_ps(p, v); }
    static T set(float v) { return _mm_set1_ps(v); }
    static T add(T a, T b) { return _mm_add_ps(a, b); }
    static T sub(T a, T b) { return _mm_sub_ps(a, b); }
    static T mul(T a, T b) { return _mm_mul_ps(a, b); }
    static T div(T a, T b) { return _mm_div_ps(a, b); }
    static T sqrt(T a) { return _mm_sqrt_ps(a); }
    // As std::max(least, a): `least` where a is NaN.
    static T atLeast(T a, float least) { return _mm_max_ps(a, _mm_set1_ps(least)); }
    static T nanToZero(T a) { return _mm_andnot_ps(_mm_cmpunord_ps(a, a), a); }
    static T oneWhereNotPositive(T a) {
        return _mm_and_ps(_mm_cmple_ps(a, _mm_setzero_ps()), _mm_set1_ps(1.0f));
    }
};

// What iterate computes for each cell, and where it goes: grids by cell, padded arrays by padded
// cell.
struct CellTerms {
    const float* scale;
    const float* paddedScale;
    const float* weight;
    const float* data;
    const float* fixedData;
    float* diagonal;
    float* preconditioner;
    float* rhs;
    float* coupling;
    float* paddedRhs;
    float* paddedCoupling;
    float* paddedZ;
    float* paddedV;
    float* paddedT;
    float* paddedMask;
    float lambda, sqrtLambda;
    std::ptrdiff_t sy, sz;
};

template <class L>
void cellTerms(const CellTerms& a, std::size_t i, std::size_t p) {
    using T = typename L::T;
    const float* t = a.paddedScale + p;
    T blurred = L::mul(L::set(2.0f), L::load(t));
    for (const std::ptrdiff_t offset : {std::ptrdiff_t{-1}, std::ptrdiff_t{1}, -a.sy, a.sy, -a.sz, a.sz})
        blurred = L::add(blurred, L::load(t + offset));
    const T n = L::load(a.scale + i);
    const T diagonal = L::mul(n, blurred);
    L::store(a.diagonal + i, diagonal);
    const T weight = L::load(a.weight + i);
    const T d =
        L::add(weight, L::mul(L::set(a.lambda), L::sub(diagonal, L::mul(L::mul(L::set(2.0f), n), n))));
    const T precondition = L::div(L::set(1.0f), L::sqrt(L::atLeast(d, 0.001f)));
    L::store(a.preconditioner + i, precondition);
    const T data = L::load(a.data + i);
    const T rhs = L::mul(precondition, data);
    L::store(a.rhs + i, rhs);
    L::store(a.paddedRhs + p, rhs);
    const T coupling = L::mul(L::mul(L::set(a.sqrtLambda), n), precondition);
    L::store(a.coupling + i, coupling);
    L::store(a.paddedCoupling + p, coupling);
    const T z = L::nanToZero(L::div(L::div(data, weight), precondition));
    L::store(a.paddedZ + p, z);
    L::store(a.paddedV + p, L::set(0.0f));
    L::store(a.paddedT + p, L::mul(coupling, z));
    if (a.paddedMask) L::store(a.paddedMask + p, L::oneWhereNotPositive(L::load(a.fixedData + i)));
}

}  // namespace

void HardwareFriendlyBilateralSolver::normalize() {
    if (onesImage_.width * onesImage_.height == 0) {
        onesImage_.allocate(width_, height_);
        for (int32_t r = 0; r < height_; ++r) std::fill(onesImage_.row(r), onesImage_.row(r) + width_, 1.0f);
    }
    preparePadding();
    // countGrid_ is the splat of onesImage_, made with the data splats; n goes into its padded copy
    // too, which iterate blurs.
    const std::size_t n = static_cast<std::size_t>(cellCount);
    bistochasticScale_.resize(n);
    if (singlePassNormalization) {
        eachLayerRow([&](std::size_t i, std::size_t p, int32_t cells) {
            for (int32_t k = 0; k < cells; ++k) {
                const float scale = std::sqrt((countGrid_[i + k] + 1e-5f) / (blurredOnes_[i + k] + 1e-5f));
                bistochasticScale_[i + k] = scale;
                paddedScale_[p + k] = scale;
            }
        });
        return;
    }
    Grid blurred;
    bistochasticScale_ = onesGrid_;
    for (int pass = 0; pass < 20; ++pass) {
        blur(bistochasticScale_, blurred);
        for (std::size_t i = 0; i < n; ++i)
            bistochasticScale_[i] =
                std::sqrt(bistochasticScale_[i] * (countGrid_[i] / std::max(2.2e-16f, blurred[i])));
    }
    eachLayerRow([&](std::size_t i, std::size_t p, int32_t cells) {
        std::copy(&bistochasticScale_[i], &bistochasticScale_[i] + cells, &paddedScale_[p]);
    });
}

void HardwareFriendlyBilateralSolver::iterate() {
    const std::size_t n = static_cast<std::size_t>(cellCount);
    const Padding pad(static_cast<int32_t>(gridWidth), static_cast<int32_t>(gridHeight),
                      static_cast<int32_t>(gridDepth));
    for (Grid* g : {&bistochasticDiagonal_, &preconditioner_, &preconditionedRhs_, &couplingGrid_})
        g->resize(n);
    // Every cell's terms in one pass, straight into the steps' padded arrays: the diagonal n
    // blur(n), the preconditioner P, P times the data, the coupling F, the initial guess z0 (the
    // two splats of which are those of the data terms, already at hand), the mask, the momentum's
    // zeros and the first t = F z0.
    const CellTerms terms{bistochasticScale_.data(),
                          paddedScale_.data(),
                          dataWeightGrid_.data(),
                          dataGrid_.data(),
                          fixKnownVoxels ? fixedDataGrid_.data() : nullptr,
                          bistochasticDiagonal_.data(),
                          preconditioner_.data(),
                          preconditionedRhs_.data(),
                          couplingGrid_.data(),
                          paddedRhs_.data(),
                          paddedCoupling_.data(),
                          paddedZ_.data(),
                          paddedV_.data(),
                          paddedT_[0].data(),
                          fixKnownVoxels ? paddedMask_.data() : nullptr,
                          lambda,
                          std::sqrt(lambda),
                          pad.sy,
                          pad.sz};
    eachLayerRow([&](std::size_t i, std::size_t p, int32_t cells) {
        int32_t k = 0;
        for (; k + FourLanes::kWidth <= cells; k += FourLanes::kWidth)
            cellTerms<FourLanes>(terms, i + k, p + k);
        for (; k < cells; ++k) cellTerms<OneLane>(terms, i + k, p + k);
    });
    relax(fixKnownVoxels ? &paddedMask_ : nullptr);
}

namespace {

// One heavy-ball step over the padded cells [first, last): the neighbour sum of t (the stencil
// with centre 0), the gradient, the momentum, the new z and the next step's t. Every cell is independent of
// the others within a step.
struct StepArrays {
    const float* tIn;
    float* tOut;
    float* z;
    float* v;
    const float* coupling;
    const float* rhs;
    const float* mask;
    std::ptrdiff_t sy, sz;
};

constexpr float kStep = 1.0f - kMomentum;

template <bool Masked>
void stepCells(const StepArrays& a, std::ptrdiff_t first, std::ptrdiff_t last) {
    for (std::ptrdiff_t i = first; i < last; ++i) {
        const float s = stencilAt(a.tIn, i, a.sy, a.sz, 0.0f);
        const float g = a.z[i] - a.coupling[i] * s - a.rhs[i];
        float v = kMomentum * a.v[i] + kStep * g;
        if (Masked) v *= a.mask[i];
        a.v[i] = v;
        const float z = a.z[i] - v;
        a.z[i] = z;
        a.tOut[i] = a.coupling[i] * z;
    }
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define VANTORIX_STEP_AVX 1
// The same arithmetic eight cells at a time: lanes are cells, so every cell's operations and
// their order are those of stepCells.
// stencilAt for eight cells in a row.
__attribute__((target("avx"))) inline __m256 stencilAt8(const float* t, std::ptrdiff_t i, std::ptrdiff_t sy,
                                                        std::ptrdiff_t sz, __m256 centre) {
    __m256 s = _mm256_mul_ps(centre, _mm256_loadu_ps(t + i));
    s = _mm256_add_ps(s, _mm256_loadu_ps(t + i - 1));
    s = _mm256_add_ps(s, _mm256_loadu_ps(t + i + 1));
    s = _mm256_add_ps(s, _mm256_loadu_ps(t + i - sy));
    s = _mm256_add_ps(s, _mm256_loadu_ps(t + i + sy));
    s = _mm256_add_ps(s, _mm256_loadu_ps(t + i - sz));
    return _mm256_add_ps(s, _mm256_loadu_ps(t + i + sz));
}

template <bool Masked>
__attribute__((target("avx"))) void stepCellsAvx(const StepArrays& a, std::ptrdiff_t first,
                                                 std::ptrdiff_t last) {
    // Locals, so that the stores below are not taken to change the arrays' addresses.
    const float* __restrict t = a.tIn;
    float* __restrict tOut = a.tOut;
    float* __restrict zs = a.z;
    float* __restrict vs = a.v;
    const float* __restrict couplings = a.coupling;
    const float* __restrict rhs = a.rhs;
    const float* __restrict mask = a.mask;
    const std::ptrdiff_t sy = a.sy, sz = a.sz;
    const __m256 zero = _mm256_setzero_ps();
    const __m256 momentum = _mm256_set1_ps(kMomentum);
    const __m256 step = _mm256_set1_ps(kStep);
    std::ptrdiff_t i = first;
    // Sixteen cells at a time, as two runs of eight.
    for (; i + 16 <= last; i += 16) {
        __m256 s0 = _mm256_mul_ps(zero, _mm256_loadu_ps(t + i));
        __m256 s1 = _mm256_mul_ps(zero, _mm256_loadu_ps(t + i + 8));
        s0 = _mm256_add_ps(s0, _mm256_loadu_ps(t + i - 1));
        s1 = _mm256_add_ps(s1, _mm256_loadu_ps(t + i + 7));
        s0 = _mm256_add_ps(s0, _mm256_loadu_ps(t + i + 1));
        s1 = _mm256_add_ps(s1, _mm256_loadu_ps(t + i + 9));
        s0 = _mm256_add_ps(s0, _mm256_loadu_ps(t + i - sy));
        s1 = _mm256_add_ps(s1, _mm256_loadu_ps(t + i + 8 - sy));
        s0 = _mm256_add_ps(s0, _mm256_loadu_ps(t + i + sy));
        s1 = _mm256_add_ps(s1, _mm256_loadu_ps(t + i + 8 + sy));
        s0 = _mm256_add_ps(s0, _mm256_loadu_ps(t + i - sz));
        s1 = _mm256_add_ps(s1, _mm256_loadu_ps(t + i + 8 - sz));
        s0 = _mm256_add_ps(s0, _mm256_loadu_ps(t + i + sz));
        s1 = _mm256_add_ps(s1, _mm256_loadu_ps(t + i + 8 + sz));
        const __m256 c0 = _mm256_loadu_ps(couplings + i), c1 = _mm256_loadu_ps(couplings + i + 8);
        const __m256 z0 = _mm256_loadu_ps(zs + i), z1 = _mm256_loadu_ps(zs + i + 8);
        const __m256 g0 = _mm256_sub_ps(_mm256_sub_ps(z0, _mm256_mul_ps(c0, s0)), _mm256_loadu_ps(rhs + i));
        const __m256 g1 =
            _mm256_sub_ps(_mm256_sub_ps(z1, _mm256_mul_ps(c1, s1)), _mm256_loadu_ps(rhs + i + 8));
        __m256 v0 = _mm256_add_ps(_mm256_mul_ps(momentum, _mm256_loadu_ps(vs + i)), _mm256_mul_ps(step, g0));
        __m256 v1 =
            _mm256_add_ps(_mm256_mul_ps(momentum, _mm256_loadu_ps(vs + i + 8)), _mm256_mul_ps(step, g1));
        if (Masked) {
            v0 = _mm256_mul_ps(v0, _mm256_loadu_ps(mask + i));
            v1 = _mm256_mul_ps(v1, _mm256_loadu_ps(mask + i + 8));
        }
        _mm256_storeu_ps(vs + i, v0);
        _mm256_storeu_ps(vs + i + 8, v1);
        const __m256 n0 = _mm256_sub_ps(z0, v0), n1 = _mm256_sub_ps(z1, v1);
        _mm256_storeu_ps(zs + i, n0);
        _mm256_storeu_ps(zs + i + 8, n1);
        _mm256_storeu_ps(tOut + i, _mm256_mul_ps(c0, n0));
        _mm256_storeu_ps(tOut + i + 8, _mm256_mul_ps(c1, n1));
    }
    for (; i + 8 <= last; i += 8) {
        const __m256 s = stencilAt8(t, i, sy, sz, zero);
        const __m256 coupling = _mm256_loadu_ps(couplings + i);
        const __m256 z = _mm256_loadu_ps(zs + i);
        const __m256 g =
            _mm256_sub_ps(_mm256_sub_ps(z, _mm256_mul_ps(coupling, s)), _mm256_loadu_ps(rhs + i));
        __m256 v = _mm256_add_ps(_mm256_mul_ps(momentum, _mm256_loadu_ps(vs + i)), _mm256_mul_ps(step, g));
        if (Masked) v = _mm256_mul_ps(v, _mm256_loadu_ps(mask + i));
        _mm256_storeu_ps(vs + i, v);
        const __m256 zNext = _mm256_sub_ps(z, v);
        _mm256_storeu_ps(zs + i, zNext);
        _mm256_storeu_ps(tOut + i, _mm256_mul_ps(coupling, zNext));
    }
    stepCells<Masked>(a, i, last);
}

bool haveAvx() {
    static const bool avx = __builtin_cpu_supports("avx");
    return avx;
}
#endif

template <bool Masked>
void stepRange(const StepArrays& a, std::ptrdiff_t first, std::ptrdiff_t last) {
#ifdef VANTORIX_STEP_AVX
    if (haveAvx()) {
        stepCellsAvx<Masked>(a, first, last);
        return;
    }
#endif
    stepCells<Masked>(a, first, last);
}

// A grid layer's steps done.
struct alignas(64) LayerProgress {
    std::atomic<int32_t> done{0};
};

// A slab of grid layers: the worker that steps it, whether a worker is sweeping it now, the
// layer steps it has done (written by its sweeper) and how often its owner has looked at it (a
// count that only has to change while the owner runs). Other workers read it only while they wait.
struct alignas(64) SlabState {
    std::atomic<int32_t> owner{0};
    std::atomic<bool> busy{false};
    std::atomic<int64_t> steps{0};
    std::atomic<uint32_t> looks{0};
};

// Layers per worker below which workers mostly wait for each other.
constexpr int32_t kLayersPerWorker = 4;

// Steps per phase of the schedule, as a power of two: cells that no pixel reaches start at zero,
// and while the values spreading into them pass through the subnormal range a layer's steps cost
// many times as much; that begins some ten steps in and ends layer after layer, within tens of
// steps next to the data and after hundreds in the layers farthest from it.
constexpr int32_t kPhaseShift = 4;
// One call in this many times its layers' steps, which costs a clock read per layer step; so
// does the second call through a new schedule, whose first ran with cold caches.
constexpr uint32_t kTimedCallEvery = 8;

// How long a slab's owner may go without looking at it before an idle worker takes it over: far
// longer than a late wake-up (a few microseconds), far shorter than the time slice of a worker
// that lost its processor. Checked every kIdleRoundsPerStallCheck idle rounds.
constexpr std::chrono::microseconds kStall{50};
constexpr unsigned kIdleRoundsPerStallCheck = 64;

// Cuts one phase's layers, in order, into `slabs` runs of at least one layer each so that the
// costliest run costs least; without costs, into runs of equal length.
void cutPhase(const double* cost, int32_t layers, int32_t slabs, int32_t* slabOf) {
    double least = 0.0, total = 0.0;
    for (int32_t l = 0; l < layers; ++l) {
        least = std::max(least, cost[l]);
        total += cost[l];
    }
    if (!(total > 0.0)) {
        for (int32_t s = 0; s < slabs; ++s)
            for (int32_t l = s * layers / slabs; l < (s + 1) * layers / slabs; ++l) slabOf[l] = s;
        return;
    }
    // The least limit on a run's cost that `slabs` runs can keep, to a thousandth.
    const auto runsWithin = [&](double limit) {
        int32_t runs = 1;
        double run = 0.0;
        for (int32_t l = 0; l < layers; ++l) {
            if (run > 0.0 && run + cost[l] > limit) {
                ++runs;
                run = 0.0;
            }
            run += cost[l];
        }
        return runs;
    };
    double limit = total;
    while (limit - least > 1e-3 * total) {
        const double mid = 0.5 * (least + limit);
        if (runsWithin(mid) <= slabs)
            limit = mid;
        else
            least = mid;
    }
    // Runs within the limit, each later slab still left a layer of its own.
    int32_t s = 0;
    double run = 0.0;
    for (int32_t l = 0; l < layers; ++l) {
        if (s + 1 < slabs && ((run > 0.0 && run + cost[l] > limit) || layers - l == slabs - 1 - s)) {
            ++s;
            run = 0.0;
        }
        run += cost[l];
        slabOf[l] = s;
    }
}

}  // namespace

void HardwareFriendlyBilateralSolver::cutSchedule(StepSchedule& plan) {
    const std::size_t layers = static_cast<std::size_t>(plan.layers);
    const std::size_t slabs = static_cast<std::size_t>(plan.workers);
    plan.lowest.assign(slabs, plan.layers);
    plan.highest.assign(slabs, -1);
    plan.steps.assign(slabs, 0);
    for (std::size_t phase = 0; phase * layers < plan.slabOf.size(); ++phase) {
        int32_t* slabOf = plan.slabOf.data() + phase * layers;
        cutPhase(plan.cost.data() + phase * layers, plan.layers, plan.workers, slabOf);
        const int64_t first = static_cast<int64_t>(phase) << kPhaseShift;
        const int64_t steps = std::min<int64_t>(first + (int64_t{1} << kPhaseShift), plan.iterations) - first;
        for (std::size_t l = 0; l < layers; ++l) {
            const std::size_t s = static_cast<std::size_t>(slabOf[l]);
            plan.lowest[s] = std::min(plan.lowest[s], static_cast<int32_t>(l));
            plan.highest[s] = std::max(plan.highest[s], static_cast<int32_t>(l));
            plan.steps[s] += steps;
        }
    }
}

void HardwareFriendlyBilateralSolver::relax(const Grid* mask) {
    const Padding pad(static_cast<int32_t>(gridWidth), static_cast<int32_t>(gridHeight),
                      static_cast<int32_t>(gridDepth));
    const int32_t gw = pad.gw, gh = pad.gh, gd = pad.gd;
    const std::ptrdiff_t sy = pad.sy, sz = pad.sz;
    const auto at = [&](int32_t cx, int32_t cy, int32_t cz) { return pad.at(cx, cy, cz); };
    StepArrays a{nullptr,
                 nullptr,
                 paddedZ_.data(),
                 paddedV_.data(),
                 paddedCoupling_.data(),
                 paddedRhs_.data(),
                 mask ? paddedMask_.data() : nullptr,
                 sy,
                 sz};
    // One step of one grid layer. The rows of a layer lie one after the other with their x ghosts
    // between them: one run; the ghosts' lanes are computed with the rest and cleared after.
    const auto stepLayer = [&](int32_t k, int32_t cz) {
        StepArrays layer = a;
        layer.tIn = paddedT_[k & 1].data();
        layer.tOut = paddedT_[(k + 1) & 1].data();
        if (mask)
            stepRange<true>(layer, at(-1, 0, cz), at(-1, gh, cz));
        else
            stepRange<false>(layer, at(-1, 0, cz), at(-1, gh, cz));
        for (int32_t y = 0; y < gh; ++y) {
            layer.tOut[at(-1, y, cz)] = -0.0f;
            layer.tOut[at(gw, y, cz)] = -0.0f;
        }
    };
    const int workers = pool_ && iterations > 0 ? std::min(pool_->threadCount(), gd / kLayersPerWorker) : 1;
    if (workers < 2) {
        // Two steps per sweep: step k + 1 of a layer follows step k of the layer above it, which
        // is the last it waits for, while both layers' arrays are still in the first-level cache.
        int32_t k = 0;
        for (; k + 1 < iterations; k += 2)
            for (int32_t front = 0; front <= gd; ++front) {
                if (front < gd) stepLayer(k, front);
                if (front > 0) stepLayer(k + 1, front - 1);
            }
        if (k < iterations)
            for (int32_t cz = 0; cz < gd; ++cz) stepLayer(k, cz);
    } else {
        // Step k of a layer reads the t of step k of its two neighbour layers and overwrites its
        // own t of step k - 1, which they read in their step k - 1: it may run once both neighbours
        // have done k steps. Each worker sweeps a slab of layers of its own two steps at a time, as
        // on one thread, so that within a phase a layer's arrays stay in one core's caches and only
        // the t of the slabs' edge layers pass between cores. What a layer's step costs changes
        // from step to step (cells that no pixel reaches start at zero and cost many times as much
        // while the values spreading into them pass through the subnormal range: from some ten
        // steps in, for tens of steps in layers next to the data and for hundreds in those farthest
        // from it), so each phase of steps has slabs of its own, cut by what the layers' steps in
        // that phase took in earlier calls: a layer passes to another worker's slab where its step
        // count enters a new phase. A slab whose owner has not looked at it for kStall has lost its
        // worker's processor, and the first idle worker to see that takes it over; a layer's steps
        // are run by the sweeper of the slab it belongs to in their phase, and a slab is swept by
        // one worker at a time, so the order of each layer's steps, and with it every bit of the
        // result, stays that of one thread.
        StepSchedule& plan = schedule_;
        const int32_t phases = ((iterations - 1) >> kPhaseShift) + 1;
        if (plan.workers != workers || plan.cells != cellCount || plan.layers != gd ||
            plan.iterations != iterations) {
            plan.workers = workers;
            plan.cells = cellCount;
            plan.layers = gd;
            plan.iterations = iterations;
            plan.calls = 0;
            plan.cost.assign(static_cast<std::size_t>(phases) * static_cast<std::size_t>(gd), 0.0);
            plan.slabOf.resize(plan.cost.size());
            cutSchedule(plan);
        }
        const bool timed = plan.calls % kTimedCallEvery == 0 || plan.calls == 1;
        ++plan.calls;
        // Per phase and layer, written only by the sweepers of the slab the layer belongs to.
        std::vector<double> spent(timed ? plan.cost.size() : 0);
        std::vector<LayerProgress> progress(static_cast<std::size_t>(gd) + 2);
        progress.front().done.store(iterations);
        progress.back().done.store(iterations);
        std::vector<SlabState> slabState(static_cast<std::size_t>(workers));
        for (int32_t w = 0; w < workers; ++w) slabState[static_cast<std::size_t>(w)].owner.store(w);
        std::atomic<int32_t> finished{0};
        // A layer's step count is written by the sweeper that stepped it last, which need not be
        // the one that steps it next: it is read with acquire, to see the arrays that step wrote.
        // What the sweeps look up is copied into the lambda, so that a waiting worker's sweeps do
        // not read it again from memory after every acquire.
        const int32_t* const slabOf = plan.slabOf.data();
        LayerProgress* const layerDone = progress.data() + 1;
        const std::size_t phaseCells = static_cast<std::size_t>(gd);
        const auto stepIfReady = [&, slabOf, layerDone, phaseCells, iterations = iterations](
                                     int32_t cz, int32_t s, std::chrono::steady_clock::time_point& last,
                                     bool& clocked) {
            const std::ptrdiff_t z = cz;
            LayerProgress& self = layerDone[z];
            const int32_t k = self.done.load(std::memory_order_acquire);
            if (k >= iterations) return 0;
            const std::size_t cell =
                static_cast<std::size_t>(k >> kPhaseShift) * phaseCells + static_cast<std::size_t>(z);
            if (slabOf[cell] != s || layerDone[z - 1].done.load(std::memory_order_acquire) < k ||
                layerDone[z + 1].done.load(std::memory_order_acquire) < k)
                return 0;
            // In timed calls the clock is read before a sweep's first step and after every step:
            // the sweeps that find nothing to step, which a waiting worker runs over and over,
            // read no clock.
            if (timed && !clocked) {
                last = std::chrono::steady_clock::now();
                clocked = true;
            }
            stepLayer(k, cz);
            if (timed) {
                const auto now = std::chrono::steady_clock::now();
                spent[cell] += std::chrono::duration<double>(now - last).count();
                last = now;
            }
            self.done.store(k + 1, std::memory_order_release);
            if (k + 1 == iterations) finished.fetch_add(1, std::memory_order_acq_rel);
            return 1;
        };
        // One sweep over the layers slab s may own if `me` owns the slab and no other worker is
        // sweeping it; true if a layer moved.
        const auto sweep = [&](int32_t s, int32_t me) {
            SlabState& slab = slabState[static_cast<std::size_t>(s)];
            if (slab.owner.load(std::memory_order_relaxed) != me) return false;
            slab.looks.store(slab.looks.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            if (slab.busy.exchange(true, std::memory_order_acquire)) return false;
            int32_t ran = 0;
            // An owner that lost the slab between the look and the claim leaves it to the new one.
            if (slab.owner.load(std::memory_order_relaxed) == me) {
                std::chrono::steady_clock::time_point last;
                bool clocked = false;
                const int32_t first = plan.lowest[static_cast<std::size_t>(s)];
                const int32_t end = plan.highest[static_cast<std::size_t>(s)] + 1;
                for (int32_t front = first; front <= end; ++front) {
                    if (front < end) ran += stepIfReady(front, s, last, clocked);
                    if (front > first) ran += stepIfReady(front - 1, s, last, clocked);
                }
                // The end of a sweep counts as a look too: a worker that began to wait during a
                // long sweep must not take the slab from an owner that has just finished it.
                slab.looks.store(slab.looks.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
                if (ran > 0)
                    slab.steps.store(slab.steps.load(std::memory_order_relaxed) + ran,
                                     std::memory_order_relaxed);
            }
            slab.busy.store(false, std::memory_order_release);
            return ran > 0;
        };
        pool_->parallelForChunks(0, pool_->threadCount(), [&](int64_t worker, int64_t, int64_t) {
            if (worker >= workers) return;
            const int32_t me = static_cast<int32_t>(worker);
            // The slabs this worker owns, as far as it knows: it learns that it lost one when it
            // next looks at it.
            std::vector<int32_t> mine{me};
            std::vector<uint32_t> seen(static_cast<std::size_t>(workers));
            std::chrono::steady_clock::time_point idleSince;
            for (unsigned idle = 0; finished.load(std::memory_order_acquire) < gd;) {
                bool ran = false;
                for (const int32_t s : mine) ran = sweep(s, me) || ran;
                mine.erase(std::remove_if(mine.begin(), mine.end(),
                                          [&](int32_t s) {
                                              return slabState[static_cast<std::size_t>(s)].owner.load(
                                                         std::memory_order_relaxed) != me;
                                          }),
                           mine.end());
                if (ran) {
                    idle = 0;
                    continue;
                }
                if (idle == 0) {
                    idleSince = std::chrono::steady_clock::now();
                    for (int32_t s = 0; s < workers; ++s)
                        seen[static_cast<std::size_t>(s)] =
                            slabState[static_cast<std::size_t>(s)].looks.load(std::memory_order_relaxed);
                } else if (idle % kIdleRoundsPerStallCheck == 0 &&
                           std::chrono::steady_clock::now() - idleSince > kStall) {
                    // A slab whose owner has not looked at it since this worker began to wait has
                    // lost its owner's processor (an owner that waits on its neighbours still
                    // looks): this worker takes over the first such unfinished slab it finds. A
                    // slab being swept now is skipped: its sweeper runs, or, if it lost its
                    // processor mid-sweep, no other worker could sweep the slab before it is back.
                    // A slab taken back before this worker noticed it lost it stays listed once.
                    for (int32_t s = 0; s < workers; ++s) {
                        SlabState& slab = slabState[static_cast<std::size_t>(s)];
                        int32_t owner = slab.owner.load(std::memory_order_relaxed);
                        if (owner != me && !slab.busy.load(std::memory_order_relaxed) &&
                            slab.looks.load(std::memory_order_relaxed) == seen[static_cast<std::size_t>(s)] &&
                            slab.steps.load(std::memory_order_relaxed) <
                                plan.steps[static_cast<std::size_t>(s)] &&
                            slab.owner.compare_exchange_strong(owner, me, std::memory_order_relaxed)) {
                            if (std::find(mine.begin(), mine.end(), s) == mine.end()) mine.push_back(s);
                            break;
                        }
                    }
                    idle = 0;
                    continue;
                }
#if defined(__x86_64__) || defined(__i386__)
                _mm_pause();
#endif
                if (++idle % 32 == 0) std::this_thread::yield();
            }
        });
        if (timed) {
            // Something else only ever makes steps slower (the worker lost its processor in them):
            // a time above what the layer's steps in its phase cost so far counts for at most a
            // few times that, a first or a lower one is taken as it is.
            for (std::size_t cell = 0; cell < spent.size(); ++cell) {
                double& cost = plan.cost[cell];
                cost = cost > 0.0 && spent[cell] > cost
                           ? cost + 0.5 * (std::min(spent[cell], 4.0 * cost) - cost)
                           : spent[cell];
            }
            cutSchedule(plan);
        }
    }
}

void HardwareFriendlyBilateralSolver::settle() {
    const bool blend = temporalConsistentStrategy == TemporalAlwaysBlend ||
                       temporalConsistentStrategy == TemporalAlwaysBlendToo || temporalBlendActive;
    // The zeros of a fresh grid are no earlier solution: blending with them would darken the
    // first output.
    const bool blended = blend && temporalPrimed_;
    const float keep = temporalWeight;
    const float take = 1.0f - temporalWeight;
    const bool rules = !perPixelTargetMode_ && betterCloseDepthStrategy != CloseDepthNone;
    const std::size_t n = static_cast<std::size_t>(cellCount);
    if (rules) weighted_.resize(n);
    // The slices' two grids side by side in the padded layout, the ghosts zeros.
    const std::size_t padded = 2 * paddedZ_.size();
    if (!rules && sliceCells_.size() != padded) sliceCells_.assign(padded, 0.0f);
    eachLayerRow([&](std::size_t i, std::size_t p, int32_t cells) {
        for (int32_t k = 0; k < cells; ++k) {
            float x = preconditioner_[i + k] * paddedZ_[p + k];
            float& kept = temporalGrid_[i + k];
            if (blended) {
                kept = keep * kept + take * x;
                x = kept;
            } else {
                kept = x;
            }
            const float count = countGrid_[i + k];
            if (rules) {
                weighted_[i + k] = x * count;
            } else {
                sliceCells_[2 * (p + k)] = x * count;
                sliceCells_[2 * (p + k) + 1] = count;
            }
        }
    });
    temporalPrimed_ = true;
}

void HardwareFriendlyBilateralSolver::setTemporalReuse(bool reusable) {
    if (reusable && temporalBlendActive) {
        temporalWeight = std::min(temporalWeight + temporalWeightStep, temporalWeightMaximum);
    } else if (reusable) {
        temporalWeight = temporalWeightInitial;
        temporalBlendActive = true;
    } else if (temporalBlendActive) {
        temporalWeight = temporalWeightInitial;
        temporalBlendActive = false;
    }
}

float HardwareFriendlyBilateralSolver::slicePixel(const Grid& grid, const Corner* cs, int n,
                                                  const float f[3]) const {
    const bool rules = !perPixelTargetMode_ && betterCloseDepthStrategy != CloseDepthNone;
    const int32_t gw = static_cast<int32_t>(gridWidth);
    const int32_t gh = static_cast<int32_t>(gridHeight);
    const int32_t sz = gw * gh;
    if (rules && betterCloseDepthStrategy == CloseDepthLabelCells) {
        const uint32_t label0 = closeLabels_[static_cast<std::size_t>(cs[0].cell)];
        bool nearest = false;
        for (int k = 1; k < n; ++k) {
            const uint32_t label = closeLabels_[static_cast<std::size_t>(cs[k].cell)];
            if (label == 0u) break;
            if (label != label0) {
                nearest = true;
                break;
            }
        }
        if (nearest) {
            const uint8_t want[3] = {static_cast<uint8_t>(f[0] >= 0.5f), static_cast<uint8_t>(f[1] >= 0.5f),
                                     static_cast<uint8_t>(f[2] >= 0.5f)};
            // The offsets that exist are those some corner has; fall back to 0 where none does.
            uint8_t has[3] = {0, 0, 0};
            for (int k = 0; k < n; ++k) {
                has[0] |= cs[k].dx;
                has[1] |= cs[k].dy;
                has[2] |= cs[k].dz;
            }
            const int32_t cell =
                cs[0].cell + (want[0] & has[0]) + (want[1] & has[1]) * gw + (want[2] & has[2]) * sz;
            return grid[static_cast<std::size_t>(cell)];
        }
    } else if (rules) {
        const int32_t column0 = cs[0].cell % gw + (cs[0].cell / gw) % gh * gw;
        bool anyMarked = false;
        float sum = 0.0f;
        int count = 0;
        for (int k = 0; k < n; ++k) {
            const bool marked = closeColumns_[static_cast<std::size_t>(column0 + cs[k].dx + cs[k].dy * gw)];
            anyMarked = anyMarked || marked;
            if (!marked) continue;
            const float ex = f[0] - cs[k].dx;
            const float ey = f[1] - cs[k].dy;
            if (!(std::sqrt(ex * ex + ey * ey) < kColumnReach)) continue;
            if (closeLabels_[static_cast<std::size_t>(cs[k].cell)] != 1u) continue;
            sum += grid[static_cast<std::size_t>(cs[k].cell)];
            ++count;
        }
        if (anyMarked && sum != 0.0f) return sum / static_cast<float>(count);
    }
    float sum = 0.0f;
    for (int k = 0; k < n; ++k) sum += cs[k].weight * grid[static_cast<std::size_t>(cs[k].cell)];
    return sum;
}

namespace {

constexpr int32_t kSliceRun = 256;

// The top and bottom terms of corner K (dx, dy), both dz, for two pixels: lanes 0 and 1 are the
// first pixel's, 2 and 3 the second's.
template <int K>
inline __attribute__((always_inline)) __m128 addCorner(__m128 sum, const float* a, const float* b,
                                                       std::ptrdiff_t offset, std::ptrdiff_t dz, __m128 wa0,
                                                       __m128 wb0, __m128 wa1, __m128 wb1) {
    const auto pair = [&](const float* p, const float* q) {
        return _mm_loadh_pi(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(p))),
                            reinterpret_cast<const __m64*>(q));
    };
    sum = _mm_add_ps(
        sum, _mm_mul_ps(_mm_shuffle_ps(wa0, wb0, _MM_SHUFFLE(K, K, K, K)), pair(a + offset, b + offset)));
    return _mm_add_ps(sum, _mm_mul_ps(_mm_shuffle_ps(wa1, wb1, _MM_SHUFFLE(K, K, K, K)),
                                      pair(a + offset + dz, b + offset + dz)));
}

// The ratio of the two slices for `count` pixels of one row into out[0, count], the last a spare:
// cells hold the two grids side by side with ghost cells of zeros (see sliceRatio). Two pixels at
// a time, each in its own lanes.
inline __attribute__((always_inline)) void sliceRunBody(
    const float* __restrict cells, const AxisPositions& ay, const uint8_t* __restrict grey,
    const AxisPositions* __restrict columns, const AxisPositions* __restrict levels, int32_t count,
    std::ptrdiff_t sy, std::ptrdiff_t sz, float* __restrict out) {
    const float* rowCells = cells + 2 * ay.base * sy;
    const __m128 wy = _mm_setr_ps(ay.weights[0], ay.weights[1], ay.weights[0], ay.weights[1]);
    const std::ptrdiff_t dz = 2 * sz;
    const std::ptrdiff_t offsets[4] = {0, 2 * sy, 2, 2 + 2 * sy};
    for (int32_t c = 0; c < count; c += 2) {
        // An odd count's last pixel pairs with itself; its second value goes to out[count].
        const int32_t d = std::min(c + 1, count - 1);
        const AxisPositions& axa = columns[c];
        const AxisPositions& axb = columns[d];
        const AxisPositions& aza = levels[grey[c]];
        const AxisPositions& azb = levels[grey[d]];
        const float* a = rowCells + 2 * (axa.base + aza.base * sz);
        const float* b = rowCells + 2 * (axb.base + azb.base * sz);
        // The corners' x-y weights in the order (dx, dy), then times each z weight.
        const __m128 wxya =
            _mm_mul_ps(_mm_setr_ps(axa.weights[0], axa.weights[0], axa.weights[1], axa.weights[1]), wy);
        const __m128 wxyb =
            _mm_mul_ps(_mm_setr_ps(axb.weights[0], axb.weights[0], axb.weights[1], axb.weights[1]), wy);
        const __m128 wa0 = _mm_mul_ps(wxya, _mm_set1_ps(aza.weights[0]));
        const __m128 wa1 = _mm_mul_ps(wxya, _mm_set1_ps(aza.weights[1]));
        const __m128 wb0 = _mm_mul_ps(wxyb, _mm_set1_ps(azb.weights[0]));
        const __m128 wb1 = _mm_mul_ps(wxyb, _mm_set1_ps(azb.weights[1]));
        __m128 sum = _mm_setzero_ps();
        sum = addCorner<0>(sum, a, b, offsets[0], dz, wa0, wb0, wa1, wb1);
        sum = addCorner<1>(sum, a, b, offsets[1], dz, wa0, wb0, wa1, wb1);
        sum = addCorner<2>(sum, a, b, offsets[2], dz, wa0, wb0, wa1, wb1);
        sum = addCorner<3>(sum, a, b, offsets[3], dz, wa0, wb0, wa1, wb1);
        const __m128 tops = _mm_shuffle_ps(sum, sum, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 bottoms = _mm_shuffle_ps(sum, sum, _MM_SHUFFLE(3, 1, 3, 1));
        _mm_storel_pi(reinterpret_cast<__m64*>(out + c), _mm_div_ps(tops, bottoms));
    }
}

void sliceRun(const float* cells, const AxisPositions& ay, const uint8_t* grey, const AxisPositions* columns,
              const AxisPositions* levels, int32_t count, std::ptrdiff_t sy, std::ptrdiff_t sz, float* out) {
    sliceRunBody(cells, ay, grey, columns, levels, count, sy, sz, out);
}

#ifdef VANTORIX_SPLAT_AVX
// The same instructions in their three-operand form.
__attribute__((target("avx"))) void sliceRunAvx(const float* cells, const AxisPositions& ay,
                                                const uint8_t* grey, const AxisPositions* columns,
                                                const AxisPositions* levels, int32_t count, std::ptrdiff_t sy,
                                                std::ptrdiff_t sz, float* out) {
    sliceRunBody(cells, ay, grey, columns, levels, count, sy, sz, out);
}
#endif

}  // namespace

template <class Write>
void HardwareFriendlyBilateralSolver::sliceRatio(const Write& write) {
    const bool rules = !perPixelTargetMode_ && betterCloseDepthStrategy != CloseDepthNone;
    if (rules) {
        // Pixels are independent: rows go to the workers.
        inChunks(height_, [&](int32_t r0, int32_t r1) {
            for (int32_t r = r0; r < r1; ++r)
                for (int32_t c = 0; c < width_; ++c) {
                    Corner cs[8];
                    float f[3];
                    const int k = pixelCorners(r, c, cs, f);
                    write(r, c, slicePixel(weighted_, cs, k, f) / slicePixel(countGrid_, cs, k, f));
                }
        });
        return;
    }
    // Without close-depth rules each slice is the trilinear sum over the corners in their order
    // (dx, dy, dz), as slicePixel computes it. The two grids lie side by side, x times countGrid_
    // and countGrid_, so that one vector sums both; a ghost cell of zeros follows the last along
    // each axis, where a position with one cell puts weight 0: each term there is +0, which
    // changes no sum (sums start at +0 and so are never -0).
    const Padding pad(static_cast<int32_t>(gridWidth), static_cast<int32_t>(gridHeight),
                      static_cast<int32_t>(gridDepth));
    const float* cells = sliceCells_.data() + 2 * pad.at(0, 0, 0);
#ifdef VANTORIX_SPLAT_AVX
    const bool avx = haveAvx();
#endif
    inChunks(height_, [&](int32_t r0, int32_t r1) {
        float values[kSliceRun + 1];
        for (int32_t r = r0; r < r1; ++r)
            for (int32_t c0 = 0; c0 < width_; c0 += kSliceRun) {
                const int32_t count = std::min(kSliceRun, width_ - c0);
#ifdef VANTORIX_SPLAT_AVX
                if (avx)
                    sliceRunAvx(cells, rowAxes_[static_cast<std::size_t>(r)], guide_->row(r) + c0,
                                columnAxes_.data() + c0, levelAxes_.data(), count, pad.sy, pad.sz, values);
                else
#endif
                    sliceRun(cells, rowAxes_[static_cast<std::size_t>(r)], guide_->row(r) + c0,
                             columnAxes_.data() + c0, levelAxes_.data(), count, pad.sy, pad.sz, values);
                for (int32_t k = 0; k < count; ++k) write(r, c0 + k, values[k]);
            }
    });
}

void HardwareFriendlyBilateralSolver::slice(FloatImage& output) {
    if (output.width != width_ || output.height != height_) output.allocate(width_, height_);
    sliceRatio([&](int32_t row, int32_t c, float value) {
        if (preventBackgroundLeak) {
            const float sparse = sparseDepth_->row(row)[c];
            const bool inside = row >= 3 && row <= height_ - 3 && c >= 3 && c <= width_ - 3;
            output.row(row)[c] = inside && sparse != 0.0f ? sparse : value;
        } else {
            output.row(row)[c] = value < 0.0f ? 0.0f : value;
        }
    });
}

void HardwareFriendlyBilateralSolver::solve(const FloatImage& sparseDepth, const FloatImage& confidence,
                                            const GuideImage& guide, FloatImage& output) {
    if (!gridAllocated || confidence.width != width_ || confidence.height != height_)
        allocateGrid(confidence.width, confidence.height);
    // A filter call before on this solver left its per-pixel targets, which are not this call's.
    perPixelTargetMode_ = false;
    sparseDepth_ = &sparseDepth;
    confidence_ = &confidence;
    guide_ = &guide;
    prepareAxes();
    if (betterCloseDepthStrategy != CloseDepthNone) {
        // Sized here rather than with the grid, as the strategy may have been set after that.
        closeLabels_.assign(static_cast<std::size_t>(cellCount), 0u);
        closeColumns_.assign(static_cast<std::size_t>(gridWidth * gridHeight), 0u);
        markCloseDepth();
    }
    splatAll();
    normalize();
    iterate();
    settle();
    slice(output);
}

void HardwareFriendlyBilateralSolver::filter(const float* targets, const FloatImage& confidence,
                                             const GuideImage& guide, float* output) {
    if (!gridAllocated || confidence.width != width_ || confidence.height != height_)
        allocateGrid(confidence.width, confidence.height);
    perPixelTargetMode_ = true;
    sparseDepth_ = nullptr;
    confidence_ = &confidence;
    guide_ = &guide;
    const std::size_t pixels = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
    pixelTargets_.assign(targets, targets + pixels);
    prepareAxes();
    splatAll();
    normalize();
    iterate();
    settle();
    sliceRatio([&](int32_t r, int32_t c, float value) {
        output[static_cast<std::size_t>(r) * static_cast<std::size_t>(width_) + c] = value;
    });
}

}  // namespace norvik
