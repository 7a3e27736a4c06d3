/*
 * Checks depth plane segmentation against scenes whose planes are known exactly. Most tests fill a
 * PointImage, run segmentDepthPlanes() and compare its labels, planes, region sizes and listed
 * regions with values worked out by hand. The rendered room test instead scores the result against
 * the room's true faces and against OpenCV's plane finder on the same points. A label is an index
 * into the planes, and 255 marks a pixel in no region. Several expected counts depend on tiles of
 * 20 pixels and on the last row and column being left out.
 */
#include "roomlayout/depth_plane_segmentation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <opencv2/rgbd.hpp>

#include "core/math/nan.h"
#include "../support/rendered_depth_room.h"

namespace kv {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Callers pass unknownFloat() in x with zeros in y and z to get an image without a single valid
// point, then copy patches of a real plane into it.
PointImage uniformImage(int w, int h, KVVector3<float> value) {
    PointImage points;
    points.allocate(w, h);
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j) points.row(i)[j] = value;
    return points;
}

// Points on the plane z = depth + slope x, on a pinhole grid.
PointImage planeImage(int w, int h, float depth, float slope = 0.0f) {
    PointImage points;
    points.allocate(w, h);
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j) {
            const float rx = (j - w / 2) / 500.0f, ry = (i - h / 2) / 500.0f;
            // Solves z = depth + slope x with x = rx z. For depth 1.5, slope 0.2 and rx = -0.06, z
            // = 1.5 / 1.012 = 1.482 and x = -0.089, and 1.5 - 0.2 * 0.089 gives 1.482 again. The
            // divisor must stay above zero, so slope * rx has to be below 1.
            const float z = depth / (1.0f - slope * rx);
            points.row(i)[j] = {rx * z, ry * z, z};
        }
    return points;
}

struct FaceScore {
    double angle, offset, iou;
};

// How well the region that overlaps the face most matches it: normal angle (degrees, up to
// sign), offset error (metres) and IoU away from face boundaries and the last row and column.
FaceScore scoreFace(const test::RenderedDepthRoom& room, std::size_t f,
                    const std::vector<std::uint8_t>& labels,
                    const std::vector<std::array<float, 4>>& planes) {
    const int w = test::RenderedDepthRoom::kWidth, h = test::RenderedDepthRoom::kHeight;
    const auto interior = [&](int i, int j) {
        // The margins keep the 5 x 5 window inside the image. At the far side they go one pixel
        // further, so that the window never touches the last row or column, which the segmentation
        // does not label.
        if (i < 2 || j < 2 || i >= h - 3 || j >= w - 3) return false;
        const std::uint8_t face = room.labels[i * w + j];
        for (int di = -2; di <= 2; ++di)
            for (int dj = -2; dj <= 2; ++dj)
                if (room.labels[(i + di) * w + j + dj] != face) return false;
        return true;
    };
    std::vector<int> overlap(planes.size(), 0);
    // A label at or above the plane count means no region, so such pixels are skipped before they
    // can index past the vector.
    for (int k = 0; k < w * h; ++k)
        if (room.labels[k] == f && labels[k] < planes.size()) ++overlap[labels[k]];
    // The worst possible score, returned before max_element could yield an index into an empty
    // list.
    if (planes.empty()) return {180.0, 1e9, 0.0};
    // Ties go to the lowest region. If nothing overlaps the face this picks region 0, and the
    // overlap score then exposes the miss.
    const std::size_t best = std::max_element(overlap.begin(), overlap.end()) - overlap.begin();
    const std::array<double, 4> truth = room.cameraPlane(f);
    const std::array<float, 4>& plane = planes[best];
    // Found planes need not have unit normals, so both the cosine and the offset are divided by
    // this length.
    const double length = std::sqrt(plane[0] * plane[0] + plane[1] * plane[1] + plane[2] * plane[2]);
    double cosine = (plane[0] * truth[0] + plane[1] * truth[1] + plane[2] * truth[2]) / length;
    // (n, d) and (-n, -d) are the same plane, so the offset has to flip along with the normal. For
    // truth (0, 0, -1, 2) and a found (0, 0, 2, -4), the length is 2, the sign is -1 and the
    // offset error is |4 / 2 - 2| = 0.
    const double sign = cosine < 0 ? -1.0 : 1.0;
    cosine *= sign;
    int both = 0, either = 0;
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j) {
            if (!interior(i, j)) continue;
            const bool inTruth = room.labels[i * w + j] == f, inRegion = labels[i * w + j] == best;
            // Counts the intersection and the union over interior pixels only, so ragged region
            // borders do not lower the score.
            both += inTruth && inRegion;
            either += inTruth || inRegion;
        }
    // Rounding can push the cosine slightly above 1, where acos would return NaN.
    return {std::acos(std::min(1.0, cosine)) * 180 / kPi, std::fabs(sign * plane[3] / length - truth[3]),
            static_cast<double>(both) / either};
}

