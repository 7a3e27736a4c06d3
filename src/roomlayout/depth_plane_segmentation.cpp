/*
 * Splits a point image into planar regions grown tile by tile. A plane is first fitted to each
 * square tile, and the tiles are sorted by how flat they are. A region then starts at the flattest
 * unused tile and spreads to neighbours, and its PlaneModel is refitted after each tile from the
 * sums of the accepted pixels, so later tiles are judged by what was gathered so far. The
 * per-pixel products are computed once and shared by the tile fits and the region sums.
 */
#include "roomlayout/depth_plane_segmentation.h"

#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <utility>

namespace kv {
namespace {

constexpr float kNoFit = std::numeric_limits<float>::max();
constexpr std::uint8_t kNoRegion = 255;
// A cosine: 0.3 lets a guide normal lean up to about 72.5 degrees from the region's normal.
constexpr float kGuideAgreement = 0.3f;

struct Fit {
    Point3f mean;
    Point3f normal;
    float residual;
};

// Least-squares plane from running sums, so a growing region can be refitted without rereading its
// pixels. `count` must not be zero, as the mean and the residual divide by it. The sign of the
// normal is arbitrary.
Fit fitFromSums(const Point3f& sum, const std::array<float, 6>& q, std::int32_t count) {
    const float n = static_cast<float>(count);
    const Eigen::Vector3f mean(sum[0] / n, sum[1] / n, sum[2] / n);
    Eigen::Matrix3f scatter;
    scatter << q[0], q[1], q[3], q[1], q[2], q[4], q[3], q[4], q[5];
    // Centres the products. Points at z = 1 and z = 3 give zz = 10 and mean 2, hence 10 - 2 * 4 =
    // 2, and dividing by n later yields the variance 1.
    scatter -= n * mean * mean.transpose();
    const Eigen::JacobiSVD<Eigen::Matrix3f> svd(scatter, Eigen::ComputeFullV);
    // Eigen sorts singular values in decreasing order, so column 2 is the direction of least
    // spread. Its value divided by n is the mean squared distance to the plane.
    const Eigen::Vector3f normal = svd.matrixV().col(2);
    return {
        {mean.x(), mean.y(), mean.z()}, {normal.x(), normal.y(), normal.z()}, svd.singularValues()(2) / n};
}

std::array<float, 6> productsOf(const KVVector3<float>& p) {
    return {p.x * p.x, p.x * p.y, p.y * p.y, p.x * p.z, p.y * p.z, p.z * p.z};
}

float dot(const Point3f& a, const Point3f& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

struct TileRange {
    std::int32_t x0, x1, y0, y1;
};

// The pixels a tile step examines: the image's last column and row are left out.
TileRange growthRange(std::int32_t tx, std::int32_t ty, const TilePlaneFits& fits, std::int32_t a,
                      std::int32_t w, std::int32_t h) {
    TileRange r;
    r.x0 = tx * a;
    r.y0 = ty * a;
    // With w = 640 and a = 20, the last tile has x0 = 620 and an exclusive end of 639. With w =
    // 641, tile 32 gets x0 = x1 = 640, an empty range the caller has to handle.
    r.x1 = std::min(tx == fits.columns - 1 ? w : r.x0 + a, w - 1);
    r.y1 = std::min(ty == fits.rows - 1 ? h : r.y0 + a, h - 1);
    return r;
}

}  // namespace

// Needs a non-zero count. The normal may change sign between refits; d is derived from the new
// normal, and both distance() overrides give the same result for either sign.
void PlaneModel::refit() {
    const Fit fit = fitFromSums(sum, products, count);
    p = fit.mean;
    n = fit.normal;
    residual = fit.residual;
    d = -dot(n, p);
}

float PointPlaneModel::distance(const Point3f& x) const {
    return std::fabs(dot(n, x) + d);
}

float DepthNoisePlaneModel::distance(const Point3f& x) const {
    const float s = dot(n, x) + d;
    const float w = a_ * x[2] * x[2] + b_ * x[2] + c_;
    // Moving the point by w along z changes s by n.z * w, so these are the signed distances at the
    // two ends of the depth band. Differing signs mean the plane crosses the band, and the
    // distance is 0. With A = 0.0075, z = 2 and n = (0, 0, -1), w is 0.03; s = 0.02 then gives low
    // = 0.05 and high = -0.01, hence 0.
    const float low = s - n[2] * w, high = s + n[2] * w;
    if (low == 0.0f || high == 0.0f || (low < 0.0f) != (high < 0.0f)) return 0.0f;
    return std::min(std::fabs(s - w), std::fabs(s + w));
}

TilePlaneFits fitTilePlanes(const PointImage& points, std::int32_t tileSize) {
    TilePlaneFits fits;
    const std::int32_t w = points.width, h = points.height, a = tileSize;
    if (a <= 0 || w <= 0 || h <= 0) return fits;
    // Rounds up, so a partial tile at the edge gets its own cell: 641 pixels at 20 give 33
    // columns.
    fits.columns = (w + a - 1) / a;
    fits.rows = (h + a - 1) / a;
    const std::size_t tiles = static_cast<std::size_t>(fits.columns) * static_cast<std::size_t>(fits.rows);
    fits.centroids.assign(tiles, {0, 0, 0});
    fits.normals.assign(tiles, {0, 0, 0});
    fits.residuals.assign(tiles, kNoFit);
    fits.products.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), {0, 0, 0, 0, 0, 0});
    for (std::int32_t y = 0; y < h; ++y) {
        const KVVector3<float>* row = points.row(y);
        for (std::int32_t x = 0; x < w; ++x)
            if (!std::isnan(row[x].x))
                fits.products[static_cast<std::size_t>(y) * w + x] = productsOf(row[x]);
    }
    for (std::int32_t ty = 0; ty < fits.rows; ++ty) {
        for (std::int32_t tx = 0; tx < fits.columns; ++tx) {
            Point3f sum = {0, 0, 0};
            std::array<float, 6> q = {0, 0, 0, 0, 0, 0};
            std::int32_t count = 0;
            for (std::int32_t y = ty * a; y < std::min(ty * a + a, h); ++y) {
                const KVVector3<float>* row = points.row(y);
                for (std::int32_t x = tx * a; x < std::min(tx * a + a, w); ++x) {
                    if (std::isnan(row[x].x)) continue;
                    sum[0] += row[x].x;
                    sum[1] += row[x].y;
                    sum[2] += row[x].z;
                    const std::array<float, 6>& pq = fits.products[static_cast<std::size_t>(y) * w + x];
                    for (int i = 0; i < 6; ++i) q[i] += pq[i];
                    ++count;
                }
            }
            if (count == 0) continue;
            const Fit fit = fitFromSums(sum, q, count);
            const std::size_t t = static_cast<std::size_t>(ty) * fits.columns + tx;
            fits.centroids[t] = fit.mean;
            fits.normals[t] = fit.normal;
            // A NaN residual would break the residual-ordered queue; such a tile counts as unfit.
            fits.residuals[t] = std::isnan(fit.residual) ? kNoFit : fit.residual;
        }
    }
    return fits;
}

