/*
 * Turns candidate heights for a reference point into evidence in two histograms. For frames taken
 * at different times, a candidate's mean and variance come from repeating its triangulation with
 * noise on both camera centres; equal times use a fixed variance instead. The estimate is fused
 * into the point's own bins across the candidate's height interval, and bins that qualify are
 * offered to the global histogram shared by the points. A separate test screens a point's viewing
 * ray by its angle to the horizon.
 */
#include <cmath>

#include "core/math/lens_distortion.h"
#include "core/math/small_svd.h"
#include "planedetector/primitives/inverse_variance_fusion.h"
#include "planedetector/point_triangulator/reference_point_triangulator.h"
#include "planedetector/primitives/two_view_geometry.h"

namespace kv {

namespace {

// The spread of the results becomes the variance of the height, so a lower count makes that
// variance noisier and a higher one costs more triangulations per candidate.
constexpr int kPerturbedTriangulations = 20;

Matrix3x3d widenedRotation(const Affine3x4& pose) {
    Matrix3x3d r;
    for (int i = 0; i < 9; ++i) r[i] = static_cast<double>(pose.m[i]);
    return r;
}

// Pose rotations are stored as floats and may drift slightly from orthonormal; the ray-based
// methods work on this corrected copy, while the projection matrices take the rotation as stored.
Matrix3x3d orthonormalised(const Affine3x4& pose) {
    Matrix3x3d r = widenedRotation(pose);
    orthonormalizeRotation3x3d(r.data());
    return r;
}

// The normalised point of a pixel, undistorted first for a camera with distortion.
Vector2d normalisedPoint(const GrayCameraImage& image, float u, float v) {
    // The undistortion writes back into u and v, which are by-value copies, so the division below
    // serves both kinds of camera and the caller's pixel is unchanged.
    const VL::Intrinsics& k = image.info.intrinsics;
    if (hasDistortion(k)) unprojectPixelWithUndistortion(u, v, k, u, v);
    return {static_cast<double>((u - k.cx) / k.fx), static_cast<double>((v - k.cy) / k.fy)};
}

// Rotates the point (x, y, 1) into world axes. Without the unit flag the ray keeps a camera depth
// of 1, so its length grows towards the image edge.
Vector3d unitRay(const Matrix3x3d& r, const Vector2d& x, bool unit) {
    Vector3d d;
    for (int i = 0; i < 3; ++i) d[i] = r[i] * x[0] + r[i + 3] * x[1] + r[i + 6];
    if (unit) {
        const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        for (double& value : d) value /= length;
    }
    return d;
}

// K [R^T | -R^T c] as a 4x4 column-major matrix.
Matrix4x4d projectionMatrix(const GrayCameraImage& image, const Matrix3x3d& r, const Vector3d& c) {
    const VL::Intrinsics& in = image.info.intrinsics;
    double rt[12];
    for (int row = 0; row < 3; ++row) {
        // Reading r[col + 3 * row] from column-major storage yields the transpose, which takes
        // world axes to camera axes. The fourth column then moves the camera centre to the origin.
        for (int col = 0; col < 3; ++col) rt[row + 3 * col] = r[col + 3 * row];
        rt[9 + row] = -(r[3 * row] * c[0] + r[3 * row + 1] * c[1] + r[3 * row + 2] * c[2]);
    }
    const double k[3][3] = {{in.fx, 0.0, in.cx}, {0.0, in.fy, in.cy}, {0.0, 0.0, 1.0}};
    Matrix4x4d p{};
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 4; ++col) {
            double sum = 0.0;
            for (int i = 0; i < 3; ++i) sum += k[row][i] * rt[i + 3 * col];
            p[row + 4 * col] = sum;
        }
    // The last row becomes 0 0 0 1, which completes the 3x4 projection to a square matrix.
    p[15] = 1.0;
    return p;
}

}  // namespace