TEST(DepthPlaneSegmentation, RenderedRoomPlanesAreFound) {
    const test::RenderedDepthRoom room;
    const PointImage points = room.pointImage();
    DepthPlaneSegmentation out;
    // The three flags, in order, restrict the search to the centre window, let only the centre
    // tile seed, and list every region.
    segmentDepthPlanes(DepthPlaneSegmentationParameters(), points, PointImage(), out, false, false, true);
    ASSERT_EQ(out.labels.size(), std::size_t(640 * 480));
    ASSERT_EQ(out.planes.size(), out.regionSizes.size());

    // The RGB-D module's plane finder on the same points.
    const cv::Mat matrix(points.height, points.width, CV_32FC3, const_cast<std::uint8_t*>(points.pixels.data),
                         static_cast<size_t>(points.stride));
    // Uses blocks of 20 pixels and a minimum of 400, the sizes the segmentation's own tests rest
    // on, so the two results are comparable.
    cv::rgbd::RgbdPlane finder(cv::rgbd::RgbdPlane::RGBD_PLANE_METHOD_DEFAULT, 20, 400, 0.01, 0.0075, 0, 0);
    cv::Mat peerMask;
    std::vector<cv::Vec4f> peerPlanes;
    finder(matrix, peerMask, peerPlanes);
    // Copies the mask as one run of bytes, which gives it the same row by row indexing as
    // out.labels. This needs a continuous mask of one byte per pixel.
    const std::vector<std::uint8_t> peerLabels(peerMask.datastart, peerMask.dataend);
    std::vector<std::array<float, 4>> peer;
    for (const cv::Vec4f& p : peerPlanes) peer.push_back({p[0], p[1], p[2], p[3]});

    const int w = test::RenderedDepthRoom::kWidth, h = test::RenderedDepthRoom::kHeight;
    int checked = 0;
    for (std::size_t f = 0; f < room.faces.size(); ++f) {
        int area = 0;
        for (std::uint8_t l : room.labels) area += l == f;
        // Skips faces below 30720 of the 307200 pixels; the final check on the number of faces
        // keeps the loop from passing without having compared anything.
        if (area < w * h / 10) continue;
        ++checked;
        const FaceScore ours = scoreFace(room, f, out.labels, out.planes);
        const FaceScore theirs = scoreFace(room, f, peerLabels, peer);
        EXPECT_LE(ours.angle, 1.0) << f;
        EXPECT_LE(ours.offset, 0.01) << f;
        EXPECT_GE(ours.iou, 0.9) << f;
        // The peer comparison allows a small loss. If the peer found no plane at all, its
        // worst-case score meets these three bounds by itself and only the absolute ones above
        // still test anything.
        EXPECT_LE(ours.angle, theirs.angle + 0.2) << f;
        EXPECT_LE(ours.offset, theirs.offset + 0.002) << f;
        EXPECT_GE(ours.iou, theirs.iou - 0.02) << f;
        std::printf(
            "face %zu (%.3f of the image): angle %.3f (peer %.3f) deg, offset %.4f (%.4f) m, IoU %.4f "
            "(%.4f)\n",
            f, static_cast<double>(area) / (w * h), ours.angle, theirs.angle, ours.offset, theirs.offset,
            ours.iou, theirs.iou);
    }
    EXPECT_GE(checked, 3);
}

TEST(DepthPlaneSegmentation, NoValidPointGivesNothing) {
    const PointImage points = uniformImage(60, 40, {unknownFloat(), 0, 0});
    DepthPlaneSegmentation out;
    // Stale results are planted so that the checks below prove the call clears its output even
    // when it finds nothing.
    out.listedRegions = {3};
    out.planes = {{1, 2, 3, 4}};
    segmentDepthPlanes(DepthPlaneSegmentationParameters(), points, PointImage(), out, false, false, true);
    EXPECT_TRUE(out.planes.empty());
    EXPECT_TRUE(out.listedRegions.empty());
    EXPECT_TRUE(out.regionSizes.empty());
    EXPECT_EQ(std::count(out.labels.begin(), out.labels.end(), 255), 60 * 40);
}

