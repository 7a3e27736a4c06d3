/*
 * Fits planes to points by plain, weighted, iteratively reweighted and random-sampling least
 * squares. The two basic fits build a scatter matrix about the centre and take its direction of
 * least spread as the normal. The robust fits call them repeatedly: one lowers the weight of
 * distant points, the other tries small samples and keeps the refit with the lowest error. A
 * least-squares normal has an arbitrary sign, so the robust fits finish by orienting the plane
 * with the supplied normals, while the basic fits leave the sign open.
 */
#include "roomlayout/plane_fitting.h"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>

#include "core/math/random_indices.h"
#include "core/math/small_matrix.h"

namespace kv {
namespace {

constexpr double kBiweightTuning = 4.685;
constexpr int kReweightingIterations = 10;
constexpr std::size_t kSamplingThreshold = 9;
constexpr int kSampleSize = 5;
constexpr int kSamplingIterations = 20;
constexpr std::uint32_t kSamplingSeed = 1664;
constexpr float kInlierBand = 0.05f;

// Shared tail of both least-squares fits: the smallest eigenvector of the scatter matrix
// through the (float) centre.
PlaneEquation planeFromScatter(const Eigen::Matrix3f& scatter, float mx, float my, float mz) {
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver(scatter);
    // Eigen sorts the eigenvalues in increasing order, so column 0 is the unit direction in which
    // the points spread least.
    const Eigen::Vector3f normal = solver.eigenvectors().col(0);
    const float d = -(normal.x() * mx + normal.y() * my + normal.z() * mz);
    return {normal.x(), normal.y(), normal.z(), d};
}

// The distance is signed, positive on the side the normal points to. Dividing by the normal's
// length lets planes with unnormalised coefficients be used.
float pointDistance(const PlaneEquation& plane, const Point3f& p) {
    const float raw = static_cast<float>(plane.a * p[0] + plane.b * p[1] + plane.c * p[2] + plane.d);
    const double length = std::sqrt(plane.a * plane.a + plane.b * plane.b + plane.c * plane.c);
    return static_cast<float>(raw / length);
}

}  // namespace

PlaneEquation fitPlaneLeastSquares(const std::vector<Point3f>& points) {
    double sx = 0.0, sy = 0.0, sz = 0.0;
    for (const Point3f& p : points) {
        sx += p[0];
        sy += p[1];
        sz += p[2];
    }
    const double n = static_cast<double>(points.size());
    const float mx = static_cast<float>(sx / n), my = static_cast<float>(sy / n),
                mz = static_cast<float>(sz / n);
    Eigen::Matrix3f scatter = Eigen::Matrix3f::Zero();
    for (const Point3f& p : points) {
        // Subtracting the centre before multiplying keeps the float products small, so points far
        // from the origin do not lose the small offsets that define the plane.
        const float c[3] = {p[0] - mx, p[1] - my, p[2] - mz};
        const std::array<float, 9> outer = outerProduct3f(c, c);
        // The product of c with itself is symmetric, so it makes no difference whether the nine
        // values are read by row or by column.
        scatter += Eigen::Map<const Eigen::Matrix3f>(outer.data());
    }
    // With no points the centre is 0 / 0, so unknown values are returned before the solver runs.
    if (points.empty()) return {unknownDouble(), unknownDouble(), unknownDouble(), unknownDouble()};
    return planeFromScatter(scatter, mx, my, mz);
}

PlaneEquation fitPlaneWeightedLeastSquares(const std::vector<Point3f>& points,
                                           const std::vector<float>& weights) {
    // Surplus points or weights in the longer list are ignored.
    const std::size_t n = std::min(points.size(), weights.size());
    double sx = 0.0, sy = 0.0, sz = 0.0, sw = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const double w = weights[k];
        sx += w * points[k][0];
        sy += w * points[k][1];
        sz += w * points[k][2];
        sw += w;
    }
    // All-zero weights make the centre NaN; the solver is not asked about a NaN matrix.
    if (!(sw != 0.0)) return {unknownDouble(), unknownDouble(), unknownDouble(), unknownDouble()};
    const float mx = static_cast<float>(sx / sw), my = static_cast<float>(sy / sw),
                mz = static_cast<float>(sz / sw);
    Eigen::Matrix3f scatter = Eigen::Matrix3f::Zero();
    for (std::size_t k = 0; k < n; ++k) {
        const float c[3] = {points[k][0] - mx, points[k][1] - my, points[k][2] - mz};
        const std::array<float, 9> outer = outerProduct3f(c, c);
        scatter += weights[k] * Eigen::Map<const Eigen::Matrix3f>(outer.data());
    }
    return planeFromScatter(scatter, mx, my, mz);
}

// Turns the plane to the side that most normals favour. Negating all four coefficients describes
// the same points with the opposite normal.
PlaneEquation orientPlaneToNormals(const PlaneEquation& plane, const std::vector<Point3f>& normals) {
    const float a = static_cast<float>(plane.a), b = static_cast<float>(plane.b),
                c = static_cast<float>(plane.c);
    const float length = std::sqrt(a * a + b * b + c * c);
    std::size_t agree = 0;
    for (const Point3f& m : normals) {
        if ((a / length) * m[0] + (b / length) * m[1] + (c / length) * m[2] > 0.0f) ++agree;
    }
    // Perpendicular normals count as disagreeing. With 10 normals, 4 in agreement flip the plane,
    // while 5 keep it; an empty list keeps it too.
    if (agree < normals.size() - agree) return {-plane.a, -plane.b, -plane.c, -plane.d};
    return plane;
}

