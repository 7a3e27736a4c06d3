/*
 * Extracts horizontal planes from the global height histogram. Peaks are picked from smoothed bin
 * weights, and each non-empty peak bin is averaged into a height and pose, then matched by height
 * to the known planes. An accepted peak claims its points: their evidence for other heights is
 * erased, so later peaks in the same update see a reduced histogram. Histogram entries refer to
 * points by key, and keys that no longer resolve are skipped wherever point data is needed. A
 * listener, if set, is told of each plane added or updated.
 */
#include <cmath>
#include <limits>

#include <Eigen/Dense>

#include "planedetector/primitives/histogram_peaks.h"
#include "planedetector/point_triangulator/reference_point_triangulator.h"

namespace kv {

// Returns null when the keyframe is not in the map or the point number is outside its list. A
// non-null result also proves that the keyframe lookup succeeds, which callers rely on when they
// use their own iterator. The pointer refers into the keyframe's point list and must not outlive
// it.
const ReferencePointTriangulator::ReferencePoint* ReferencePointTriangulator::pointOf(
    const ReferencePointKey& key) const {
    auto found = references.find(key.referenceTimeMs);
    if (found == references.end() || key.pointNumber < 0 ||
        static_cast<std::size_t>(key.pointNumber) >= found->second->points.size())
        return nullptr;
    return &found->second->points[static_cast<std::size_t>(key.pointNumber)];
}

ReferencePointTriangulator::ReferencePoint* ReferencePointTriangulator::pointOf(
    const ReferencePointKey& key) {
    return const_cast<ReferencePoint*>(static_cast<const ReferencePointTriangulator*>(this)->pointOf(key));
}

// The first and last bins stay zero, so entries there add no weight before smoothing. With fewer
// than three bins the whole result is zero.
void ReferencePointTriangulator::histogramFromCounts(std::vector<float>& values) const {
    const int n = globalHistogram->count();
    values.assign(static_cast<std::size_t>(n), 0.0f);
    for (int i = 1; i < n - 1; ++i) values[i] = static_cast<float>(globalHistogram->bins[i].size());
}

// Counts an entry only if the point's own estimate for this bin is tight and close to the bin
// centre: the mean plus or minus 1.65 sigma must fit within 0.03 of it. With sigma 0.01 the mean
// may be at most 0.0135 off; above roughly 0.018 no mean fits. An unknown variance fails the
// comparisons and adds nothing.
void ReferencePointTriangulator::histogramFromConsistentPoints(std::vector<float>& values) const {
    const int n = globalHistogram->count();
    values.assign(static_cast<std::size_t>(n), 0.0f);
    for (int i = 1; i < n - 1; ++i) {
        const float centre = (static_cast<float>(i) + 0.5f) * globalHistogram->step + globalHistogram->min;
        for (const auto& entry : globalHistogram->bins[i]) {
            const ReferencePoint* point = pointOf(entry.first);
            if (point == nullptr || static_cast<std::size_t>(i) >= point->histogram->bins.size()) continue;
            // The global bin index is used directly on the point's histogram, so both must share
            // the same minimum and step. The size check protects the access but does not verify
            // that layout.
            const PointHeightBin& bin = point->histogram->bins[i];
            const float sigma = std::sqrt(bin.variance);
            if (bin.mean + 1.65f * sigma <= centre + 0.03f && centre - 0.03f <= bin.mean - 1.65f * sigma)
                values[i] += 1.0f;
        }
    }
}

void ReferencePointTriangulator::findHistogramPeaks(std::vector<std::int32_t>& peaks) const {
    peaks.clear();
    if (settings.peaksPerUpdate > 0) peaks.reserve(static_cast<std::size_t>(settings.peaksPerUpdate));
    std::vector<float> values;
    float minimum;
    // Each weighting has its own threshold, and both are applied to smoothed values. A setting
    // other than 1 falls back to plain counts.
    if (settings.histogramWeighting == 1) {
        histogramFromConsistentPoints(values);
        minimum = settings.minPeakWeight;
    } else {
        histogramFromCounts(values);
        minimum = settings.minPeakCount;
    }
    const std::vector<float> smoothed = smoothHistogram(values);
    std::vector<bool> taken(smoothed.size(), false);
    for (std::int32_t n = 0; n < settings.peaksPerUpdate; ++n) {
        const std::int32_t b = pickHistogramPeak(smoothed, taken, minimum);
        if (b == -1) break;
        peaks.push_back(b);
        // Marking the bin tells the next pick that it is used. The order of peaks matters later,
        // because updatePlanes lets earlier peaks claim points first.
        taken[static_cast<std::size_t>(b)] = true;
    }
    if (settings.showDebugImages) {
        std::vector<float> counts;
        for (const GlobalHeightBin& bin : globalHistogram->bins)
            counts.push_back(static_cast<float>(bin.size()));
        showHistogramBars(counts, 50.0f, peaks, "Global Histogram Number Samples");
        showHistogramBars(smoothed, 100.0f, peaks, "Global Histogram Weights");
    }
}

// Tests whether the points of a bin lie along a line rather than over an area, using the spread of
// their x and z positions. Positions are recomputed from the pixel rays at each entry's height. A
// single point has zero spread both ways and is not elongated, while two distinct points are, up
// to rounding.
bool ReferencePointTriangulator::isElongatedFootprint(const GlobalHeightBin& bin) const {
    std::vector<std::array<double, 2>> positions;
    positions.reserve(bin.size());
    for (const auto& entry : bin) {
        auto reference = references.find(entry.first.referenceTimeMs);
        const ReferencePoint* point = pointOf(entry.first);
        if (point == nullptr) continue;
        const Point3f p = intersectPixelRayWithHeight(reference->second->image, reference->second->pose,
                                                      point->pixel[0], point->pixel[1], entry.second.height);
        positions.push_back({p[0], p[2]});
    }
    if (positions.empty()) return false;
    double mx = 0.0, mz = 0.0;
    for (const auto& p : positions) {
        mx += p[0];
        mz += p[1];
    }
    mx /= static_cast<double>(positions.size());
    mz /= static_cast<double>(positions.size());
    Eigen::Matrix2d scatter = Eigen::Matrix2d::Zero();
    for (const auto& p : positions) {
        const Eigen::Vector2d v(p[0] - mx, p[1] - mz);
        scatter += v * v.transpose();
    }
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d> solver(scatter, Eigen::EigenvaluesOnly);
    // Eigen sorts the eigenvalues in increasing order, so index 1 is the larger. They are squared
    // spreads: a factor of 10 means about 3.2 times longer than wide. Dividing the scatter by the
    // count would not change the ratio.
    return solver.eigenvalues()[1] > 10.0 * solver.eigenvalues()[0];
}

void ReferencePointTriangulator::addPlaneFootprints(const GlobalHeightBin& bin,
                                                    HorizontalPlane& plane) const {
    // Truncates to whole pixels, so a patch size of 7 gives a half width of 3.
    const float half = static_cast<float>(static_cast<int>(static_cast<float>(settings.patchSize) * 0.5f));
    for (const auto& entry : bin) {
        auto reference = references.find(entry.first.referenceTimeMs);
        const ReferencePoint* point = pointOf(entry.first);
        if (point == nullptr) continue;
        const float u = point->pixel[0], v = point->pixel[1];
        // Corners run row by row, not around the outline, so code that draws a closed loop must
        // swap the last two. They are projected at the entry's own height, and quads of one plane
        // can therefore differ slightly in height.
        const float corners[4][2] = {
            {u - half, v - half}, {u + half, v - half}, {u - half, v + half}, {u + half, v + half}};
        std::array<Point3f, 4> quad;
        for (int c = 0; c < 4; ++c)
            quad[c] = intersectPixelRayWithHeight(reference->second->image, reference->second->pose,
                                                  corners[c][0], corners[c][1], entry.second.height);
        plane.footprint.push_back(quad);
    }
}

// Splits the peak's entries by their distance to the plane height. Near points settle on this bin
// and vanish from the others; far ones leave this bin but keep their entries elsewhere. For height
// 0.75 and tolerance 0.03, an entry at 0.76 is near and one at 0.80 is far.
void ReferencePointTriangulator::claimPeakEntries(int b, float height) {
    GlobalHeightBin& peak = globalHistogram->bins[static_cast<std::size_t>(b)];
    // Keys are collected before anything is erased, so the bins are not changed while they are
    // being iterated.
    std::vector<ReferencePointKey> near, far;
    for (const auto& entry : peak)
        (std::fabs(height - entry.second.height) > settings.heightAgreementTolerance ? far : near)
            .push_back(entry.first);
    for (const ReferencePointKey& key : near) {
        ReferencePoint* point = pointOf(key);
        if (point == nullptr) continue;
        for (std::size_t i = 0; i < point->histogram->bins.size(); ++i) {
            PointHeightBin& bin = point->histogram->bins[i];
            if (static_cast<int>(i) == b) {
                point->height = bin.mean;
                point->heightVariance = bin.variance;
            } else {
                // Resets the bin to the state that fuseCandidateHeights treats as empty. Clearing
                // the observations matters too: their keys would otherwise block the same frame
                // pair from contributing again.
                bin.observations.clear();
                bin.mean = unknownFloat();
                bin.variance = unknownFloat();
            }
        }
    }
    for (int i = 0; i < globalHistogram->count(); ++i) {
        GlobalHeightBin& bin = globalHistogram->bins[static_cast<std::size_t>(i)];
        for (const ReferencePointKey& key : i == b ? far : near) bin.erase(key);
    }
}

void ReferencePointTriangulator::updatePlanes(const std::vector<std::int32_t>& peaks) {
    for (std::int32_t b : peaks) {
        const GlobalHeightBin& bin = globalHistogram->bins[static_cast<std::size_t>(b)];
        // An earlier peak may have claimed every entry of this bin, and the weighted means would
        // then divide by zero.
        if (bin.empty()) continue;
        double weights = 0.0, sx = 0.0, sy = 0.0, sz = 0.0;
        float minX = std::numeric_limits<float>::max(), maxX = -minX, minZ = minX, maxZ = -minX;
        for (const auto& entry : bin) {
            const ReferencePointEstimate& e = entry.second;
            // Entries count by inverse variance. Heights 0.70 with variance 0.0001 and 0.73 with
            // 0.0002 get weights 10000 and 5000, giving a height of 0.71 and a variance of
            // 1/15000.
            const double w = 1.0 / static_cast<double>(e.variance);
            weights += w;
            sx += w * e.x;
            sy += w * e.height;
            sz += w * e.z;
            minX = std::fmin(minX, e.x);
            maxX = std::fmax(maxX, e.x);
            minZ = std::fmin(minZ, e.z);
            maxZ = std::fmax(maxZ, e.z);
        }
        const float height = static_cast<float>(sy / weights);
        const float variance = static_cast<float>(1.0 / weights);
        Affine3x4 pose;
        // Column-major: local x is world x, local y is world -z and local z is world y, so the
        // plane's normal is its local z axis. The last three values are the weighted centre.
        const float values[12] = {1,      0,
                                  0,      0,
                                  0,      -1,
                                  0,      1,
                                  0,      static_cast<float>(sx / weights),
                                  height, static_cast<float>(sz / weights)};
        for (int i = 0; i < 12; ++i) pose.m[i] = values[i];
        const float extentX = maxX - minX;
        const float extentZ = maxZ - minZ;
        const bool veto = isElongatedFootprint(bin);
        std::int64_t match = -1;
        float closest = 0.0f;
        // Picks the plane closest in height within the tolerance; x and z play no part, and a tie
        // keeps the earlier plane. For height 0.72 and tolerance 0.05, planes at 0.70 and 0.76
        // both qualify and the first wins.
        for (std::size_t j = 0; j < planes.size(); ++j) {
            const float difference = std::fabs(planes[j].height - height);
            if (difference < settings.planeMatchTolerance && (match < 0 || difference < closest)) {
                match = static_cast<std::int64_t>(j);
                closest = difference;
            }
        }
        // This must come before the claim, which alters both kinds of histogram. A rejected peak
        // leaves its evidence in place for later updates.
        if (veto || (match >= 0 && !settings.updateMatchedPlane)) continue;
        claimPeakEntries(b, height);
        // The mean can fall between two groups and have no entry within tolerance. The claim then
        // empties the bin, and no plane is stored or announced.
        if (bin.empty()) continue;
        TrackedPlane plane;
        // The bin now holds just the claimed entries, while height, variance, pose and extents
        // were computed from all entries before the claim.
        for (const auto& entry : bin) plane.pointKeys.push_back(entry.first);
        plane.height = height;
        plane.variance = variance;
        plane.pose = pose;
        plane.extentX = extentX;
        plane.extentZ = extentZ;
        std::uint64_t id;
        if (match < 0) {
            lastPlaneId += 1;
            id = static_cast<std::uint64_t>(lastPlaneId);
            planes.push_back(std::move(plane));
        } else {
            id = static_cast<std::uint64_t>(match);
            // Replaces the stored plane completely; nothing from its earlier height or point list
            // is blended in.
            planes[static_cast<std::size_t>(match)] = std::move(plane);
        }
        if (listener == nullptr) continue;
        HorizontalPlane announced;
        announced.id = id;
        announced.offset = height;
        announced.pose = pose;
        announced.extentX = extentX;
        announced.extentZ = extentZ;
        addPlaneFootprints(bin, announced);
        if (match < 0)
            listener->planeAdded(announced);
        else
            listener->planeUpdated(announced);
    }
}

}  // namespace kv