TEST(DepthPlaneSegmentation, NoiseBandAlongTheDepth) {
    // A wall facing the camera at 2 m: the band is 0.0075 × 4 = 0.03 m.
    DepthNoisePlaneModel noise(0.0075f, 0.0f, 0.0f);
    // Measures the plain distance to the plane, as a reference for the model with the noise band.
    PointPlaneModel plain;
    for (PlaneModel* model : {static_cast<PlaneModel*>(&noise), static_cast<PlaneModel*>(&plain)}) {
        // Both models describe the plane z = 2, with the normal towards the camera. The x and y of
        // the probed points therefore have no influence.
        model->n = {0, 0, -1};
        model->d = 2.0f;
    }
    // Within the band the distance is zero, beyond it only the excess counts. The band follows the
    // point's own depth: at z = 2.02 it is 0.0306, which swallows 0.02, while at z = 2.05 it is
    // 0.0315 and leaves 0.0185 of the 0.05.
    struct Case {
        float z;
        float noiseDistance;
        float plainDistance;
    } cases[] = {{2.0f, 0, 0},
                 {2.02f, 0, 0.02f},
                 {1.975f, 0, 0.025f},
                 {2.05f, 0.05f - 0.0075f * 2.05f * 2.05f, 0.05f},
                 {1.9f, 0.1f - 0.0075f * 1.9f * 1.9f, 0.1f}};
    for (const Case& c : cases) {
        EXPECT_NEAR(noise.distance({0.1f, 0.2f, c.z}), c.noiseDistance, 1e-5) << c.z;
        EXPECT_NEAR(plain.distance({0.1f, 0.2f, c.z}), c.plainDistance, 1e-5) << c.z;
    }
}

TEST(DepthPlaneSegmentation, SmallRegionsAreRemoved) {
    // A flat patch of 20 × 20 (or 19 × 21) pixels inside an invalid image; the last row and
    // column are never examined, so the patch sits away from them.
    for (int columns : {20, 19}) {
        PointImage points = uniformImage(80, 60, {unknownFloat(), 0, 0});
        const PointImage plane = planeImage(80, 60, 1.0f);
        // Gives 20 x 20 = 400 pixels, exactly the minimum, or 19 x 21 = 399, one short of it.
        const int rows = columns == 20 ? 20 : 21;
        // Starting at 20 puts the 20 x 20 patch exactly on one tile, so its seed tile is full.
        for (int i = 20; i < 20 + rows; ++i)
            for (int j = 20; j < 20 + columns; ++j) points.row(i)[j] = plane.row(i)[j];
        DepthPlaneSegmentation out;
        segmentDepthPlanes(DepthPlaneSegmentationParameters(), points, PointImage(), out, false, false, true);
        const bool kept = columns * rows >= 400;
        ASSERT_EQ(out.planes.size(), kept ? 1u : 0u) << columns;
        // A rejected region must leave no trace: its pixels go back to 255 instead of keeping
        // label 0.
        const std::size_t labelled = std::count(out.labels.begin(), out.labels.end(), 0);
        EXPECT_EQ(labelled, kept ? 400u : 0u);
        if (kept) {
            EXPECT_EQ(out.regionSizes, (std::vector<std::int32_t>{400}));
            // The normal points to the camera, so the wall at z = 1 is (0, 0, -1, 1).
            EXPECT_NEAR(out.planes[0][2], -1.0f, 1e-4);
            EXPECT_NEAR(out.planes[0][3], 1.0f, 1e-4);
        }
    }
}

TEST(DepthPlaneSegmentation, RoughSeedsStopTheSearch) {
    // A plane with alternating depth offsets of ±1.1 cm: every tile's residual is above 1e-4.
    PointImage points = planeImage(80, 60, 1.0f);
    // The alternating sign averages out, so the fitted plane stays in place and the mean squared
    // residual is about 0.011 squared, or 1.21e-4.
    for (int i = 0; i < 60; ++i)
        for (int j = 0; j < 80; ++j) points.row(i)[j].z += ((i + j) % 2 == 0 ? 0.011f : -0.011f);
    DepthPlaneSegmentation out;
    DepthPlaneSegmentationParameters plain;
    // Without the quadratic term, a tolerance that grows with squared depth takes no part in the
    // outcome.
    plain.noiseQuadratic = 0.0;
    segmentDepthPlanes(plain, points, PointImage(), out, false, false, true);
    EXPECT_TRUE(out.planes.empty());
}

