#include "passthrough/solvers/hardware_friendly_bilateral_solver.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <emmintrin.h>

#include "passthrough/frontend/depth_from_stereo_options.h"

namespace norvik {

namespace {

constexpr float kMomentum = 0.9f;
constexpr float kFixedConfidence = 0.004f;

// Strict "below" of a column's distance from the pixel, in single precision.
const float kColumnReach = std::sqrt(2.0f) * 0.5f;

template <class Op>
void eachCell(std::vector<float>& out, std::size_t n, Op op) {
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = op(i);
}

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

// A pixel's one or two positions along one grid axis, with their weights.
struct AxisPositions {
    int32_t base;
    int32_t count;
    float fraction;
    float weights[2];
};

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

void HardwareFriendlyBilateralSolver::prepareCorners() {
    const std::size_t pixels = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
    pixelCorners_.resize(pixels * 8);
    cornerCounts_.resize(pixels);
    cornerEnabled_.assign(pixels * 8, 1u);
    pixelFractions_.resize(pixels * 3);
    // Positions depend on the column, the row and the grey level apart: one table each.
    std::vector<AxisPositions> columns(static_cast<std::size_t>(width_)), levels(256);
    for (int32_t c = 0; c < width_; ++c)
        columns[static_cast<std::size_t>(c)] = axisPositions(static_cast<float>(c) / sigmaSpatial, gridWidth);
    for (int g = 0; g < 256; ++g)
        levels[static_cast<std::size_t>(g)] =
            axisPositions(static_cast<float>(g) / sigmaIntensity, gridDepth);
    const int32_t sy = static_cast<int32_t>(gridWidth);
    const int32_t sz = static_cast<int32_t>(gridWidth * gridHeight);
    for (int32_t r = 0; r < height_; ++r) {
        const AxisPositions ay = axisPositions(static_cast<float>(r) / sigmaSpatial, gridHeight);
        const uint8_t* g = guide_->row(r);
        for (int32_t c = 0; c < width_; ++c) {
            const std::size_t p = static_cast<std::size_t>(r) * width_ + c;
            const AxisPositions& ax = columns[static_cast<std::size_t>(c)];
            const AxisPositions& az = levels[g[c]];
            float* f = &pixelFractions_[p * 3];
            f[0] = ax.fraction;
            f[1] = ay.fraction;
            f[2] = az.fraction;
            cornerCounts_[p] =
                static_cast<uint8_t>(combineCorners(ax, ay, az, sy, sz, &pixelCorners_[p * 8]));
        }
    }
}

float HardwareFriendlyBilateralSolver::sparseAt(int32_t r, int32_t c) const {
    return sparseDepth_->row(r)[c];
}

uint32_t HardwareFriendlyBilateralSolver::pixelClass(int32_t r, int32_t c) const {
    // NaN compares false and so counts as far.
    return sparseAt(r, c) <= closeDepthThreshold ? 1u : 2u;
}

void HardwareFriendlyBilateralSolver::markCloseDepth() {
    const int32_t gw = static_cast<int32_t>(gridWidth);
    for (int32_t r = 0; r < height_; ++r)
        for (int32_t c = 0; c < width_; ++c) {
            const float d = sparseAt(r, c);
            if (std::isnan(d) || d == 0.0f) continue;
            const uint32_t cls = pixelClass(r, c);
            const std::size_t p = static_cast<std::size_t>(r) * width_ + c;
            const Corner* cs = &pixelCorners_[p * 8];
            const int n = cornerCounts_[p];
            for (int k = 0; k < n; ++k) {
                uint32_t& label = closeLabels_[static_cast<std::size_t>(cs[k].cell)];
                if (label == 0u || (label == 2u && cls == 1u)) label = cls;
            }
            if (cls != 1u) continue;
            const float fx = pixelFractions_[p * 3];
            const float fy = pixelFractions_[p * 3 + 1];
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
            const Corner* cs = &pixelCorners_[p * 8];
            uint8_t* enabled = &cornerEnabled_[p * 8];
            const int n = cornerCounts_[p];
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

void HardwareFriendlyBilateralSolver::splat(const FloatImage& values, const FloatImage* multiplier,
                                            const float* targets, const float* threshold, bool masked,
                                            Grid& out) const {
    out.assign(static_cast<std::size_t>(cellCount), 0.0f);
    for (int32_t r = 0; r < height_; ++r) {
        const float* vrow = values.row(r);
        const float* mrow = multiplier ? multiplier->row(r) : nullptr;
        for (int32_t c = 0; c < width_; ++c) {
            float v = vrow[c];
            if (threshold && v < *threshold) continue;
            const std::size_t p = static_cast<std::size_t>(r) * width_ + c;
            if (mrow)
                v *= mrow[c];
            else if (targets)
                v *= targets[p];
            const Corner* cs = &pixelCorners_[p * 8];
            const uint8_t* enabled = &cornerEnabled_[p * 8];
            const int n = cornerCounts_[p];
            for (int k = 0; k < n; ++k)
                if (!masked || enabled[k]) out[static_cast<std::size_t>(cs[k].cell)] += v * cs[k].weight;
        }
    }
}

namespace {

// The seven-point stencil with a centre weight of 0 (neighbour sum) or 2 (blur). The interior runs
// four cells at a time; the faces test each neighbour.
void stencil(const std::vector<float>& in, std::vector<float>& out, int32_t gw, int32_t gh, int32_t gd,
             float centre) {
    // Every cell is written below, by the interior or by a face.
    out.resize(in.size());
    const int32_t sy = gw;
    const int32_t sz = gw * gh;
    const float* src = in.data();
    float* dst = out.data();
    const __m128 centre4 = _mm_set1_ps(centre);
    auto cellAt = [&](int32_t x, int32_t y, int32_t z) {
        const int32_t i = x + y * sy + z * sz;
        float sum = centre * src[i];
        if (x > 0) sum += src[i - 1];
        if (x < gw - 1) sum += src[i + 1];
        if (y > 0) sum += src[i - sy];
        if (y < gh - 1) sum += src[i + sy];
        if (z > 0) sum += src[i - sz];
        if (z < gd - 1) sum += src[i + sz];
        dst[i] = sum;
    };
    for (int32_t z = 1; z < gd - 1; ++z)
        for (int32_t y = 1; y < gh - 1; ++y) {
            const int32_t rowStart = y * sy + z * sz;
            int32_t x = 1;
            for (; x + 4 <= gw - 1; x += 4) {
                const int32_t i = rowStart + x;
                __m128 sum = _mm_mul_ps(centre4, _mm_loadu_ps(src + i));
                sum = _mm_add_ps(sum, _mm_loadu_ps(src + i - 1));
                sum = _mm_add_ps(sum, _mm_loadu_ps(src + i + 1));
                sum = _mm_add_ps(sum, _mm_loadu_ps(src + i - sy));
                sum = _mm_add_ps(sum, _mm_loadu_ps(src + i + sy));
                sum = _mm_add_ps(sum, _mm_loadu_ps(src + i - sz));
                sum = _mm_add_ps(sum, _mm_loadu_ps(src + i + sz));
                _mm_storeu_ps(dst + i, sum);
            }
            for (; x < gw - 1; ++x) cellAt(x, y, z);
        }
    // The six faces, each cell once.
    for (int32_t z = 0; z < gd; ++z)
        for (int32_t y = 0; y < gh; ++y) {
            const bool faceRow = z == 0 || z == gd - 1 || y == 0 || y == gh - 1;
            if (faceRow) {
                for (int32_t x = 0; x < gw; ++x) cellAt(x, y, z);
            } else {
                cellAt(0, y, z);
                if (gw > 1) cellAt(gw - 1, y, z);
            }
        }
}

}  // namespace

void HardwareFriendlyBilateralSolver::blur(const Grid& in, Grid& out) const {
    stencil(in, out, static_cast<int32_t>(gridWidth), static_cast<int32_t>(gridHeight),
            static_cast<int32_t>(gridDepth), 2.0f);
}

void HardwareFriendlyBilateralSolver::sumNeighbours(const Grid& in, Grid& out) const {
    stencil(in, out, static_cast<int32_t>(gridWidth), static_cast<int32_t>(gridHeight),
            static_cast<int32_t>(gridDepth), 0.0f);
}

void HardwareFriendlyBilateralSolver::normalize() {
    if (onesImage_.width * onesImage_.height == 0) {
        onesImage_.allocate(width_, height_);
        for (int32_t r = 0; r < height_; ++r) std::fill(onesImage_.row(r), onesImage_.row(r) + width_, 1.0f);
    }
    splat(onesImage_, nullptr, nullptr, nullptr, false, countGrid_);
    const std::size_t n = static_cast<std::size_t>(cellCount);
    Grid blurred;
    if (singlePassNormalization) {
        blur(onesGrid_, blurred);
        eachCell(bistochasticScale_, n,
                 [&](std::size_t i) { return std::sqrt((countGrid_[i] + 1e-5f) / (blurred[i] + 1e-5f)); });
    } else {
        bistochasticScale_ = onesGrid_;
        for (int pass = 0; pass < 20; ++pass) {
            blur(bistochasticScale_, blurred);
            for (std::size_t i = 0; i < n; ++i)
                bistochasticScale_[i] =
                    std::sqrt(bistochasticScale_[i] * (countGrid_[i] / std::max(2.2e-16f, blurred[i])));
        }
    }
    blur(bistochasticScale_, blurred);
    eachCell(bistochasticDiagonal_, n, [&](std::size_t i) { return bistochasticScale_[i] * blurred[i]; });
}

void HardwareFriendlyBilateralSolver::iterate(Grid& x) {
    const std::size_t n = static_cast<std::size_t>(cellCount);
    const bool masked = !perPixelTargetMode_ && betterCloseDepthStrategy != CloseDepthNone;
    const FloatImage* depth = perPixelTargetMode_ ? nullptr : sparseDepth_;
    const float* targets = perPixelTargetMode_ ? pixelTargets_.data() : nullptr;
    const Grid& nScale = bistochasticScale_;

    splat(*confidence_, nullptr, nullptr, nullptr, masked, dataWeightGrid_);
    eachCell(preconditioner_, n, [&](std::size_t i) {
        const float d =
            dataWeightGrid_[i] + lambda * (bistochasticDiagonal_[i] - 2.0f * nScale[i] * nScale[i]);
        return 1.0f / std::sqrt(std::max(0.001f, d));
    });
    splat(*confidence_, depth, targets, nullptr, masked, dataGrid_);
    eachCell(preconditionedRhs_, n, [&](std::size_t i) { return preconditioner_[i] * dataGrid_[i]; });
    const float sqrtLambda = std::sqrt(lambda);
    eachCell(couplingGrid_, n, [&](std::size_t i) { return sqrtLambda * nScale[i] * preconditioner_[i]; });

    // The initial guess's two splats are those of the data terms, already at hand.
    const Grid& numerator = dataGrid_;
    const Grid& denominator = dataWeightGrid_;
    Grid z;
    eachCell(z, n, [&](std::size_t i) {
        const float v = numerator[i] / denominator[i] / preconditioner_[i];
        return std::isnan(v) ? 0.0f : v;
    });

    Grid mask;
    if (fixKnownVoxels) {
        splat(*confidence_, nullptr, nullptr, &kFixedConfidence, masked, fixedDataGrid_);
        eachCell(mask, n, [&](std::size_t i) { return fixedDataGrid_[i] <= 0.0f ? 1.0f : 0.0f; });
    } else {
        mask.assign(n, 1.0f);
    }

    Grid v(n, 0.0f), t(n), s;
    const float step = 1.0f - kMomentum;
    for (int32_t k = 0; k < iterations; ++k) {
        for (std::size_t i = 0; i < n; ++i) t[i] = couplingGrid_[i] * z[i];
        sumNeighbours(t, s);
        for (std::size_t i = 0; i < n; ++i) {
            const float g = z[i] - couplingGrid_[i] * s[i] - preconditionedRhs_[i];
            v[i] = (kMomentum * v[i] + step * g) * mask[i];
            z[i] = z[i] - v[i];
        }
    }
    eachCell(x, n, [&](std::size_t i) { return preconditioner_[i] * z[i]; });
}

void HardwareFriendlyBilateralSolver::temporalStep(Grid& x) {
    const std::size_t n = static_cast<std::size_t>(cellCount);
    const bool blend = temporalConsistentStrategy == TemporalAlwaysBlend ||
                       temporalConsistentStrategy == TemporalAlwaysBlendToo || temporalBlendActive;
    // The zeros of a fresh grid are no earlier solution: blending with them would darken the
    // first output.
    if (blend && temporalPrimed_) {
        const float keep = temporalWeight;
        const float take = 1.0f - temporalWeight;
        for (std::size_t i = 0; i < n; ++i) temporalGrid_[i] = keep * temporalGrid_[i] + take * x[i];
        x = temporalGrid_;
    } else {
        temporalGrid_ = x;
    }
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

void HardwareFriendlyBilateralSolver::sliceGrid(const Grid& grid, std::vector<float>& out) const {
    const std::size_t pixels = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
    out.assign(pixels, 0.0f);
    const bool rules = !perPixelTargetMode_ && betterCloseDepthStrategy != CloseDepthNone;
    const int32_t gw = static_cast<int32_t>(gridWidth);
    const int32_t gh = static_cast<int32_t>(gridHeight);
    const int32_t sz = gw * gh;
    for (std::size_t p = 0; p < pixels; ++p) {
        const Corner* cs = &pixelCorners_[p * 8];
        const int n = cornerCounts_[p];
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
                const float* f = &pixelFractions_[p * 3];
                const uint8_t want[3] = {static_cast<uint8_t>(f[0] >= 0.5f),
                                         static_cast<uint8_t>(f[1] >= 0.5f),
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
                out[p] = grid[static_cast<std::size_t>(cell)];
                continue;
            }
        } else if (rules) {
            const float* f = &pixelFractions_[p * 3];
            const int32_t column0 = cs[0].cell % gw + (cs[0].cell / gw) % gh * gw;
            bool anyMarked = false;
            float sum = 0.0f;
            int count = 0;
            for (int k = 0; k < n; ++k) {
                const bool marked =
                    closeColumns_[static_cast<std::size_t>(column0 + cs[k].dx + cs[k].dy * gw)];
                anyMarked = anyMarked || marked;
                if (!marked) continue;
                const float ex = f[0] - cs[k].dx;
                const float ey = f[1] - cs[k].dy;
                if (!(std::sqrt(ex * ex + ey * ey) < kColumnReach)) continue;
                if (closeLabels_[static_cast<std::size_t>(cs[k].cell)] != 1u) continue;
                sum += grid[static_cast<std::size_t>(cs[k].cell)];
                ++count;
            }
            if (anyMarked && sum != 0.0f) {
                out[p] = sum / static_cast<float>(count);
                continue;
            }
        }
        float sum = 0.0f;
        for (int k = 0; k < n; ++k) sum += cs[k].weight * grid[static_cast<std::size_t>(cs[k].cell)];
        out[p] = sum;
    }
}

void HardwareFriendlyBilateralSolver::slice(Grid& x, FloatImage& output) {
    temporalStep(x);
    const std::size_t n = static_cast<std::size_t>(cellCount);
    Grid weighted(n);
    for (std::size_t i = 0; i < n; ++i) weighted[i] = x[i] * countGrid_[i];
    std::vector<float> s, r;
    sliceGrid(weighted, s);
    sliceGrid(countGrid_, r);
    if (output.width != width_ || output.height != height_) output.allocate(width_, height_);
    for (int32_t row = 0; row < height_; ++row) {
        float* out = output.row(row);
        const float* sparse = sparseDepth_->row(row);
        for (int32_t c = 0; c < width_; ++c) {
            const std::size_t p = static_cast<std::size_t>(row) * width_ + c;
            const float value = s[p] / r[p];
            if (preventBackgroundLeak) {
                const bool inside = row >= 3 && row <= height_ - 3 && c >= 3 && c <= width_ - 3;
                out[c] = inside && sparse[c] != 0.0f ? sparse[c] : value;
            } else {
                out[c] = value < 0.0f ? 0.0f : value;
            }
        }
    }
}

void HardwareFriendlyBilateralSolver::solve(const FloatImage& sparseDepth, const FloatImage& confidence,
                                            const GuideImage& guide, FloatImage& output) {
    if (!gridAllocated || confidence.width != width_ || confidence.height != height_)
        allocateGrid(confidence.width, confidence.height);
    sparseDepth_ = &sparseDepth;
    confidence_ = &confidence;
    guide_ = &guide;
    prepareCorners();
    if (betterCloseDepthStrategy != CloseDepthNone) {
        std::fill(closeLabels_.begin(), closeLabels_.end(), 0u);
        std::fill(closeColumns_.begin(), closeColumns_.end(), 0u);
        markCloseDepth();
    }
    normalize();
    Grid x;
    iterate(x);
    slice(x, output);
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
    prepareCorners();
    normalize();
    Grid x;
    iterate(x);
    temporalStep(x);
    const std::size_t n = static_cast<std::size_t>(cellCount);
    Grid weighted(n);
    for (std::size_t i = 0; i < n; ++i) weighted[i] = x[i] * countGrid_[i];
    std::vector<float> s, r;
    sliceGrid(weighted, s);
    sliceGrid(countGrid_, r);
    for (std::size_t p = 0; p < pixels; ++p) output[p] = s[p] / r[p];
}

}  // namespace norvik