// Projects the point through the homography for the candidate height to get its matching target
// pixel, so without noise the two rays would meet at that height. It then measures how far the
// triangulated height moves when the camera centres are disturbed. Returns the mean and the sample
// variance, or two unknown values when fewer than two triangulations succeed.
std::pair<float, float> ReferencePointTriangulator::estimateHeightByPerturbedTriangulation(
    int method, int pointNumber, float height, const ReferenceKeyframe& reference, const FrameData& target) {
    const ReferencePoint& point = reference.points[static_cast<std::size_t>(pointNumber)];
    const Matrix3f h = homographyAtHeight(reference, target, height);
    const float px = point.pixel[0], py = point.pixel[1];
    const float qx = h[0] * px + h[3] * py + h[6];
    const float qy = h[1] * px + h[4] * py + h[7];
    const float qz = h[2] * px + h[5] * py + h[8];
    const float predicted[2] = {qx / qz, qy / qz};

    PolarNormalDeviates noise(rng, static_cast<double>(0.005f));
    std::vector<float> heights;
    heights.reserve(kPerturbedTriangulations);
    const float* tr = reference.pose.translation();
    const float* tt = target.pose.translation();
    for (int n = 0; n < kPerturbedTriangulations; ++n) {
        float cr[3] = {tr[0], tr[1], tr[2]};
        float ct[3] = {tt[0], tt[1], tt[2]};
        // Deviates are drawn for z, y, x of the reference and then of the target. Another order
        // would hand the same random sequence to other axes and change the results for a given
        // seed.
        for (int i = 2; i >= 0; --i) cr[i] = cr[i] + static_cast<float>(noise.next());
        for (int i = 2; i >= 0; --i) ct[i] = ct[i] + static_cast<float>(noise.next());
        const Vector3d c1 = {cr[0], cr[1], cr[2]};
        const Vector3d c2 = {ct[0], ct[1], ct[2]};
        // Starting from unknown values means that a method number outside 0 to 3 adds no height,
        // since NaN results are dropped after the switch.
        Vector3d x = {unknownDouble(), unknownDouble(), unknownDouble()};
        switch (method) {
            case 0:
                triangulateLinear(projectionMatrix(reference.image, widenedRotation(reference.pose), c1),
                                  projectionMatrix(target.image, widenedRotation(target.pose), c2), {px, py},
                                  {predicted[0], predicted[1]}, x);
                break;
            case 1:
            case 2: {
                // Method 1 uses unit rays for the least-squares solution; method 2 passes the
                // unnormalised rays to the midpoint solution.
                const bool unit = method == 1;
                const Vector3d d1 =
                    unitRay(orthonormalised(reference.pose), normalisedPoint(reference.image, px, py), unit);
                const Vector3d d2 = unitRay(orthonormalised(target.pose),
                                            normalisedPoint(target.image, predicted[0], predicted[1]), unit);
                if (unit)
                    triangulateRaysLeastSquares(c1, c2, d1, d2, x);
                else
                    triangulateMidpoint(c1, c2, d1, d2, x);
                break;
            }
            case 3: {
                // The essential matrix depends on the disturbed centres, so it has to be rebuilt
                // in each round.
                const Matrix3x3d e =
                    essentialFromPoses(widenedRotation(reference.pose), c1, widenedRotation(target.pose), c2);
                triangulateOptimalMidpoint(e, orthonormalised(reference.pose), orthonormalised(target.pose),
                                           c1, c2, normalisedPoint(reference.image, px, py),
                                           normalisedPoint(target.image, predicted[0], predicted[1]), x);
                break;
            }
            default:
                break;
        }
        if (!std::isnan(x[0]) && !std::isnan(x[1]) && !std::isnan(x[2]))
            heights.push_back(static_cast<float>(x[1]));
    }
    // The variance divides by the count minus one, so a single height cannot give one. For heights
    // 0.10, 0.12 and 0.14 the mean is 0.12 and the variance 0.0008 / 2 = 0.0004.
    if (heights.size() < 2) return {unknownFloat(), unknownFloat()};
    float sum = 0.0f;
    for (float y : heights) sum += y;
    const float mean = sum / static_cast<float>(heights.size());
    float squares = 0.0f;
    for (float y : heights) squares += (y - mean) * (y - mean);
    return {mean, squares / static_cast<float>(heights.size() - 1)};
}