TEST(DepthPlaneSegmentation, EqualResidualsQueueOnce) {
    // Every tile of an exact plane has the residual 0: a neighbour offered once the first
    // tile is done waits alone, so the region grows one tile at a time and still covers the image.
    const PointImage points = planeImage(60, 40, 1.5f, 0.2f);
    const TilePlaneFits fits = fitTilePlanes(points, 20);
    // 60 / 20 = 3 columns and 40 / 20 = 2 rows.
    EXPECT_EQ(fits.columns, 3);
    EXPECT_EQ(fits.rows, 2);
    std::vector<std::uint8_t> visited;
    // Asking for the centre only yields the single tile (3 / 2, 2 / 2) = (1, 1), while visited
    // still gets one entry for each of the six tiles.
    const std::vector<SeedTile> centre = orderSeedTiles(fits, true, visited);
    ASSERT_EQ(centre.size(), 1u);
    EXPECT_EQ(centre[0].column, 1);
    EXPECT_EQ(centre[0].row, 1);
    EXPECT_EQ(visited.size(), 6u);

    DepthPlaneSegmentation out;
    segmentDepthPlanes(DepthPlaneSegmentationParameters(), points, PointImage(), out, false, false, true);
    ASSERT_EQ(out.planes.size(), 1u);
    // The last row and column are not examined, which leaves 59 x 39 of the 60 x 40 pixels.
    EXPECT_EQ(out.regionSizes[0], 59 * 39);
    EXPECT_EQ(out.listedRegions, (std::vector<std::int32_t>{0}));
}

TEST(DepthPlaneSegmentation, CentreRestriction) {
    // 320 x 240 in tiles of 20: the centre window spans tile columns 4 to 12 and rows 3 to 9,
    // both bounds included, and a region there needs a quarter of the usual 400 pixels.
    const PointImage plane = planeImage(320, 240, 1.2f);
    DepthPlaneSegmentation out;
    segmentDepthPlanes(DepthPlaneSegmentationParameters(), plane, PointImage(), out, true, false, false);
    ASSERT_EQ(out.planes.size(), 1u);
    // Nine tile columns by seven tile rows of 400 pixels each make 25200. The plane fills the
    // image, so only the window stops the region from growing.
    EXPECT_EQ(out.regionSizes, (std::vector<std::int32_t>{9 * 7 * 400}));
    EXPECT_EQ(out.listedRegions, (std::vector<std::int32_t>{0}));
    // Probes the window's corners: its first pixel (row 60, column 80) and last pixel (row 199,
    // column 259) are labelled, while row 59 and column 260 are already outside.
    EXPECT_EQ(out.labels[3 * 20 * 320 + 4 * 20], 0);
    EXPECT_EQ(out.labels[(9 * 20 + 19) * 320 + 12 * 20 + 19], 0);
    EXPECT_EQ(out.labels[(3 * 20 - 1) * 320 + 4 * 20], 255);
    EXPECT_EQ(out.labels[3 * 20 * 320 + 13 * 20], 255);

    // Patches of 10 x 10 and 10 x 9 pixels, one inside the window and one outside.
    for (const int rows : {10, 9}) {
        // Tile column 6 lies in the window and 1 does not; row 100 falls in tile row 5, inside it.
        // Only the patch that has 100 pixels and sits in the window may survive.
        for (const int tileColumn : {6, 1}) {
            PointImage points = uniformImage(320, 240, {unknownFloat(), 0, 0});
            for (int i = 100; i < 100 + rows; ++i)
                for (int j = 20 * tileColumn; j < 20 * tileColumn + 10; ++j)
                    points.row(i)[j] = plane.row(i)[j];
            segmentDepthPlanes(DepthPlaneSegmentationParameters(), points, PointImage(), out, true, false,
                               true);
            const bool kept = rows == 10 && tileColumn == 6;
            EXPECT_EQ(out.planes.size(), kept ? 1u : 0u) << rows << " " << tileColumn;
            EXPECT_EQ(std::count(out.labels.begin(), out.labels.end(), 255), 320 * 240 - (kept ? 100 : 0));
        }
    }

    // Only the centre tile (8, 6) may seed: a patch away from it is never grown.
    PointImage points = uniformImage(320, 240, {unknownFloat(), 0, 0});
    // Covers tiles (0, 0) to (1, 1), large enough to become a region if it were allowed to seed.
    for (int i = 0; i < 40; ++i)
        for (int j = 0; j < 40; ++j) points.row(i)[j] = plane.row(i)[j];
    segmentDepthPlanes(DepthPlaneSegmentationParameters(), points, PointImage(), out, false, true, true);
    EXPECT_TRUE(out.planes.empty());
    // This second patch starts on the centre tile, whose first pixel is row 120, column 160, and
    // the first patch stays in the image.
    for (int i = 120; i < 160; ++i)
        for (int j = 160; j < 200; ++j) points.row(i)[j] = plane.row(i)[j];
    segmentDepthPlanes(DepthPlaneSegmentationParameters(), points, PointImage(), out, false, true, true);
    ASSERT_EQ(out.planes.size(), 1u);
    EXPECT_EQ(out.labels[130 * 320 + 170], 0);
    EXPECT_EQ(out.labels[10 * 320 + 10], 255);
}

