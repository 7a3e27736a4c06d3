/*
 * Finds horizontal planes below the camera by trying heights and checking which one makes earlier
 * images agree with the current one. For each sample pixel, sweepSample compares its patch with
 * the keyframes over a range of heights, and candidatesOf turns clear minima of that curve into
 * votes. process() adds the votes to a histogram over recent frames, takes its peaks, and keeps
 * the samples that agree with a peak. Their heights are then triangulated under noise and fused
 * into one estimate per height bin. World y points down, so a larger height lies lower.
 */
#include "planedetector/brute_force/brute_force_height_search.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "core/math/nan.h"
#include "core/math/rotation.h"
#include "core/math/small_matrix.h"
#include "core/math/small_svd.h"
#include "sensor/visual/visual_logger.h"
#include "planedetector/primitives/camera_geometry.h"
#include "planedetector/primitives/debug_colours.h"
#include "planedetector/primitives/frame_time.h"
#include "planedetector/primitives/height_sweep.h"
#include "planedetector/primitives/inverse_variance_fusion.h"
#include "planedetector/primitives/mt_rand.h"
#include "planedetector/point_triangulator/reference_point_triangulator.h"
#include "planedetector/primitives/sample_grid.h"
#include "planedetector/primitives/two_view_geometry.h"
#include "sensor/camera/exposure_timing.h"
#include "sensor/camera/intrinsics_matrices.h"
#include "sensor/image/image_files.h"

namespace kv {

namespace {

// Counted per keyframe: with three keyframes an inlier gets up to 60 triangulated heights.
constexpr int kPerturbedTriangulations = 20;

// Maps current pixels to keyframe pixels as if they lay on the horizontal plane at this world
// height. The normal is the world's up direction in current camera axes, read from the second row
// of the column-major rotation. A point X on the plane satisfies normal . X = -d, where d is how
// far the plane lies below the camera: camera at y = 0.2 and height 1.6 give d = 1.4.
Matrix3f homographyFromCurrent(const BruteForceHeightSearch::FrameData& current,
                               const BruteForceHeightSearch::FrameData& keyframe, float height) {
    const float* r = current.pose.rotation();
    const Point3f normal = {-r[1], -r[4], -r[7]};
    const float d = height - current.pose.translation()[1];
    return planeInducedHomography(current.pose, keyframe.pose, current.image, keyframe.image, normal, d);
}

// K4 [R^T | -R^T t] in double, rotation as stored.
Matrix4x4d projectionMatrix(const GrayCameraImage& image, const Affine3x4& pose, const float* t) {
    // The centre comes in as t and is not taken from the pose, so that estimateInlierHeight can
    // shift it and keep the rotation.
    const float* r = pose.rotation();
    double w[16] = {};
    for (int row = 0; row < 3; ++row) {
        double sum = 0.0;
        for (int col = 0; col < 3; ++col) {
            // r is stored by columns and w too, so these swapped indices write the transpose,
            // which is the inverse of a rotation.
            w[row + 4 * col] = static_cast<double>(r[col + 3 * row]);
            sum += static_cast<double>(r[col + 3 * row]) * static_cast<double>(t[col]);
        }
        w[row + 12] = -sum;
    }
    w[15] = 1.0;
    const VL::Matrix4 k = cameraMatrix4FromIntrinsics(image.info.intrinsics);
    double kd[16];
    for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 4; ++col) kd[row + 4 * col] = static_cast<double>(k.atRowCol(row, col));
    return multiplyMatrix4x4d(kd, w);
}

// The comparison is strict: a window posted with 0 needs verbosity 1, one posted with 1 needs 2.
void post(const std::shared_ptr<RgbaCameraImage>& image, const char* window, int above) {
    VisualLogger& logger = VisualLogger::instance();
    if (logger.verbosity > above) logger.showRgbaImage(image, window);
}

}  // namespace

// The inverse pose and both times are computed once here, because a keyframe is used again in many
// later frames. process() turns away images without a time, so the 0 does not become a key there.
BruteForceHeightSearch::FrameData::FrameData(const GrayCameraImage& frameImage,
                                             const Affine3x4& cameraToWorld)
    : image(frameImage),
      pose(cameraToWorld),
      inversePose(cameraToWorld.inverse()),
      time(computeColorFrameExposureTimes(frameImage.info).timestamp),
      timeMs(frameTimeMs(frameImage).value_or(0)) {}