std::vector<SeedTile> orderSeedTiles(const TilePlaneFits& fits, bool centreSeedOnly,
                                     std::vector<std::uint8_t>& visited) {
    std::vector<SeedTile> seeds;
    visited.assign(fits.residuals.size(), 0);
    for (std::int32_t ty = 0; ty < fits.rows; ++ty) {
        for (std::int32_t tx = 0; tx < fits.columns; ++tx) {
            if (centreSeedOnly && (tx != fits.columns / 2 || ty != fits.rows / 2)) continue;
            const float residual = fits.residuals[static_cast<std::size_t>(ty) * fits.columns + tx];
            if (residual != kNoFit) seeds.push_back({tx, ty, residual});
        }
    }
    // Stable, so equal residuals keep row-major order. The comparison relies on fitTilePlanes
    // having replaced NaN residuals.
    std::stable_sort(seeds.begin(), seeds.end(),
                     [](const SeedTile& x, const SeedTile& y) { return x.residual < y.residual; });
    return seeds;
}

// Each pass of the outer loop either stops or uses up a seed, so it ends even if no region is
// accepted. A tile size of zero or less leaves every label at 255 and adds no planes.
void segmentDepthPlanes(const DepthPlaneSegmentationParameters& parameters, const PointImage& points,
                        const PointImage& guide, DepthPlaneSegmentation& out, bool restrictToCentre,
                        bool centreSeedOnly, bool listAllRegions) {
    const std::int32_t w = std::max(points.width, 0), h = std::max(points.height, 0), a = parameters.tileSize;
    out.labels.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), kNoRegion);
    out.planes.clear();
    out.listedRegions.clear();
    const TilePlaneFits fits = fitTilePlanes(points, a);
    std::vector<std::uint8_t> visited;
    std::vector<SeedTile> seeds = orderSeedTiles(fits, centreSeedOnly, visited);
    const bool useGuide = guide.width > 0 && guide.width >= w && guide.height >= h;

    // Counts whole tiles, while the grid rounds up. 640 x 480 at 20 gives 32 x 24, so the default
    // window has wx0 = 16 - 4 = 12, wx1 = 20, wy0 = 9 and wy1 = 15.
    const std::int32_t cw = a > 0 ? w / a : 0, ch = a > 0 ? h / a : 0;
    const std::int32_t wx0 = cw / 2 - parameters.centreWindowWidth / 2,
                       wx1 = wx0 + parameters.centreWindowWidth;
    const std::int32_t wy0 = ch / 2 - parameters.centreWindowHeight / 2,
                       wy1 = wy0 + parameters.centreWindowHeight;
    // Both ends are included, so the default window opens 9 x 7 tiles to growth.
    const auto inWindow = [&](std::int32_t tx, std::int32_t ty) {
        return tx >= wx0 && tx <= wx1 && ty >= wy0 && ty <= wy1;
    };
    // Squared because residuals are mean squared distances: 0.01 gives 0.0001.
    const float seedLimit = static_cast<float>(parameters.distanceThreshold * parameters.distanceThreshold);
    const float threshold = static_cast<float>(parameters.distanceThreshold);
    const bool noiseModel =
        parameters.noiseQuadratic != 0.0 || parameters.noiseLinear != 0.0 || parameters.noiseConstant != 0.0;
    const std::size_t maxPlanes = listAllRegions ? 8 : 5;
    const std::int32_t minPixels =
        restrictToCentre ? parameters.minRegionPixels / 4 : parameters.minRegionPixels;
    const std::size_t tiles = fits.residuals.size();

    // Equals planes.size() at the start of each pass, as both advance only when a region is
    // accepted; a pixel label is therefore an index into planes.
    std::int32_t label = 0;
    std::size_t front = 0;
    std::vector<std::uint8_t> regionTiles;
    while (out.planes.size() < maxPlanes) {
        while (front < seeds.size() &&
               visited[static_cast<std::size_t>(seeds[front].row) * fits.columns + seeds[front].column] != 0)
            ++front;
        // Seeds are sorted, so the first unvisited one above the limit rules out the rest.
        if (front == seeds.size() || seeds[front].residual > seedLimit) break;
        const SeedTile seed = seeds[front];
        const std::size_t seedIndex = static_cast<std::size_t>(seed.row) * fits.columns + seed.column;
        if (restrictToCentre && !inWindow(seed.column, seed.row)) {
            visited[seedIndex] = 1;
            continue;
        }

        std::unique_ptr<PlaneModel> model;
        if (noiseModel) {
            model = std::make_unique<DepthNoisePlaneModel>(static_cast<float>(parameters.noiseQuadratic),
                                                           static_cast<float>(parameters.noiseLinear),
                                                           static_cast<float>(parameters.noiseConstant));
        } else {
            model = std::make_unique<PointPlaneModel>();
        }
        model->label = label;
        model->n = fits.normals[seedIndex];
        model->p = fits.centroids[seedIndex];
        model->d = -dot(model->n, model->p);

        regionTiles.assign(tiles, 0);
        // Keyed by residual, so the flattest waiting tile is taken first. A tile reached from two
        // sides has the same key and is queued once; another tile with exactly the same residual
        // is not added either while the first one waits.
        std::map<float, std::pair<std::int32_t, std::int32_t>> queue;
        queue.emplace(seed.residual, std::make_pair(seed.column, seed.row));
        visited[seedIndex] = 1;
        const auto labelAt = [&](std::int32_t x, std::int32_t y) {
            return out.labels[static_cast<std::size_t>(y) * w + x] == label;
        };
        while (!queue.empty()) {
            const auto [tx, ty] = queue.begin()->second;
            const TileRange r = growthRange(tx, ty, fits, a, w, h);
            std::int64_t accepted = 0;
            for (std::int32_t y = r.y0; y < r.y1; ++y) {
                const KVVector3<float>* row = points.row(y);
                const KVVector3<float>* guideRow = useGuide ? guide.row(y) : nullptr;
                for (std::int32_t x = r.x0; x < r.x1; ++x) {
                    std::uint8_t& pixelLabel = out.labels[static_cast<std::size_t>(y) * w + x];
                    if (std::isnan(row[x].x) || pixelLabel != kNoRegion) continue;
                    const Point3f point = {row[x].x, row[x].y, row[x].z};
                    // Written as a negation so that a NaN distance is rejected too.
                    if (!(model->distance(point) < threshold)) continue;
                    // The absolute value is needed because fitted normals have no fixed sign.
                    if (guideRow != nullptr && !(std::fabs(dot(model->n, {guideRow[x].x, guideRow[x].y,
                                                                          guideRow[x].z})) > kGuideAgreement))
                        continue;
                    for (int i = 0; i < 3; ++i) model->sum[i] += point[i];
                    const std::array<float, 6>& pq = fits.products[static_cast<std::size_t>(y) * w + x];
                    for (int i = 0; i < 6; ++i) model->products[i] += pq[i];
                    ++model->count;
                    pixelLabel = static_cast<std::uint8_t>(label);
                    ++accepted;
                }
            }
            // The model stays fixed within a tile and changes between tiles. Without the check, a
            // first tile that accepts nothing would divide by zero.
            if (model->count != 0) model->refit();
            const std::size_t tileIndex = static_cast<std::size_t>(ty) * fits.columns + tx;
            const std::int64_t rangePixels =
                static_cast<std::int64_t>(std::max(r.x1 - r.x0, 0)) * std::max(r.y1 - r.y0, 0);
            // A tile mostly absorbed in this step can no longer seed a region: a full 20 x 20 tile
            // needs more than 200 accepted pixels. Growth itself ignores `visited`, so a later
            // region may still claim the remaining pixels.
            if (accepted > rangePixels / 2) visited[tileIndex] = 1;
            regionTiles[tileIndex] = 1;
            // Must come before the neighbours are queued: one with a smaller residual would become
            // begin() and be erased in place of this tile.
            queue.erase(queue.begin());

            const auto columnHasLabel = [&](std::int32_t x) {
                for (std::int32_t y = r.y0; y < r.y1; ++y)
                    if (labelAt(x, y)) return true;
                return false;
            };
            const auto rowHasLabel = [&](std::int32_t y) {
                for (std::int32_t x = r.x0; x < r.x1; ++x)
                    if (labelAt(x, y)) return true;
                return false;
            };
            const bool hasRange = r.x1 > r.x0 && r.y1 > r.y0;
            std::pair<std::int32_t, std::int32_t> neighbours[4];
            int neighbourCount = 0;
            // Growth crosses a side only if a pixel of this region lies on the tile's border
            // there.
            if (hasRange && tx > 0 && columnHasLabel(r.x0)) neighbours[neighbourCount++] = {tx - 1, ty};
            if (hasRange && tx < fits.columns - 1 && columnHasLabel(r.x1 - 1))
                neighbours[neighbourCount++] = {tx + 1, ty};
            if (hasRange && ty > 0 && rowHasLabel(r.y0)) neighbours[neighbourCount++] = {tx, ty - 1};
            if (hasRange && ty < fits.rows - 1 && rowHasLabel(r.y1 - 1))
                neighbours[neighbourCount++] = {tx, ty + 1};
            for (int k = 0; k < neighbourCount; ++k) {
                const auto [nx, ny] = neighbours[k];
                const std::size_t neighbourIndex = static_cast<std::size_t>(ny) * fits.columns + nx;
                if (regionTiles[neighbourIndex] != 0) continue;
                if (restrictToCentre && !inWindow(nx, ny)) continue;
                queue.emplace(fits.residuals[neighbourIndex], std::make_pair(nx, ny));
            }
        }

        if (model->count == 0) continue;
        if (model->count < minPixels) {
            // The next region reuses this label, so pixels left behind would count as its own.
            // Searching the region's tiles is enough, since pixels are labelled only in tiles
            // taken from the queue. `visited` is not undone, so tiles this region absorbed do not
            // seed again.
            for (std::int32_t ty = 0; ty < fits.rows; ++ty) {
                for (std::int32_t tx = 0; tx < fits.columns; ++tx) {
                    if (regionTiles[static_cast<std::size_t>(ty) * fits.columns + tx] == 0) continue;
                    for (std::int32_t y = ty * a; y < std::min(ty * a + a, h); ++y)
                        for (std::int32_t x = tx * a; x < std::min(tx * a + a, w); ++x)
                            if (labelAt(x, y)) out.labels[static_cast<std::size_t>(y) * w + x] = kNoRegion;
                }
            }
            continue;
        }
        ++label;
        bool listed = false;
        for (std::int32_t ty = wy0; ty < wy1 && !listed; ++ty) {
            for (std::int32_t tx = wx0; tx < wx1 && !listed; ++tx) {
                const bool inGrid = tx >= 0 && ty >= 0 && tx < fits.columns && ty < fits.rows;
                // Otherwise the region must have examined a tile inside the window. The stored
                // index is planes.size() because the plane is appended further down.
                if (listAllRegions ||
                    (inGrid && regionTiles[static_cast<std::size_t>(ty) * fits.columns + tx] != 0)) {
                    out.listedRegions.push_back(static_cast<std::int32_t>(out.planes.size()));
                    listed = true;
                }
            }
        }
        std::array<float, 4> plane = {model->n[0], model->n[1], model->n[2], model->d};
        // Negating all four values describes the same plane: (0, 0, 1, -2) becomes (0, 0, -1, 2),
        // with the camera origin on its positive side.
        if (plane[2] > 0.0f)
            for (float& v : plane) v = -v;
        out.planes.push_back(plane);
        out.regionSizes.push_back(model->count);
    }
}

}  // namespace kv
