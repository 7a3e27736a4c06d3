/*
 * Finds a ground plane among points by one of two routes: a random-sampling fit over the whole
 * set, or a search over half-overlapping height windows for a well-filled peak. Both routes hand
 * the plane fits an up vector for each point, so a fitted normal is turned towards up.
 * estimateGroundPlane picks the route and overwrites settings.plane with the outcome, even when
 * that is the all-zero plane of a failed search.
 */
#include "roomlayout/ground_plane_estimation.h"

#include <algorithm>

#include "roomlayout/plane_fitting.h"

namespace kv {
namespace {

constexpr std::size_t kMinimumPoints = 10;
const Point3f kUp = {0.0f, -1.0f, 0.0f};

}  // namespace

PlaneEquation groundPlaneFromHeightWindows(const GroundSearchSettings& settings,
                                           const std::vector<Point3f>& points,
                                           std::vector<std::int32_t>* windowPoints) {
    if (windowPoints) windowPoints->clear();
    const PlaneEquation none{0.0, 0.0, 0.0, 0.0};
    if (points.size() < kMinimumPoints) return none;

    // With binWidth 0.5, minHeight 0 and maxHeight 1 the windows start at 0, 0.25, 0.5 and 0.75,
    // so a point can be counted in two of them and the last one reaches past maxHeight.
    std::vector<std::vector<std::int32_t>> windows;
    std::size_t maxCount = 0;
    // A window that does not advance the start (zero or tiny width) would never end the loop.
    for (float y0 = settings.minHeight; y0 < settings.maxHeight;) {
        const double lo = y0;
        const double hi = static_cast<double>(settings.binWidth) + lo;
        std::vector<std::int32_t> members;
        for (std::size_t k = 0; k < points.size(); ++k) {
            const double y = points[k][1];
            if (lo <= y && y < hi) members.push_back(static_cast<std::int32_t>(k));
        }
        maxCount = std::max(maxCount, members.size());
        windows.push_back(std::move(members));
        const float next = y0 + settings.binWidth * 0.5f;
        if (!(next > y0)) break;
        y0 = next;
    }
    if (windows.size() < 3) return none;

    const float threshold = static_cast<float>(maxCount) * settings.peakFraction;
    std::size_t chosen = windows.size();
    // The first and last windows lack a neighbour and cannot be peaks. A later peak overwrites an
    // earlier one, so the lowest wins, since y grows downwards.
    for (std::size_t i = 1; i + 1 < windows.size(); ++i) {
        const std::size_t c = windows[i].size();
        if (threshold <= static_cast<float>(c) && c > 0 && windows[i - 1].size() <= c &&
            windows[i + 1].size() <= c && static_cast<std::int64_t>(c) >= settings.minWindowCount)
            chosen = i;
    }
    if (chosen == windows.size()) return none;

    const std::vector<std::int32_t>& window = windows[chosen];
    double sum = 0.0;
    for (std::int32_t k : window) sum += points[k][1];
    const double h = sum / static_cast<double>(window.size());
    if (windowPoints) *windowPoints = window;
    // The plane -y + h = 0 is the level y = h, at the window's mean height, with its normal up.
    if (!settings.refine) return {0.0, -1.0, 0.0, static_cast<float>(h)};

    std::vector<Point3f> members;
    members.reserve(window.size());
    for (std::int32_t k : window) members.push_back(points[k]);
    return fitPlaneIterativelyReweighted(members, std::vector<Point3f>(members.size(), kUp));
}

PlaneEquation estimateGroundPlane(GroundSearchSettings& settings, const std::vector<Point3f>& points,
                                  std::int32_t method, std::vector<std::int32_t>* windowPoints) {
    // This method leaves windowPoints untouched.
    if (method == kGroundMethodFitAll) {
        settings.plane = fitPlaneRandomSampling(points, std::vector<Point3f>(points.size(), kUp));
    } else if (method == kGroundMethodHeightWindows) {
        settings.plane = groundPlaneFromHeightWindows(settings, points, windowPoints);
    }
    return settings.plane;
}

}  // namespace kv