BruteForceHeightSearch::BruteForceHeightSearch(const PatchTrackingPlaneDetectorSettings& modeSettings)
    : settings(modeSettings) {}

// Collects the grey values and pixel centres of the square around a sample. They do not depend on
// the height, so a sweep computes them once and uses them for each step.
BruteForceHeightSearch::SamplePatch BruteForceHeightSearch::samplePatch(int x, int y) const {
    SamplePatch patch;
    const GrayCameraImage& image = currentFrame->image;
    const int a = settings.patchSize;
    // A size of 15 gives o = 7 and covers x - 7 to x + 7; an even 16 gives o = 8 and covers x - 8
    // to x + 7.
    const int o = static_cast<int>(a * 0.5);
    // A patch that leaves the current image has no residual.
    if (a <= 0 || x - o < 0 || y - o < 0 || x - o + a > image.width || y - o + a > image.height) return patch;
    patch.inside = true;
    patch.values.reserve(static_cast<std::size_t>(a) * a);
    patch.positions.reserve(static_cast<std::size_t>(a) * a);
    for (int i = 0; i < a; ++i)
        for (int j = 0; j < a; ++j) {
            patch.values.push_back(static_cast<float>(image.row(y + i - o)[x + j - o]));
            // Pixel centres lie at half coordinates, as in the ray and the triangulation below;
            // without the 0.5 the warp would be off by half a pixel.
            patch.positions.push_back(
                {static_cast<float>(x + j - o) + 0.5f, static_cast<float>(y + i - o) + 0.5f});
        }
    const float cx = static_cast<float>(x) + 0.5f, cy = static_cast<float>(y) + 0.5f;
    const float fo = static_cast<float>(o);
    patch.corners = {Pixel2f{cx - fo, cy - fo}, Pixel2f{cx + fo, cy - fo}, Pixel2f{cx - fo, cy + fo},
                     Pixel2f{cx + fo, cy + fo}};
    return patch;
}

// Mean absolute grey difference per pixel, averaged over the keyframes for which the warp
// succeeded. NaN means that no keyframe could be compared, which must not be mistaken for a
// perfect match of 0.
float BruteForceHeightSearch::warpResidual(const SamplePatch& patch, float height) const {
    if (!patch.inside) return unknownFloat();
    // Kept between calls, as this runs for each sample and height and would otherwise allocate
    // each time.
    thread_local std::vector<float> warped;
    warped.resize(patch.values.size());
    float sum = 0.0f;
    int counted = 0;
    for (const auto& entry : keyframes) {
        const FrameData& keyframe = *entry.second;
        const Matrix3f h = homographyFromCurrent(*currentFrame, keyframe, height);
        if (!warpPatchValues(keyframe.image, h, patch.positions.data(), patch.positions.size(), patch.corners,
                             warped.data()))
            continue;
        ++counted;
        // Mean-removed comparison has no residual of its own here: its keyframes count, adding nothing.
        if (settings.patchComparison == 1) continue;
        for (std::size_t k = 0; k < warped.size(); ++k) sum += std::fabs(patch.values[k] - warped[k]);
    }
    if (counted == 0) return unknownFloat();
    // Dividing by the keyframe count keeps heights comparable when they are seen by different
    // numbers of keyframes. A sum of 4500 from two keyframes over a 15 x 15 patch gives 2250, then
    // 10 grey levels.
    return (sum / static_cast<float>(counted)) / static_cast<float>(patch.values.size());
}