TEST(DepthPlaneSegmentation, RegionLimitAndListedRegions) {
    // Ten flat patches of 2 × 2 tiles, apart on a 16 × 12 tile grid, patch k at depth 1 + 0.1 k
    // with a checkerboard of ±0.5 (k + 1) mm. The centre window holds tile columns 4 to 11 and rows
    // 3 to 8: half of the patches lie inside it.
    const int spots[10][2] = {{1, 1}, {4, 4}, {13, 7}, {7, 7}, {10, 1},
                              {4, 7}, {7, 4}, {13, 4}, {1, 7}, {10, 4}};
    // Worked out by hand from the spots. Patch 4, for example, has its columns inside the window
    // but its rows 1 and 2 above it.
    const bool inWindow[10] = {false, true, false, true, false, true, true, false, false, true};
    PointImage points = uniformImage(320, 240, {unknownFloat(), 0, 0});
    for (int k = 0; k < 10; ++k)
        for (int i = 20 * spots[k][1]; i < 20 * spots[k][1] + 40; ++i)
            for (int j = 20 * spots[k][0]; j < 20 * spots[k][0] + 40; ++j) {
                // The ripple grows with k, so the patches have different residuals and their seeds
                // do not tie. The largest, 5 mm, gives 2.5e-5, still below the 1e-4 at which seeds
                // are refused.
                const float z = 1.0f + 0.1f * k + ((i + j) % 2 == 0 ? 0.0005f : -0.0005f) * (k + 1);
                points.row(i)[j] = {(j - 160) / 500.0f * z, (i - 120) / 500.0f * z, z};
            }
    for (const bool listAll : {false, true}) {
        DepthPlaneSegmentation out;
        segmentDepthPlanes(DepthPlaneSegmentationParameters(), points, PointImage(), out, false, false,
                           listAll);
        // Listing every region also raises the cap on regions from five to eight, so some of the
        // ten patches are left out in both runs.
        const std::size_t limit = listAll ? 8 : 5;
        ASSERT_EQ(out.planes.size(), limit) << listAll;
        EXPECT_EQ(out.regionSizes, std::vector<std::int32_t>(limit, 1600)) << listAll;
        // Which patch each region is, from its depth; the others were never grown.
        std::vector<int> regionOf(10, 255);
        std::vector<std::int32_t> listed;
        for (std::size_t r = 0; r < limit; ++r) {
            // For these frontal patches the plane's offset is the depth, so 1.3 maps back to patch
            // 3. Rounding absorbs fit errors below 5 cm.
            const int k = static_cast<int>(std::lround((out.planes[r][3] - 1.0f) / 0.1f));
            // Also fails if two regions report the same patch.
            ASSERT_TRUE(k >= 0 && k < 10 && regionOf[k] == 255) << r;
            regionOf[k] = static_cast<int>(r);
            // Without listAll, only regions in the centre window are expected, in ascending region
            // order.
            if (listAll || inWindow[k]) listed.push_back(static_cast<std::int32_t>(r));
        }
        EXPECT_EQ(out.listedRegions, listed) << listAll;
        for (int k = 0; k < 10; ++k) {
            const int centre = (20 * spots[k][1] + 20) * 320 + 20 * spots[k][0] + 20;
            // For a patch that was not grown, regionOf still holds 255, the label its pixels must
            // carry.
            EXPECT_EQ(out.labels[centre], regionOf[k]) << k;
        }
        EXPECT_EQ(std::count(out.labels.begin(), out.labels.end(), 255),
                  320 * 240 - 1600 * static_cast<int>(limit));
    }
}

}  // namespace
}  // namespace kv
