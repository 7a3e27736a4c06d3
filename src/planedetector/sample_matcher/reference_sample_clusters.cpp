/*
 * Turns matched samples of reference keyframes into horizontal planes, one camera frame at a time.
 * Height peaks picked across all references select the samples whose candidates agree with them,
 * and each selected sample is triangulated against the current frame and fused into its running
 * height. Once the variance is small enough the sample becomes a converged point and is no longer
 * measured. Mean shift over the heights of all converged points then yields clusters, and the
 * large ones replace the list of planes.
 */
#include <cmath>
#include <limits>
#include <string>

#include "core/math/lens_distortion.h"
#include "core/math/small_matrix.h"
#include "core/math/small_svd.h"
#include "sensor/visual/visual_logger.h"
#include "planedetector/primitives/debug_colours.h"
#include "planedetector/primitives/frame_time.h"
#include "planedetector/primitives/height_sweep.h"
#include "planedetector/primitives/inverse_variance_fusion.h"
#include "planedetector/primitives/overlay_drawing.h"
#include "planedetector/point_triangulator/reference_point_triangulator.h"
#include "planedetector/sample_matcher/reference_sample_matcher.h"
#include "planedetector/primitives/two_view_geometry.h"
#include "sensor/camera/intrinsics_matrices.h"
#include "sensor/image/image_files.h"

namespace kv {

namespace {

constexpr int kPerturbedTriangulations = 20;
// A variance, so it corresponds to a standard deviation of 0.01 in height.
constexpr float kConvergedVariance = 1e-4f;
constexpr std::size_t kMinimumClusterSize = 10;
// Ten times the single-precision epsilon.
constexpr float kSameModeSquared = 1.1920928955078125e-06f;

// K W with W = [R^T | -R^T c] in single precision (rotation as stored), both widened to double.
Matrix4x4d projectionMatrix(const GrayCameraImage& image, const Affine3x4& pose, const float* c) {
    // The stored rotation is camera to world and column-major, so reading it with row and column
    // swapped gives R^T.
    const float* r = pose.rotation();
    double w[16] = {};
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) w[row + 4 * col] = static_cast<double>(r[col + 3 * row]);
        // Uses the centre passed in, not the pose's own translation, so that callers can shift the
        // camera.
        const float t = -(r[3 * row] * c[0] + r[3 * row + 1] * c[1] + r[3 * row + 2] * c[2]);
        w[row + 12] = static_cast<double>(t);
    }
    w[15] = 1.0;
    const VL::Matrix4 k = cameraMatrix4FromIntrinsics(image.info.intrinsics);
    double kd[16];
    for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 4; ++col) kd[row + 4 * col] = static_cast<double>(k.atRowCol(row, col));
    return multiplyMatrix4x4d(kd, w);
}

// A uniform whole number in 0 .. n - 1 from one 32-bit draw, the same on every platform.
std::size_t uniformIndex(std::mt19937& engine, std::size_t n) {
    // The product's upper half scales the draw to the range: with n = 10 a draw of 2^31 gives 5.
    return static_cast<std::size_t>((static_cast<std::uint64_t>(engine()) * n) >> 32);
}

}  // namespace

// Keeps the modes sorted by rising support, then rising height. A mode is dropped only when one
// with the same support lies within about 0.0011 of it; close modes with different support both
// stay.
void ReferenceSampleMatcher::HeightModeSet::insert(const HeightMode& mode) {
    std::size_t position = modes_.size();
    for (std::size_t i = 0; i < modes_.size(); ++i) {
        const HeightMode& held = modes_[i];
        if (held.support == mode.support) {
            const float d = held.height - mode.height;
            if (d * d < kSameModeSquared) return;
        }
        const bool after =
            held.support > mode.support || (held.support == mode.support && held.height > mode.height);
        // Remembers the first later mode but goes on looping, because a duplicate may still
        // follow.
        if (after && position == modes_.size()) position = i;
    }
    modes_.insert(modes_.begin() + static_cast<std::ptrdiff_t>(position), mode);
}