BruteForceHeightSearch::Curve BruteForceHeightSearch::sweepSample(int s,
                                                                  RgbaCameraImage* residualImage) const {
    Curve curve;
    const int x = samples[static_cast<std::size_t>(s)][0], y = samples[static_cast<std::size_t>(s)][1];
    const Point3f d = pixelRayDirection(currentFrame->image, currentFrame->pose, static_cast<float>(x) + 0.5f,
                                        static_cast<float>(y) + 0.5f);
    // Only a ray that points downwards can meet a plane below the camera. The negation also turns
    // away NaN.
    if (!(d[1] > 0.0f)) return curve;
    // A step that does not advance would sweep forever.
    if (!(settings.heightSweepStep > 0.0f)) return curve;
    const float camY = currentFrame->pose.translation()[1];
    const float end = camY + settings.maxHeightBelowCamera;
    const SamplePatch patch = samplePatch(x, y);
    // The range moves with the camera, whereas the histogram's range does not; candidatesOf later
    // drops heights outside the latter.
    for (float h = camY + settings.minHeightBelowCamera; h < end; h += settings.heightSweepStep) {
        const float r = warpResidual(patch, h);
        // Heights without a residual leave no gap in the curve, so neighbouring entries can be
        // more than one step apart.
        if (!std::isnan(r)) curve.emplace_back(h, r);
        if (residualImage == nullptr) continue;
        // Each height bin is a row and each sample a block of ten columns, nine of them painted:
        // sample 3 fills columns 30 to 38. When several heights fall into one bin, the last one
        // shows.
        const int b = binNumber(h, heightGrid->min, heightGrid->step);
        if (b < 0 || b >= heightGrid->count() || b >= residualImage->height) continue;
        const Colour3 colour = colourRamp(r, 0.0f, 32.0f);
        KVVector4<std::uint8_t>* row = residualImage->row(b);
        for (int c = 10 * s; c <= 10 * s + 8 && c < residualImage->width; ++c)
            row[c] = {colour[0], colour[1], colour[2], 255};
    }
    return curve;
}

// Picks the clear minima of one residual curve, votes for their heights in the frame's histogram
// and returns the first few as candidates. The vote comes before the limit is applied, so a
// minimum that is not returned has still voted.
BruteForceHeightSearch::CandidateMap BruteForceHeightSearch::candidatesOf(const Curve& curve,
                                                                          FrameHistogram& histogram) const {
    // The curve's lowest residual is the yardstick for the tests and weights below. An empty curve
    // leaves it at the maximum, and the loop does not run.
    float k = std::numeric_limits<float>::max();
    for (const auto& entry : curve) k = std::min(k, entry.second);
    CandidateMap all;
    const std::size_t n = curve.size();
    // Two entries are needed on each side. Written as j + 2 < n because n - 2 would wrap round for
    // a curve shorter than two.
    for (std::size_t j = 2; j + 2 < n; ++j) {
        const float r = curve[j].second;
        // Both limits must hold, and the smaller one decides. With k = 20 they are 30 and 36, so
        // 30 counts; with k = 40 they are 60 and 56, so 56 counts.
        if (!(r <= 1.5f * k) || !(r <= k + 16.0f)) continue;
        // Residuals must not rise on the way to j nor fall after it. Equal neighbours pass, so the
        // depth test below has to sort out shallow dips.
        if (!(curve[j - 2].second >= curve[j - 1].second && curve[j - 1].second >= r &&
              r <= curve[j + 1].second && curve[j + 1].second <= curve[j + 2].second))
            continue;
        float largest = curve[j - 2].second;
        for (std::size_t i = j - 1; i <= j + 2; ++i) largest = std::max(largest, curve[i].second);
        // The minimum must lie at least a tenth below the highest of the five: next to a largest
        // value of 20, it may be 18 at most.
        if (!(r <= 0.9f * largest)) continue;
        const float h = curve[j].first;
        if (!(heightGrid->min <= h && h < heightGrid->max)) continue;
        // A zero residual (K is then 0 too) weighs like every curve minimum.
        const float weight = r == 0.0f ? 1.0f : k / r;
        // The curve's best minimum votes 1 and weaker ones less: with k = 10, a residual of 12
        // adds about 0.83.
        const int b = binNumber(h, histogram.min, histogram.step);
        if (b >= 0 && b < static_cast<int>(histogram.bins.size()))
            histogram.bins[static_cast<std::size_t>(b)] += weight;
        all.emplace(r, h);
    }
    // 0 keeps one candidate, a negative count every one.
    const std::int64_t limit = settings.candidatesPerSample == 0 ? 1 : settings.candidatesPerSample;
    CandidateMap kept;
    for (const auto& entry : all) {
        if (limit > 0 && static_cast<std::int64_t>(kept.size()) >= limit) break;
        kept.insert(entry);
    }
    return kept;
}

