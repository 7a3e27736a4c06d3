/*
 * Densifies depth by fitting a plane around each pixel. solve fills nine images with products of
 * 1, x, y and depth, smooths each with a bilateral solver of its own under the same confidence and
 * guide, and passes the nine results at a pixel to planeDepth, which solves the 3 x 3 normal
 * equations there. Size-dependent state is rebuilt whenever the guide's size changes.
 */
#include "passthrough/solvers/planar_bilateral_solver.h"

namespace norvik {

namespace {

constexpr float kRidge = 0.1f;
constexpr int kPoolThreads = 9;

}  // namespace

PlanarBilateralSolver::~PlanarBilateralSolver() {
    if (pool) kv::WorkerThreadPool::destroy(pool);
}

void PlanarBilateralSolver::initialise(int32_t w, int32_t h) {
    height = h;
    width = w;
    if (!pool) pool = kv::WorkerThreadPool::create("PlanarBilateralSolver", kPoolThreads);
    // Fresh smoothers: their grids and temporal state belong to the previous size.
    smoothers.clear();
    // New smoothers have default parameters, so settings changed on the earlier ones do not
    // survive a change of size.
    smoothers.resize(kMoments);
    smoothedMoments.assign(kMoments, {});
    momentInputs.assign(kMoments, {});
    initialised = true;
}

float PlanarBilateralSolver::planeDepth(float x, float y, const float* f) {
    // Moves the sums' origin to the pixel, so the plane's constant term is its depth there. The
    // ridge adds 0.01 to each diagonal entry: all-zero moments give 0 / 0.01 = 0, and a lone
    // sample of weight 1 and depth 1000 at the pixel gives 1000 / 1.01, about 990.
    const float syy = f[0] * y * y - 2.0f * (y * f[2]) + f[4] + kRidge * kRidge;
    const float sxx = f[0] * x * x - 2.0f * (x * f[1]) + f[3] + kRidge * kRidge;
    const float s11 = f[0] + kRidge * kRidge;
    const float sxy = f[0] * (y * x) - x * f[2] - y * f[1] + f[5];
    const float sy = f[0] * y - f[2];
    const float sx = f[0] * x - f[1];
    // Symmetric elimination in the order y, x, constant, with pivots syy, dx and dc; having the
    // constant last spares the back substitution.
    const float ly = sxy / syy;
    const float dx = sxx - ly * sxy;
    const float lc = sy / syy;
    const float lxc = (sx - lc * sxy) / dx;
    const float dc = s11 - lc * sy - lxc * lxc * dx;
    const float ry = y * f[6] - f[8];
    const float rx = x * f[6] - f[7];
    const float zx = rx - ly * ry;
    const float zc = f[6] - lc * ry - lxc * zx;
    return zc / dc;
}

void PlanarBilateralSolver::solve(const FloatImage& sparseDepth, const FloatImage& confidence,
                                  const GuideImage& guide, FloatImage& output) {
    // The guide alone sets the size; sparseDepth and confidence must match it.
    if (!initialised || guide.width != width || guide.height != height) initialise(guide.width, guide.height);
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    columnCoordinates.resize(pixels);
    rowCoordinates.resize(pixels);
    for (auto& m : momentInputs) m.resize(pixels);
    for (auto& m : smoothedMoments) m.resize(pixels);
    for (int32_t y = 0; y < height; ++y) {
        const float* d = sparseDepth.row(y);
        for (int32_t x = 0; x < width; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * width + x;
            const float fx = static_cast<float>(x), fy = static_cast<float>(y);
            columnCoordinates[i] = fx;
            rowCoordinates[i] = fy;
            // planeDepth relies on this order: x = 3, y = 2, depth 1000 gives 1, 3, 2, 9, 4, 6,
            // 1000, 3000, 2000.
            const float moments[kMoments] = {1.0f,    fx,   fy,        fx * fx,  fy * fy,
                                             fy * fx, d[x], fx * d[x], fy * d[x]};
            for (int k = 0; k < kMoments; ++k) momentInputs[k][i] = moments[k];
        }
    }
    auto smooth = [&](int64_t k) {
        smoothers[k].filter(momentInputs[k].data(), confidence, guide, smoothedMoments[k].data());
    };
    pool->parallelForChunks(0, kMoments, [&](int64_t, int64_t first, int64_t last) {
        for (int64_t k = first; k < last; ++k) smooth(k);
    });
    if (output.width != width || output.height != height) output.allocate(width, height);
    for (int32_t y = 0; y < height; ++y) {
        float* out = output.row(y);
        for (int32_t x = 0; x < width; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * width + x;
            float f[kMoments];
            for (int k = 0; k < kMoments; ++k) f[k] = smoothedMoments[k][i];
            const float value = planeDepth(columnCoordinates[i], rowCoordinates[i], f);
            // NaN fails the comparison too and becomes 0.
            out[x] = value > 0.0f ? value : 0.0f;
        }
    }
}

}  // namespace norvik