void ReferenceSampleMatcher::process(const GrayCameraImage& image, const Affine3x4& pose,
                                     const GrayCameraImage*) {
    // Frames without a time have no key; frames too small would have patches read outside them.
    if (!frameTimeMs(image).has_value() || !fitsSampleGrid(image)) return;
    // The grid is laid around the camera height of the frame that creates it and is kept while
    // set, so bin numbers mean the same heights from frame to frame.
    if (heightGrid == nullptr) {
        const float c = pose.translation()[1];
        heightGrid = std::make_unique<HeightGrid>(c + settings.heightRangeMin, c + settings.heightRangeMax,
                                                  settings.heightBinSize);
    }
    currentFrame = std::make_shared<FrameData>(image, pose);
    maintainReferences();
    // Shared pointers keep these keyframes alive, and the list fixed, through both passes.
    std::vector<std::shared_ptr<ReferenceKeyframe>> listed;
    for (const auto& entry : references) listed.push_back(entry.second);
    // Without a distance no cost is known: the mode finds nothing.
    if (patchDistance == nullptr) return;
    // A reference taken from this very frame is left out, as it has no baseline to the current
    // view. Peaks are picked only after this loop, once for all references.
    for (const auto& reference : listed)
        if (reference->timeMs != currentFrame->timeMs) histogramPass(*reference);
    const PeakMap peaks = pickGlobalPeaks();
    // Gathers the points converged in this frame over all references; extractPlanes decides by
    // their number whether to run.
    std::vector<ConvergedPointKey> newKeys;
    for (const auto& reference : listed)
        if (reference->timeMs != currentFrame->timeMs)
            triangulateInlierSamples(*reference, *currentFrame, selectInlierSamples(*reference, peaks),
                                     newKeys);
    extractPlanes(newKeys);
}

ReferenceSampleMatcher::Inliers ReferenceSampleMatcher::selectInlierSamples(
    const ReferenceKeyframe& reference, const PeakMap& peaks) const {
    Inliers inliers;
    // Runs parallel to inliers, and only the debug image reads it.
    std::vector<int> peakBins;
    for (std::size_t i = 0; i < reference.candidates.size() && i < reference.samples.size(); ++i) {
        float d = std::numeric_limits<float>::max();
        int b = -1;
        for (const auto& candidate : reference.candidates[i]) {
            for (const auto& peak : peaks) {
                const float e = std::fabs(peak.second - candidate.second.height);
                if (d > e) {
                    d = e;
                    b = peak.first;
                }
            }
            if (settings.inlierTolerance >= d) {
                inliers.emplace_back(static_cast<std::int32_t>(i), candidate.second.height);
                peakBins.push_back(b);
                break;
            }
        }
    }
    if (settings.showDebugImages) {
        VisualLogger& logger = VisualLogger::instance();
        if (logger.verbosity >= 2) {
            auto image = std::make_shared<RgbaCameraImage>();
            grayToRgbaImage(reference.image, *image);
            const float n = static_cast<float>(heightGrid->count());
            for (std::size_t k = 0; k < inliers.size(); ++k) {
                const ReferenceSample& sample = reference.samples[static_cast<std::size_t>(inliers[k].first)];
                drawCircle(*image, {sample.x, sample.y}, 20,
                           colourRamp(static_cast<float>(peakBins[k]), 0.0f, n), 1);
            }
            logger.showRgbaImage(image, "Inlier Samples [" + std::to_string(reference.timeMs) + "]");
        }
    }
    return inliers;
}