// Drops the oldest keyframe once it has outlived referenceLifetime, at most one per call, then
// stores the current frame if it is far enough from the newest keyframe in position or angle. With
// no keyframe left, the current frame is stored in any case.
void BruteForceHeightSearch::updateKeyframes() {
    if (!keyframes.empty()) {
        auto oldest = keyframes.begin();
        if (oldest->second->time < currentFrame->time - static_cast<double>(settings.referenceLifetime)) {
            // Compared before the erase, which invalidates the iterator. Otherwise newestKeyframe
            // could point at a removed entry.
            const bool wasNewest = oldest == newestKeyframe;
            keyframes.erase(oldest);
            if (wasNewest) newestKeyframe = keyframes.empty() ? keyframes.end() : std::prev(keyframes.end());
        }
    }
    if (newestKeyframe != keyframes.end()) {
        // The newest keyframe's pose seen from the current camera; the length of its translation
        // is the distance between the two camera centres.
        Affine3x4 t = composePoses3x4(currentFrame->inversePose, newestKeyframe->second->pose);
        const float* p = t.translation();
        const float length = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        if (length <= settings.newReferenceDistance) {
            // Composing in single precision leaves the rotation slightly off orthonormal, so it is
            // straightened before the quaternion is taken from it.
            orthonormalizeRotation3x3(t.rotation());
            const VL::Vector3<float> r =
                rotationVectorFromQuaternion(quaternionFromRotationMatrix(t.rotation()));
            const float angle = static_cast<float>(
                std::sqrt(double(r.x) * r.x + double(r.y) * r.y + double(r.z) * r.z) * 57.29577951308232);
            // Reached only when the distance is small. With limits of 0.1 and 10 degrees, a move
            // of 0.05 with a turn of 12 degrees still makes a keyframe, while a turn of 8 does
            // not.
            if (!(settings.newReferenceAngle < std::fabs(angle))) return;
        }
    }
    // If this time is already a key, emplace keeps the stored frame and returns its position, so
    // newestKeyframe is valid either way.
    newestKeyframe = keyframes.emplace(currentFrame->timeMs, currentFrame).first;
}

// Keeps heightGrid equal to the sum of the stored frame histograms: what is added here is also
// stored, and an expired entry is subtracted again. The bins are matched by index, so each
// histogram must have the grid's layout.
void BruteForceHeightSearch::addFrameHistogram(const FrameHistogram& histogram) {
    auto stored = frameHistograms.find(histogram.timeMs);
    if (stored == frameHistograms.end()) {
        frameHistograms.emplace(histogram.timeMs, histogram);
    } else {
        // The repeated frame's votes join the stored entry, so that they leave the sum with it.
        for (std::size_t i = 0; i < histogram.bins.size(); ++i) stored->second.bins[i] += histogram.bins[i];
    }
    for (std::size_t i = 0; i < heightGrid->bins.size(); ++i) heightGrid->bins[i] += histogram.bins[i];
    // The map is keyed by time, so the first entry is the oldest. One entry at most leaves per
    // call.
    auto oldest = frameHistograms.begin();
    if (millisecondsToSeconds(oldest->first) <
        millisecondsToSeconds(histogram.timeMs) - static_cast<double>(settings.referenceLifetime)) {
        for (std::size_t i = 0; i < heightGrid->bins.size(); ++i)
            heightGrid->bins[i] -= oldest->second.bins[i];
        frameHistograms.erase(oldest);
    }
}

BruteForceHeightSearch::PeakMap BruteForceHeightSearch::findPeaks() const {
    return pickSmoothedLocalPeaks(heightGrid->bins, settings.peaksPerUpdate, settings.minPeakWeight,
                                  heightGrid->min, heightGrid->step);
}