PlaneEquation fitPlaneIterativelyReweighted(const std::vector<Point3f>& points,
                                            const std::vector<Point3f>& normals) {
    // Equal weights make the first round an ordinary least-squares fit, from which the first
    // residuals come.
    std::vector<float> weights(points.size(), 1.0f);
    PlaneEquation plane{0.0, 0.0, 0.0, 0.0};
    std::vector<float> residuals(points.size());
    // Fewer than three points do not define a plane, so the loop is skipped and the coefficients
    // stay zero.
    for (int iteration = 0; iteration < kReweightingIterations && points.size() > 2; ++iteration) {
        plane = fitPlaneWeightedLeastSquares(points, weights);
        double mean = 0.0, squaredDeviations = 0.0;
        for (std::size_t k = 0; k < points.size(); ++k) {
            residuals[k] = pointDistance(plane, points[k]);
            // The mean and the sum of squared deviations are updated in one pass; the second
            // factor must use the mean after its update.
            const double delta = residuals[k] - mean;
            mean += delta / static_cast<double>(k + 1);
            squaredDeviations += delta * (residuals[k] - mean);
        }
        const double sigma = std::sqrt(squaredDeviations / static_cast<double>(points.size() - 1));
        // Every point lies on the plane: it is exact, and the weights would be 0 / 0.
        if (sigma == 0.0) break;
        // Residuals beyond t get weight 0 and nearer ones fall off smoothly. With sigma 0.01, t is
        // 0.04685; a residual of half of t has ratio 0.5 and weight (1 - 0.25) squared, 0.5625.
        const double t = kBiweightTuning * sigma;
        for (std::size_t k = 0; k < points.size(); ++k) {
            const double g = std::fabs(residuals[k]);
            if (g <= t) {
                const float ratio = static_cast<float>(g / t);
                const float square = ratio * ratio;
                weights[k] = (1.0f - square) * (1.0f - square);
            } else {
                weights[k] = 0.0f;
            }
        }
    }
    return orientPlaneToNormals(plane, normals);
}

PlaneEquation fitPlaneRandomSampling(const std::vector<Point3f>& points,
                                     const std::vector<Point3f>& normals) {
    const std::size_t n = points.size();
    // Up to nine points are fitted directly, without sampling.
    if (n <= kSamplingThreshold) return orientPlaneToNormals(fitPlaneLeastSquares(points), normals);
    PlaneEquation best{0.0, 0.0, 0.0, 0.0};
    double bestError = std::numeric_limits<double>::max();
    // The state starts from the same seed on each call, so equal input begins with the same random
    // state.
    std::uint32_t state = kSamplingSeed;
    const std::size_t minInliers = static_cast<std::size_t>(0.1 * static_cast<double>(n));
    // The sampler takes its population as an int, so a larger count is capped, not wrapped.
    const int population = n > static_cast<std::size_t>(std::numeric_limits<int>::max())
                               ? std::numeric_limits<int>::max()
                               : static_cast<int>(n);
    std::set<std::int32_t> sample;
    std::vector<Point3f> trialPoints, inliers;
    std::vector<char> inSample(n, 0);
    for (int iteration = 0; iteration < kSamplingIterations; ++iteration) {
        sampleDistinctRandomIndices(state, sample, kSampleSize, population);
        trialPoints.clear();
        for (std::int32_t index : sample) trialPoints.push_back(points[index]);
        const PlaneEquation trial = fitPlaneLeastSquares(trialPoints);
        // The sample's own points count as inliers whatever their distance, and the flags stop
        // them from being added twice. Only the flags that were set are cleared afterwards, which
        // is cheaper than wiping all n.
        inliers = trialPoints;
        for (std::int32_t index : sample) inSample[index] = 1;
        for (std::size_t k = 0; k < n; ++k) {
            if (!inSample[k] && std::fabs(pointDistance(trial, points[k])) < kInlierBand)
                inliers.push_back(points[k]);
        }
        for (std::int32_t index : sample) inSample[index] = 0;
        // More than a tenth of the points must support a trial: with 1000 points, 100 inliers are
        // too few and 101 are enough.
        if (inliers.size() <= minInliers) continue;
        const PlaneEquation refit = fitPlaneLeastSquares(inliers);
        double error = 0.0;
        for (const Point3f& p : inliers) {
            const float distance = std::fabs(pointDistance(refit, p));
            error += distance * distance;
        }
        error /= static_cast<double>(inliers.size());
        // The mean squared distance decides, not the number of inliers, so a smaller but tighter
        // set can win.
        if (error < bestError) {
            best = refit;
            bestError = error;
        }
    }
    // If no trial had enough support, best still holds its zeros and the all-zero plane is
    // returned.
    if (!best.isValid()) return {0.0, 0.0, 0.0, 0.0};
    return orientPlaneToNormals(best, normals);
}

}  // namespace kv