// Measures each inlier by triangulating it repeatedly with slightly shifted camera centres: the
// mean height is the measurement, the spread its variance. Measurements from successive frames are
// fused in the sample itself, so reference is changed here.
void ReferenceSampleMatcher::triangulateInlierSamples(ReferenceKeyframe& reference, const FrameData& current,
                                                      const Inliers& inliers,
                                                      std::vector<ConvergedPointKey>& newKeys) {
    for (const auto& inlier : inliers) {
        const ConvergedPointKey key{reference.timeMs, inlier.first};
        // A converged sample keeps its estimate; measuring it again would also break the one point
        // per key.
        if (convergedPoints.count(key) != 0) continue;
        ReferenceSample& sample = reference.samples[static_cast<std::size_t>(inlier.first)];
        // The matching pixel in the current image is not searched for but follows from the
        // candidate height through the homography.
        const Pixel2f q =
            mapThroughHomography(homographyAtHeight(current, reference, inlier.second), sample.x, sample.y);
        PolarNormalDeviates noise(rng, static_cast<double>(0.005f));
        std::vector<float> heights;
        heights.reserve(kPerturbedTriangulations);
        for (int n = 0; n < kPerturbedTriangulations; ++n) {
            const float* tr = reference.pose.translation();
            const float* tc = current.pose.translation();
            float cr[3] = {tr[0], tr[1], tr[2]};
            float cc[3] = {tc[0], tc[1], tc[2]};
            // z first, then y, then x.
            for (int i = 2; i >= 0; --i) cr[i] += static_cast<float>(noise.next());
            for (int i = 2; i >= 0; --i) cc[i] += static_cast<float>(noise.next());
            // Starts as NaN because triangulateLinear leaves x untouched on failure; the test
            // below then drops the attempt, so its return value is not needed.
            Vector3d x = {unknownDouble(), unknownDouble(), unknownDouble()};
            triangulateLinear(projectionMatrix(reference.image, reference.pose, cr),
                              projectionMatrix(current.image, current.pose, cc), {sample.x, sample.y},
                              {q[0], q[1]}, x);
            if (!std::isnan(x[0]) && !std::isnan(x[1]) && !std::isnan(x[2]))
                heights.push_back(static_cast<float>(x[1]));
        }
        // The variance divides by the count less one, so a single height cannot give one.
        if (heights.size() < 2) continue;
        float sum = 0.0f;
        for (float h : heights) sum += h;
        const float mean = sum / static_cast<float>(heights.size());
        float squares = 0.0f;
        for (float h : heights) squares += (h - mean) * (h - mean);
        const float variance = squares / static_cast<float>(heights.size() - 1);
        if (std::isnan(mean) || std::isnan(variance)) continue;
        // A NaN height marks a sample without a measurement. The first one is stored as it is,
        // since fusing with NaN would stay NaN. With 2.5e-4 each time, the variance goes to
        // 1.25e-4 and then to about 8.3e-5, which converges on the third.
        if (std::isnan(sample.height)) {
            sample.height = mean;
            sample.variance = variance;
        } else {
            fuseInverseVariance(sample.height, sample.variance, mean, variance);
        }
        // The negated test also holds back a NaN variance.
        if (!(sample.variance < kConvergedVariance)) continue;
        // x and z are taken where the sample's ray meets the fused height, not from the single
        // triangulations.
        const Point3f world =
            intersectPixelRayWithHeight(reference.image, reference.pose, sample.x, sample.y, sample.height);
        convergedPoints.emplace(key, ConvergedPoint{key, world[0], world[2], sample.height, sample.variance});
        newKeys.push_back(key);
    }
    if (!settings.showDebugImages) return;
    VisualLogger& logger = VisualLogger::instance();
    if (logger.verbosity < 2) return;
    auto image = std::make_shared<RgbaCameraImage>();
    grayToRgbaImage(current.image, *image);
    const float half = static_cast<float>(static_cast<int>(settings.patchSize * 0.5));
    for (std::size_t j = 0; j < reference.samples.size(); ++j) {
        const ReferenceSample& s = reference.samples[j];
        // Shows all converged samples of this reference, those from earlier frames included.
        if (!(s.variance < kConvergedVariance)) continue;
        const Pixel2f a = transferPixelAtHeight(reference, current, s.x - half, s.y - half, s.height);
        const Pixel2f b = transferPixelAtHeight(reference, current, s.x + half, s.y - half, s.height);
        const Pixel2f d = transferPixelAtHeight(reference, current, s.x - half, s.y + half, s.height);
        const Pixel2f e = transferPixelAtHeight(reference, current, s.x + half, s.y + half, s.height);
        const Colour3 colour = numberColour(static_cast<std::int64_t>(j) + 2);
        // The corners run a, d, e, b, around the patch; pairing them in another order would draw
        // its diagonals.
        drawLine(*image, a, d, colour, 1, false);
        drawLine(*image, d, e, colour, 1, false);
        drawLine(*image, e, b, colour, 1, false);
        drawLine(*image, b, a, colour, 1, false);
    }
    logger.showRgbaImage(image,
                         "Converged Ref[" + std::to_string(reference.timeMs) + "] Samples in Current ");
}

// Carries a reference pixel into the current image: its ray is cut at the given height, the world
// point is moved into the current camera by the inverse pose, and the result is projected with
// lens distortion.
Pixel2f ReferenceSampleMatcher::transferPixelAtHeight(const ReferenceKeyframe& reference,
                                                      const FrameData& current, float x, float y,
                                                      float height) const {
    const Point3f world = intersectPixelRayWithHeight(reference.image, reference.pose, x, y, height);
    const float* r = current.inversePose.rotation();
    const float* t = current.inversePose.translation();
    Point3f camera;
    for (int i = 0; i < 3; ++i)
        camera[i] = r[i] * world[0] + r[i + 3] * world[1] + r[i + 6] * world[2] + t[i];
    return projectWithDistortion(camera, current.image, true);
}