// Links samples to peaks. A sample yields one inlier at most, from its first candidate that lies
// close enough to a peak, so it cannot count for two planes.
std::vector<BruteForceHeightSearch::Inlier> BruteForceHeightSearch::selectInliers(
    const std::vector<CandidateMap>& candidates, const PeakMap& peaks) const {
    std::vector<Inlier> inliers;
    for (std::size_t s = 0; s < candidates.size() && s < samples.size(); ++s)
        for (const auto& candidate : candidates[s]) {
            float nearest = std::numeric_limits<float>::infinity();
            // Stays -1 when there are no peaks, and then no sample becomes an inlier.
            std::int32_t bin = -1;
            for (const auto& peak : peaks) {
                const float e = std::fabs(peak.second - candidate.second);
                if (e < nearest) {
                    nearest = e;
                    bin = peak.first;
                }
            }
            if (bin >= 0 && nearest <= settings.inlierTolerance) {
                // Keeps the candidate's own height, not the peak's: with a tolerance of 0.03, a
                // candidate at 1.42 joins the peak at 1.40 and stays at 1.42.
                inliers.push_back({samples[s][0], samples[s][1], candidate.second, bin});
                break;
            }
        }
    return inliers;
}

// Returns the mean and variance of a sample's height under small errors in the camera positions.
// The match in each keyframe follows from the height already found; both camera centres are then
// shifted at random and the point is triangulated anew, kPerturbedTriangulations times. The
// variance shows how much such errors matter: a short baseline between the views makes it large.
std::pair<float, float> BruteForceHeightSearch::estimateInlierHeight(const Inlier& inlier) {
    const float px = static_cast<float>(inlier.x) + 0.5f, py = static_cast<float>(inlier.y) + 0.5f;
    // The engine is a member and moves on with each draw, so the results depend on the order of
    // inliers, keyframes and axes. Reordering the loops changes the numbers.
    PolarNormalDeviates noise(engine, static_cast<double>(0.005f));
    std::vector<float> heights;
    for (const auto& entry : keyframes) {
        const FrameData& keyframe = *entry.second;
        const Pixel2f q =
            mapThroughHomography(homographyFromCurrent(*currentFrame, keyframe, inlier.height), px, py);
        for (int n = 0; n < kPerturbedTriangulations; ++n) {
            const float* tc = currentFrame->pose.translation();
            const float* tk = keyframe.pose.translation();
            float cc[3] = {tc[0], tc[1], tc[2]};
            float ck[3] = {tk[0], tk[1], tk[2]};
            // z first, then y, then x.
            for (int i = 2; i >= 0; --i) cc[i] += static_cast<float>(noise.next());
            for (int i = 2; i >= 0; --i) ck[i] += static_cast<float>(noise.next());
            // Starts as NaN, so that a triangulation that writes nothing is dropped by the check
            // below.
            Vector3d x = {unknownDouble(), unknownDouble(), unknownDouble()};
            triangulateLinear(projectionMatrix(currentFrame->image, currentFrame->pose, cc),
                              projectionMatrix(keyframe.image, keyframe.pose, ck), {px, py}, {q[0], q[1]}, x);
            if (!std::isnan(x[0]) && !std::isnan(x[1]) && !std::isnan(x[2]))
                heights.push_back(static_cast<float>(x[1]));
        }
    }
    // One height has no sample variance, as the division is by n - 1. NaN tells process() to pass
    // over this inlier.
    if (heights.size() < 2) return {unknownFloat(), unknownFloat()};
    float sum = 0.0f;
    for (float h : heights) sum += h;
    const float mean = sum / static_cast<float>(heights.size());
    float squares = 0.0f;
    for (float h : heights) squares += (h - mean) * (h - mean);
    // Heights 1.39, 1.40 and 1.41 give mean 1.40 and variance 0.0002 / 2 = 0.0001.
    return {mean, squares / static_cast<float>(heights.size() - 1)};
}

// Draws the outline of a level square, 0.2 wide, where the sample's ray meets the plane at this
// height. The ray must point down; process() ensures this, since sweepSample gives other samples
// no curve and so no candidates.
void BruteForceHeightSearch::drawPlaneSquare(RgbaCameraImage& image, int x, int y, float height,
                                             const Colour3& colour) const {
    const FrameData& frame = *currentFrame;
    Point3f u = pixelRayDirection(frame.image, frame.pose, static_cast<float>(x) + 0.5f,
                                  static_cast<float>(y) + 0.5f);
    const float length = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
    for (float& c : u) c /= length;
    const float* t = frame.pose.translation();
    // Number of ray lengths to the plane: with the camera at 0, a height of 1.4 and u[1] = 0.7, s
    // is 2.
    const float s = (height - t[1]) / u[1];
    const float px = t[0] + s * u[0], pz = t[2] + s * u[2];
    const Point3f corners[4] = {{px - 0.1f, height, pz + 0.1f},
                                {px - 0.1f, height, pz - 0.1f},
                                {px + 0.1f, height, pz - 0.1f},
                                {px + 0.1f, height, pz + 0.1f}};
    Pixel2f pixels[4];
    const float* r = frame.inversePose.rotation();
    const float* ti = frame.inversePose.translation();
    for (int k = 0; k < 4; ++k) {
        Point3f c;
        for (int i = 0; i < 3; ++i)
            c[i] = r[i] * corners[k][0] + r[i + 3] * corners[k][1] + r[i + 6] * corners[k][2] + ti[i];
        pixels[k] = projectWithDistortion(c, frame.image, true);
    }
    // The modulo joins the last corner to the first and closes the square.
    for (int k = 0; k < 4; ++k) drawLine(image, pixels[k], pixels[(k + 1) % 4], colour, 1, false);
}

