#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "planes/plane_record.h"
#include "sensor/depth/depth_point_image.h"

namespace kv {

struct DepthPlaneSegmentationParameters {
    // Side of the square tiles, pixels.
    std::int32_t tileSize = 20;
    // Smaller regions are discarded (a quarter of it when growth is restricted to the centre).
    std::int32_t minRegionPixels = 400;
    // Metres: a pixel joins a region below this model distance; its square bounds seed residuals.
    double distanceThreshold = 0.01;
    // Depth-noise band A z² + B z + C; all zero selects the plain distance.
    double noiseQuadratic = 0.0075;
    double noiseLinear = 0.0;
    double noiseConstant = 0.0;
    // The centre window, tiles.
    std::int32_t centreWindowWidth = 8;
    std::int32_t centreWindowHeight = 6;
};

// A region's plane and the sums it is refitted from.
class PlaneModel {
  public:
    virtual ~PlaneModel() = default;
    virtual float distance(const Point3f& x) const = 0;
    // Recomputes p, n, residual and d from the sums.
    void refit();

    std::int32_t label = 0;
    Point3f n = {0, 0, 0};
    float d = 0.0f;
    Point3f p = {0, 0, 0};
    Point3f sum = {0, 0, 0};
    // xx, xy, yy, xz, yz, zz.
    std::array<float, 6> products = {0, 0, 0, 0, 0, 0};
    std::int32_t count = 0;
    float residual = 0.0f;
};

class PointPlaneModel : public PlaneModel {
  public:
    float distance(const Point3f& x) const override;
};

// Accepts a band along the depth axis whose half-width grows with the depth.
class DepthNoisePlaneModel : public PlaneModel {
  public:
    DepthNoisePlaneModel(float a, float b, float c) : a_(a), b_(b), c_(c) {}
    float distance(const Point3f& x) const override;

  private:
    float a_, b_, c_;
};

struct TilePlaneFits {
    std::int32_t columns = 0;
    std::int32_t rows = 0;
    std::vector<Point3f> centroids;
    std::vector<Point3f> normals;
    // 3.4028235e38 for a tile without a valid point.
    std::vector<float> residuals;
    // Per pixel, row-major: xx, xy, yy, xz, yz, zz.
    std::vector<std::array<float, 6>> products;
};

TilePlaneFits fitTilePlanes(const PointImage& points, std::int32_t tileSize);

struct SeedTile {
    std::int32_t column;
    std::int32_t row;
    float residual;
};

// Seeds by ascending residual; `visited` is cleared to one byte per tile.
std::vector<SeedTile> orderSeedTiles(const TilePlaneFits& fits, bool centreSeedOnly,
                                     std::vector<std::uint8_t>& visited);

struct DepthPlaneSegmentation {
    // W × H, 255 where no region.
    std::vector<std::uint8_t> labels;
    // (n.x, n.y, n.z, d) with n.z <= 0, one per accepted region.
    std::vector<std::array<float, 4>> planes;
    // Appended to, one per accepted region.
    std::vector<std::int32_t> regionSizes;
    std::vector<std::int32_t> listedRegions;
};

// Splits a point image (camera coordinates, invalid where x is NaN) into planar regions grown
// from the best-fitting tiles. `guide` holds unit normals per pixel, or has width 0.
void segmentDepthPlanes(const DepthPlaneSegmentationParameters& parameters, const PointImage& points,
                        const PointImage& guide, DepthPlaneSegmentation& out, bool restrictToCentre,
                        bool centreSeedOnly, bool listAllRegions);

}  // namespace kv