void ReferencePointTriangulator::fuseCandidateHeights(ReferenceKeyframe& reference, const FrameData& target,
                                                      const std::vector<HeightCandidate>& candidates,
                                                      int pointNumber) {
    const std::int64_t referenceTime = reference.timeMs();
    const std::int64_t targetTime = target.timeMs();
    // Equal times skip the perturbation: the candidate height itself becomes the mean, and the
    // squared stereo sigma its variance.
    const bool sameTime = referenceTime == targetTime;
    const float s2 = settings.stereoHeightSigma * settings.stereoHeightSigma;
    ReferencePoint& point = reference.points[static_cast<std::size_t>(pointNumber)];
    PointHeightHistogram& histogram = *point.histogram;
    const int binCount = static_cast<int>(histogram.bins.size());
    for (const HeightCandidate& candidate : candidates) {
        const std::pair<float, float> estimate =
            sameTime ? std::make_pair(candidate.height, s2)
                     : estimateHeightByPerturbedTriangulation(settings.triangulationMethod, pointNumber,
                                                              candidate.height, reference, target);
        if (std::isnan(candidate.height) || std::isnan(estimate.second)) continue;
        if (!(histogram.min <= candidate.height && candidate.height <= histogram.max)) continue;
        // Bounds beyond the histogram clamp to it; the float-to-int conversions stay in range.
        const float lowerBin = std::fmax((candidate.lower - histogram.min) / histogram.step, 0.0f);
        // With a minimum of -1 and a step of 0.25, an interval from -0.4 to 0.3 gives 2.4 and 5.2,
        // so bins 2 to 5 are visited. The end is exclusive, hence the added one, which is capped
        // again at the bin count.
        const float upperBin = std::fmin((candidate.upper - histogram.min) / histogram.step, float(binCount));
        const int first = std::isnan(lowerBin) ? 0 : static_cast<int>(lowerBin);
        const int end = std::isnan(upperBin) ? 0 : std::min(binCount, static_cast<int>(upperBin) + 1);
        for (int b = first; b < end; ++b) {
            PointHeightBin& bin = histogram.bins[static_cast<std::size_t>(b)];
            // A bin accepts one observation per reference time, target time and point. Without
            // this, overlapping candidates or a repeated call would count the same evidence again
            // and make the variance too small.
            const ObservationKey key{referenceTime, targetTime, pointNumber};
            if (!bin.observations.emplace(key, PointObservation{key, candidate.height, estimate.second})
                     .second)
                continue;
            // A NaN variance marks a bin that holds no estimate yet; its first estimate is stored
            // as it is, because fusing with NaN would give NaN.
            if (std::isnan(bin.variance)) {
                bin.mean = estimate.first;
                bin.variance = estimate.second;
            } else {
                fuseInverseVariance(bin.mean, bin.variance, estimate.first, estimate.second);
            }
            const bool inRange = globalHistogram->min <= bin.mean && bin.mean <= globalHistogram->max;
            // Estimates across time reach the global histogram only once their variance is
            // strictly below that of a stereo height and their mean is in range. Same-time
            // estimates skip both conditions and are checked by row alone.
            if (!(sameTime || (bin.variance < s2 && inRange))) continue;
            const float row = (bin.mean - globalHistogram->min) / globalHistogram->step;
            // A mean outside the global range (same-time offers) or exactly at its end has no row.
            if (!(row >= 0.0f && row < static_cast<float>(globalHistogram->count()))) continue;
            // The position is taken where the ray reaches the fused mean, not the candidate
            // height, so x, z and height describe one point. The row also follows the mean, which
            // can lie outside the bin it was fused in.
            const Point3f position = intersectPixelRayWithHeight(reference.image, reference.pose,
                                                                 point.pixel[0], point.pixel[1], bin.mean);
            if (globalHistogram->offer(static_cast<int>(row), ReferencePointKey{referenceTime, pointNumber},
                                       position[0], position[2], bin.mean, bin.variance))
                histogramChanged = true;
        }
    }
}

bool ReferencePointTriangulator::isSampleRayAcceptable(const ReferenceKeyframe& reference,
                                                       int pointNumber) const {
    const ReferencePoint& point = reference.points[static_cast<std::size_t>(pointNumber)];
    Point3f d = pixelRayDirection(reference.image, reference.pose, point.pixel[0], point.pixel[1]);
    const float length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    for (float& value : d) value /= length;
    const float h = std::sqrt(d[0] * d[0] + d[2] * d[2]);
    // A nearly vertical ray would divide by almost zero, and at about 90 degrees it passes the
    // angle limit anyway. Otherwise the angle is in degrees: a vertical part of 0.5 and a
    // horizontal part of 0.866 give 30. The absolute value makes rays above and below the horizon
    // count alike.
    if (static_cast<double>(h) > 1e-8) {
        const double elevation = std::atan(static_cast<double>(std::fabs(d[1]) / h)) * 57.29577951308232;
        if (static_cast<double>(settings.minRayAngleBelowHorizon) > elevation) return false;
    }
    if (settings.downwardRaysOnly && -d[1] >= 0.0f) return false;
    return true;
}

}  // namespace kv