// Runs one frame through the search. The order matters: the sweep uses keyframes from earlier
// frames, the histogram has to include this frame before peaks are taken, and inliers need those
// peaks. On the first frame there are no keyframes, so the curves are empty and the frame just
// becomes the first keyframe.
void BruteForceHeightSearch::process(const GrayCameraImage& image, const Affine3x4& pose,
                                     const GrayCameraImage*) {
    // Frames without a time have no key to file them under.
    if (!frameTimeMs(image).has_value()) return;
    currentFrame = std::make_shared<FrameData>(image, pose);
    const float camY = pose.translation()[1];
    // Placed around the camera height of the first frame and not moved afterwards. Histograms of
    // different frames can only be added because a bin means the same world height in each.
    if (heightGrid == nullptr)
        heightGrid = std::make_unique<HeightGrid>(camY + settings.heightRangeMin,
                                                  camY + settings.heightRangeMax, settings.heightBinSize);
    if (heightBins == nullptr) {
        heightBins = std::make_unique<std::vector<HeightBin>>();
        // The constant seed gives the same start values in each run.
        MTRand random(7);
        for (int i = 0; i < heightGrid->count(); ++i) {
            // The factor is 2 to the power of -32, so the draw is scaled to start means between
            // -100 and 100: 0 gives -100, and half the range gives 0. In inverse-variance fusion,
            // the start variance of 10000 gives these means next to no weight against a real
            // estimate.
            const double r = static_cast<double>(random.randInt32());
            heightBins->push_back(
                {static_cast<float>((r * 2.3283064365386963e-10 * 2.0 - 1.0) * 100.0), 10000.0f});
        }
    }
    // Laid out once, around the centre of the first image, and kept for later frames.
    if (samples.empty())
        for (const auto& p : fixedSampleGrid(settings.sampleCount, static_cast<int>(image.width * 0.5),
                                             static_cast<int>(image.height * 0.5)))
            samples.push_back({static_cast<std::int32_t>(p[0]), static_cast<std::int32_t>(p[1])});

    const bool debug = settings.showDebugImages;
    std::shared_ptr<RgbaCameraImage> overlay, residualImage;
    if (debug) {
        overlay = std::make_shared<RgbaCameraImage>();
        grayToRgbaImage(currentFrame->image, *overlay);
        residualImage = std::make_shared<RgbaCameraImage>();
        residualImage->allocate(10 * static_cast<int>(samples.size()), heightGrid->count());
        for (int y = 0; y < residualImage->height; ++y)
            std::fill_n(residualImage->row(y), residualImage->width, KVVector4<std::uint8_t>{0, 0, 0, 255});
    }
    // Takes over the grid's range and bin count, which addFrameHistogram relies on.
    FrameHistogram histogram{currentFrame->timeMs, heightGrid->min, heightGrid->max, heightGrid->step,
                             std::vector<float>(heightGrid->bins.size(), 0.0f)};
    std::vector<CandidateMap> candidates;
    for (std::size_t s = 0; s < samples.size(); ++s) {
        candidates.push_back(candidatesOf(sweepSample(static_cast<int>(s), residualImage.get()), histogram));
        if (!debug || candidates.back().empty()) continue;
        const Colour3 colour = numberColour(static_cast<std::int64_t>(s) + 2);
        for (const auto& candidate : candidates.back())
            drawPlaneSquare(*overlay, samples[s][0], samples[s][1], candidate.second, colour);
        drawCircle(*overlay, {static_cast<float>(samples[s][0]), static_cast<float>(samples[s][1])}, 3,
                   colour, -1);
    }
    if (debug) {
        post(overlay, "Horizontal Planes", 0);
        post(residualImage, "Brute Force Search", 0);
    }
    // Only after the sweep: as a keyframe, the current image would match itself at any height and
    // flatten the curves.
    updateKeyframes();
    addFrameHistogram(histogram);

    const PeakMap peaks = findPeaks();
    const std::vector<Inlier> inliers = selectInliers(candidates, peaks);
    const float binCount = static_cast<float>(heightGrid->count());
    if (debug) {
        auto image = std::make_shared<RgbaCameraImage>();
        grayToRgbaImage(currentFrame->image, *image);
        for (const Inlier& inlier : inliers)
            drawCircle(*image, {static_cast<float>(inlier.x), static_cast<float>(inlier.y)}, 20,
                       colourRamp(static_cast<float>(inlier.peakBin), 0.0f, binCount), 1);
        post(image, "Inlier Samples", 1);
        std::vector<std::int32_t> peakBins;
        for (const auto& peak : peaks) peakBins.push_back(peak.first);
        post(histogramBarImage(heightGrid->bins, peakBins, 800.0f), "Global Histogram", 1);
        post(histogramBarImage(histogram.bins, {}, 10.0f), "Current Frame Histogram", 1);
    }
    std::vector<std::pair<float, float>> estimates;
    // One estimate per inlier, NaN ones included, so that the index i fits both lists below.
    for (const Inlier& inlier : inliers) estimates.push_back(estimateInlierHeight(inlier));
    if (debug) {
        auto image = std::make_shared<RgbaCameraImage>();
        grayToRgbaImage(currentFrame->image, *image);
        for (std::size_t i = 0; i < inliers.size(); ++i) {
            if (std::isnan(estimates[i].second)) continue;
            const Pixel2f at = {static_cast<float>(inliers[i].x), static_cast<float>(inliers[i].y)};
            drawCircle(*image, at, 3, numberColour(static_cast<std::int64_t>(i) + 2), -1);
            char text[64];
            std::snprintf(text, sizeof text, "Std(y):%fm", std::sqrt(estimates[i].second));
            drawText(*image, text, at, {255, 255, 255}, 0.5, 1);
        }
        post(image, "Inlier Samples Height Std", 1);
    }
    for (std::size_t i = 0; i < inliers.size(); ++i) {
        if (std::isnan(estimates[i].second)) continue;
        // Filed under the height found by the sweep, not under the triangulated mean, which can
        // fall into a neighbouring bin.
        const int b = binNumber(inliers[i].height, heightGrid->min, heightGrid->step);
        if (b < 0 || b >= static_cast<int>(heightBins->size())) continue;
        HeightBin& bin = (*heightBins)[static_cast<std::size_t>(b)];
        fuseInverseVariance(bin.mean, bin.variance, estimates[i].first, estimates[i].second);
    }
    if (debug) {
        auto image = std::make_shared<RgbaCameraImage>();
        image->allocate(20, static_cast<int>(heightBins->size()));
        for (int b = 0; b < image->height; ++b) {
            const float sd = std::sqrt((*heightBins)[static_cast<std::size_t>(b)].variance);
            // Caps the deviation at 1 for the colour scale, so an untouched bin with deviation 100
            // shows as 1. NaN passes through.
            const float v = std::isnan(sd) || sd < 1.0f ? sd : 1.0f;
            // colourRamp over (0, 1) gives the colour of (int)(v * 1530), and white for NaN.
            const Colour3 c = colourRamp(v, 0.0f, 1.0f);
            KVVector4<std::uint8_t>* row = image->row(b);
            for (int x = 0; x < 10; ++x) row[x] = {c[0], c[1], c[2], 1};
            // The right half of the picture is green where the deviation is below 0.01, and black
            // elsewhere, NaN included.
            const std::uint8_t g = v < 0.01f ? 255 : 0;
            for (int x = 10; x < 20; ++x) row[x] = {0, g, 0, 1};
        }
        post(image, "Global Planes Height Std", 1);
    }
}

}  // namespace kv