// A Gaussian with standard deviation 0.01, since 1 / (2 * 0.01^2) = 5000, cut off at three
// deviations. The weight there is still about 0.011, so a weight above 0 doubles as the test for
// lying within 0.03.
float ReferenceSampleMatcher::heightKernel(float value, float centre) {
    const float e = std::fabs(value - centre);
    if (e > 0.03f) return 0.0f;
    return std::exp(-5000.0f * e * e);
}

ReferenceSampleMatcher::HeightModeSet ReferenceSampleMatcher::meanShiftHeights(
    const std::vector<float>& values, int seeds, int iterations, float tolerance) {
    HeightModeSet modes;
    if (values.empty()) return modes;
    // The fixed seed makes equal input give equal modes. Seeds may repeat, and the set drops the
    // duplicates they lead to.
    std::mt19937 engine(0u);
    for (int s = 0; s < seeds; ++s) {
        float c = values[uniformIndex(engine, values.size())];
        std::uint32_t support = 0;
        float shift = std::numeric_limits<float>::infinity();
        for (int it = 0; it < iterations && (it == 0 || shift > tolerance); ++it) {
            float weights = 0.0f, sum = 0.0f;
            // Counted afresh in each round, so the stored support belongs to the centre before its
            // last shift.
            support = 0;
            for (float v : values) {
                const float w = heightKernel(v, c);
                if (w > 0.0f) ++support;
                weights += w;
                sum += w * v;
            }
            // The first centre is itself one of the values and has weight 1, so this division
            // starts out with a nonzero sum.
            const float next = sum / weights;
            shift = std::fabs(next - c);
            c = next;
        }
        modes.insert({support, c});
    }
    return modes;
}

// Membership is tested for each mode separately, so clusters may overlap: with modes at 1.00 and
// 1.04, a height of 1.02 belongs to both.
std::vector<ReferenceSampleMatcher::Cluster> ReferenceSampleMatcher::assignClusterMembers(
    const HeightModeSet& modes, const std::vector<float>& values) {
    std::vector<Cluster> clusters;
    for (const HeightMode& mode : modes.modes()) {
        Cluster cluster{mode, {}};
        for (std::size_t j = 0; j < values.size(); ++j)
            if (heightKernel(values[j], mode.height) > 0.0f) cluster.members.push_back(j);
        clusters.push_back(std::move(cluster));
    }
    return clusters;
}

void ReferenceSampleMatcher::extractPlanes(const std::vector<ConvergedPointKey>& newKeys) {
    // With fewer than two new points the planes found earlier stay in place.
    if (newKeys.size() < 2) return;
    std::vector<float> heights;
    // Filled in step with heights, so a member index from the clustering finds its point here. The
    // pointers lead into convergedPoints, which must not change while they are used.
    std::vector<const ConvergedPoint*> points;
    for (const auto& entry : convergedPoints) {
        heights.push_back(entry.second.height);
        points.push_back(&entry.second);
    }
    const std::vector<Cluster> clusters =
        assignClusterMembers(meanShiftHeights(heights, 10, 100, 0.001f), heights);
    // The planes are rebuilt from all converged points, not only the new ones, so nothing carries
    // over from the old list.
    planes.clear();
    for (const Cluster& cluster : clusters) {
        if (cluster.members.size() < kMinimumClusterSize) continue;
        ClusterPlane plane;
        float weights = 0.0f, sh = 0.0f, sx = 0.0f, sz = 0.0f;
        for (std::size_t j : cluster.members) {
            const ConvergedPoint& p = *points[j];
            // Inverse-variance weights let the surer points count more. Heights 1.00 and 1.03 with
            // variances 5e-5 and 2.5e-5 weigh 20000 and 40000, which gives height 1.02 and
            // variance 1 / 60000.
            const float w = static_cast<float>(1.0 / static_cast<double>(p.variance));
            weights += w;
            sh += w * p.height;
            sx += w * p.x;
            sz += w * p.z;
            plane.members.push_back(p.key);
        }
        plane.height = sh / weights;
        plane.variance = 1.0f / weights;
        plane.x = sx / weights;
        plane.z = sz / weights;
        planes.push_back(std::move(plane));
    }
}

}  // namespace kv
