/*
 * Compares the plane fits with independent references: an SVD, planes known in advance, and Open3D
 * on a rendered floor. Planes are (a, b, c, d) with n . x + d = 0, and the plain fits leave the
 * sign of n open, so their checks ignore or align it; orientPlaneToNormals and the two robust fits
 * settle it from a list of normals. The fits also differ on too little input: the least-squares
 * ones give NaN, the reweighted one gives a zero plane, and random sampling falls back to least
 * squares below ten points.
 */
#include "roomlayout/plane_fitting.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <Eigen/Geometry>
#include <Eigen/SVD>
#include <cmath>
#include <cstdio>
#include <open3d/geometry/PointCloud.h>
#include <open3d/utility/Random.h>
#include <random>

#include "../support/rendered_depth_room.h"

namespace kv {
namespace {

// Points near the plane n . x + d = 0 with Gaussian offsets along n.
std::vector<Point3f> noisyPlanePoints(const Eigen::Vector3f& n, float d, int count, float sigma,
                                      unsigned seed) {
    // n must have length 1, or -d * n would not lie on the plane. The points cover a 4 x 4 square
    // centred on the plane's nearest point to the origin.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> spread(-2.0f, 2.0f);
    std::normal_distribution<float> noise(0.0f, sigma);
    const Eigen::Vector3f u = n.unitOrthogonal(), v = n.cross(u);
    std::vector<Point3f> points;
    for (int k = 0; k < count; ++k) {
        const Eigen::Vector3f p = -d * n + spread(rng) * u + spread(rng) * v + noise(rng) * n;
        points.push_back({p.x(), p.y(), p.z()});
    }
    return points;
}

// Treats n and -n as the same direction, so the result lies between 0 and 90 degrees. The clamp
// keeps rounding from taking the cosine past 1 and acos to NaN.
double angleDegrees(const PlaneEquation& plane, const Eigen::Vector3d& n) {
    const Eigen::Vector3d m(plane.a, plane.b, plane.c);
    return std::acos(std::min(1.0, std::fabs(m.normalized().dot(n.normalized())))) * 180.0 / M_PI;
}

TEST(PlaneFitting, LeastSquaresNormalMatchesSvdOfCentredPoints) {
    const std::vector<Point3f> points =
        noisyPlanePoints(Eigen::Vector3f(0.3f, -0.9f, 0.2f).normalized(), 1.4f, 500, 0.02f, 3);
    Eigen::MatrixXd centred(points.size(), 3);
    for (std::size_t k = 0; k < points.size(); ++k)
        centred.row(k) << points[k][0], points[k][1], points[k][2];
    // Without removing the mean, the SVD would describe the best plane through the origin and not
    // the one through the points.
    const Eigen::RowVector3d mean = centred.colwise().mean();
    centred.rowwise() -= mean;
    // Singular values are sorted from large to small, so the third right vector is the direction
    // in which the points spread least: the plane's normal.
    const Eigen::Vector3d reference =
        Eigen::JacobiSVD<Eigen::MatrixXd>(centred, Eigen::ComputeThinV).matrixV().col(2);

    const PlaneEquation plane = fitPlaneLeastSquares(points);
    EXPECT_NEAR(std::hypot(plane.a, plane.b, plane.c), 1.0, 1e-5);
    EXPECT_LT(angleDegrees(plane, reference), 1e-3);
    // The SVD may return the normal either way round, so d is compared after aligning the signs.
    // The reference d follows from the plane passing through the mean.
    const double sign = Eigen::Vector3d(plane.a, plane.b, plane.c).dot(reference) > 0 ? 1.0 : -1.0;
    EXPECT_NEAR(plane.d, -sign * reference.dot(mean.transpose()), 1e-5);
}

TEST(PlaneFitting, FourPointsAndDegenerateInput) {
    const PlaneEquation plane = fitPlaneLeastSquares({{0, 1, 0}, {1, 1, 0}, {0, 1, 1}, {1, 1, 1}});
    EXPECT_NEAR(std::fabs(plane.b), 1.0, 1e-6);
    EXPECT_NEAR(plane.a, 0.0, 1e-6);
    EXPECT_NEAR(plane.c, 0.0, 1e-6);
    EXPECT_NEAR(plane.d, -plane.b, 1e-6);

    // No points, or weights that sum to 0, leave the mean undefined. The result is NaN here and
    // not a zero plane, so callers have to test for it.
    EXPECT_TRUE(std::isnan(fitPlaneLeastSquares({}).a));
    EXPECT_TRUE(std::isnan(fitPlaneWeightedLeastSquares({{0, 1, 0}, {1, 1, 0}, {0, 1, 1}}, {0, 0, 0}).d));
}

TEST(PlaneFitting, WeightedFitIgnoresZeroWeightPoints) {
    // Four points lie on y = 2; the fifth is far off but has weight 0. On y = 2 the equation b * y
    // + d = 0 gives d = -2b for either sign of b.
    std::vector<Point3f> points = {{0, 2, 0}, {1, 2, 0}, {0, 2, 1}, {1, 2, 1}, {5, -3, 7}};
    const PlaneEquation plane = fitPlaneWeightedLeastSquares(points, {1, 2, 1, 3, 0});
    EXPECT_NEAR(std::fabs(plane.b), 1.0, 1e-6);
    EXPECT_NEAR(plane.d, -2.0 * plane.b, 1e-6);
}

TEST(PlaneFitting, OrientationTable) {
    const PlaneEquation plane{0, 1, 0, -1};
    // The plane is flipped only when more normals disagree with it than agree. Two against one
    // flips it; one against one, or no normals at all, leaves it alone.
    struct Case {
        std::vector<Point3f> normals;
        double expectedB;
    } cases[] = {
        {{{0, -1, 0}, {0, -1, 0}, {0, 1, 0}}, -1.0},
        {{{0, -1, 0}, {0, 1, 0}}, 1.0},
        {{}, 1.0},
        // Perpendicular and NaN normals disagree.
        {{{1, 0, 0}, {NAN, 0, 0}, {0, 1, 0}}, -1.0},
    };
    for (const Case& c : cases) {
        const PlaneEquation oriented = orientPlaneToNormals(plane, c.normals);
        EXPECT_EQ(oriented.b, c.expectedB);
        // A flip must negate d together with the normal, or the result would be a different plane.
        EXPECT_EQ(oriented.d, -c.expectedB);
    }
}

TEST(PlaneFitting, ReweightedFitNeedsThreePointsAndRejectsOutliers) {
    const std::vector<Point3f> up = {{0, -1, 0}};
    const PlaneEquation two = fitPlaneIterativelyReweighted({{0, 1, 0}, {1, 1, 0}}, up);
    EXPECT_EQ(two.a, 0.0);
    EXPECT_EQ(two.b, 0.0);
    EXPECT_EQ(two.c, 0.0);
    EXPECT_EQ(two.d, 0.0);

    std::vector<Point3f> points = noisyPlanePoints(Eigen::Vector3f(0, -1, 0), 1.5f, 200, 0.005f, 11);
    // These two points lie about 1.0 and 0.9 off the plane y = 1.5. Among 202 points they pull the
    // plain mean height by about 1.9 / 202 = 0.009, several times the 0.002 allowed to the robust
    // fit.
    points.push_back({0.0f, 0.5f, 0.0f});
    points.push_back({1.0f, 0.6f, 1.0f});
    const PlaneEquation robust =
        fitPlaneIterativelyReweighted(points, std::vector<Point3f>(points.size(), {0, -1, 0}));
    EXPECT_LT(robust.b, 0.0);
    EXPECT_LT(angleDegrees(robust, {0, -1, 0}), 0.2);
    EXPECT_NEAR(robust.d / -robust.b, 1.5, 2e-3);
    const PlaneEquation plain = fitPlaneLeastSquares(points);
    EXPECT_GT(std::fabs(-plain.d / plain.b - 1.5), 3 * std::fabs(-robust.d / robust.b - 1.5));
}

TEST(PlaneFitting, ReweightedFitKeepsAnExactPlane) {
    // Every residual is zero, so the spread of the residuals is zero too.
    const std::vector<Point3f> points = {{0, 1, 0}, {1, 1, 0}, {0, 1, 1}, {1, 1, 1}, {2, 1, 3}};
    // Scaling residuals by a zero spread would give 0 / 0 and NaN weights, so the exact plane must
    // come through untouched. One normal for five points is enough to orient it.
    const PlaneEquation plane = fitPlaneIterativelyReweighted(points, {{0, -1, 0}});
    EXPECT_EQ(plane.a, 0.0);
    EXPECT_EQ(plane.b, -1.0);
    EXPECT_EQ(plane.c, 0.0);
    EXPECT_EQ(plane.d, 1.0);
}

TEST(PlaneFitting, RandomSamplingTable) {
    std::vector<Point3f> floor = noisyPlanePoints(Eigen::Vector3f(0, -1, 0), 1.6f, 9, 0.01f, 5);
    const std::vector<Point3f> up = {{0, -1, 0}};
    // Nine points are one short of sampling, so the result must equal the oriented least-squares
    // fit exactly.
    const PlaneEquation nine = fitPlaneRandomSampling(floor, up);
    const PlaneEquation oriented = orientPlaneToNormals(fitPlaneLeastSquares(floor), up);
    EXPECT_EQ(nine.a, oriented.a);
    EXPECT_EQ(nine.d, oriented.d);

    // A tenth point far off the plane: least squares would tilt, sampling keeps the floor.
    floor.push_back({0.0f, 0.0f, 0.0f});
    // Of all ways to pick 5 of the 10 points, half leave the outlier out, so 20 trials are very
    // likely to include a sample from the floor alone.
    const PlaneEquation ten = fitPlaneRandomSampling(floor, up);
    EXPECT_LT(angleDegrees(ten, {0, -1, 0}), 2.0);
    EXPECT_NEAR(ten.d, 1.6, 0.02);
}

TEST(PlaneFitting, RandomSamplingIsRepeatableAndRobust) {
    std::vector<Point3f> points =
        noisyPlanePoints(Eigen::Vector3f(0.1f, -1.0f, 0.05f).normalized(), 1.2f, 800, 0.01f, 7);
    // A wall at x = 2 that makes up 200 of the 1000 points.
    const std::vector<Point3f> clutter = noisyPlanePoints(Eigen::Vector3f(1, 0, 0), -2.0f, 200, 0.01f, 8);
    points.insert(points.end(), clutter.begin(), clutter.end());
    const std::vector<Point3f> up(points.size(), {0, -1, 0});
    const PlaneEquation first = fitPlaneRandomSampling(points, up);
    // Exact equality needs the random sequence to start afresh on each call; a generator that kept
    // its state between calls would draw other samples here.
    const PlaneEquation second = fitPlaneRandomSampling(points, up);
    EXPECT_EQ(first.a, second.a);
    EXPECT_EQ(first.b, second.b);
    EXPECT_EQ(first.c, second.c);
    EXPECT_EQ(first.d, second.d);
    EXPECT_LT(first.b, 0.0);
    EXPECT_LT(angleDegrees(first, Eigen::Vector3d(0.1, -1.0, 0.05)), 0.5);
    EXPECT_NEAR(first.d, 1.2, 5e-3);

    // Too few points near any trial plane: no plane.
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> scatter(-100.0f, 100.0f);
    std::vector<Point3f> cloud;
    // 400 points in a cube of side 200 are very sparse: a level slab 0.1 thick holds about 0.2 of
    // them on average, so a trial plane finds hardly more than its own sample.
    for (int k = 0; k < 400; ++k) cloud.push_back({scatter(rng), scatter(rng), scatter(rng)});
    const PlaneEquation none = fitPlaneRandomSampling(cloud, {});
    EXPECT_EQ(none.a, 0.0);
    EXPECT_EQ(none.b, 0.0);
    EXPECT_EQ(none.d, 0.0);
}

// Precision is the share of the points near the plane that are floor; recall is the share of the
// floor points that are near the plane.
struct InlierScore {
    double precision, recall;
};

// Both sides' inliers are the points within the band of the plane each returns, so the scores
// compare the planes and not how each side lists its points.
InlierScore scoreInliers(const std::vector<Point3f>& points, const std::vector<bool>& isFloor,
                         const Eigen::Vector4d& plane) {
    const double length = plane.head<3>().norm();
    std::size_t found = 0, foundFloor = 0, floor = 0;
    for (std::size_t k = 0; k < points.size(); ++k) {
        const double distance = std::fabs(plane[0] * points[k][0] + plane[1] * points[k][1] +
                                          plane[2] * points[k][2] + plane[3]) /
                                length;
        const bool inlier = distance < 0.05;
        found += inlier;
        foundFloor += inlier && isFloor[k];
        floor += isFloor[k];
    }
    // A plane with no points near it gives 0 / 0, a NaN precision, and that fails the comparison
    // at the end of the test.
    return {static_cast<double>(foundFloor) / found, static_cast<double>(foundFloor) / floor};
}

struct PlaneError {
    double degrees, offset;
};

// truth must have a unit normal, since only plane is divided by its length. For example, (0, 2, 0,
// -3.2) against (0, -1, 0, 1.6) has sign -1 and length 2, which gives cosine 1 and offset |1.6 -
// 1.6| = 0.
PlaneError planeError(const Eigen::Vector4d& plane, const std::array<double, 4>& truth) {
    const Eigen::Vector3d n(truth[0], truth[1], truth[2]);
    const double length = plane.head<3>().norm();
    const double sign = plane.head<3>().dot(n) > 0 ? 1.0 : -1.0;
    const double cosine = std::min(1.0, sign * plane.head<3>().dot(n) / length);
    return {std::acos(cosine) * 180.0 / M_PI, std::fabs(sign * plane[3] / length - truth[3])};
}

TEST(PlaneFitting, RandomSamplingMatchesOpen3dOnTheRenderedFloor) {
    // Every floor pixel of the rendered room, then one wall or box pixel in every few, so that a
    // fifth of all points lie off the floor.
    const test::RenderedDepthRoom room;
    const PointImage image = room.pointImage();
    std::vector<Point3f> points;
    std::vector<bool> isFloor;
    std::vector<Point3f> clutter;
    for (int i = 0; i < test::RenderedDepthRoom::kHeight; ++i) {
        for (int j = 0; j < test::RenderedDepthRoom::kWidth; ++j) {
            const std::uint8_t face = room.labels[i * test::RenderedDepthRoom::kWidth + j];
            const KVVector3<float>& p = image.row(i)[j];
            if (face == 0) {
                points.push_back({p.x, p.y, p.z});
                isFloor.push_back(true);
            } else if (face != test::RenderedDepthRoom::kNoFace) {
                clutter.push_back({p.x, p.y, p.z});
            }
        }
    }
    // A quarter of the floor count, added to the floor itself, makes one fifth of the total.
    const std::size_t outliers = points.size() / 4;
    ASSERT_GE(clutter.size(), outliers);
    for (std::size_t k = 0; k < outliers; ++k) {
        // Spreads the picks evenly over the clutter: 4 picks from 10 take entries 0, 2, 5 and 7.
        // The assertion above keeps the stride at 1 or more, so no entry is taken twice.
        points.push_back(clutter[k * clutter.size() / outliers]);
        isFloor.push_back(false);
    }

    // Ours: 20 samples of 5 points from its fixed seed, the band 0.05 m, each trial's inliers
    // refitted by least squares and the refit with the smallest mean squared distance returned.
    const PlaneEquation fitted = fitPlaneRandomSampling(points, {});
    const Eigen::Vector4d ours(fitted.a, fitted.b, fitted.c, fitted.d);

    // Open3D: 20 samples of 3 points (probability 1 keeps it from stopping earlier), the same band,
    // seeded, on one thread; it keeps the sample plane with the most inliers and returns their
    // least-squares refit.
    open3d::geometry::PointCloud cloud;
    for (const Point3f& p : points) cloud.points_.emplace_back(p[0], p[1], p[2]);
    // The thread count is a process-wide setting, so it is saved and put back for the tests that
    // follow. With several threads the order of the random draws could change between runs in
    // spite of the seed.
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    open3d::utility::random::Seed(1664);
    const Eigen::Vector4d peer = std::get<0>(cloud.SegmentPlane(0.05, 3, 20, 1.0));
    omp_set_num_threads(threads);

    const std::array<double, 4> truth = room.cameraPlane(0);
    const PlaneError oursError = planeError(ours, truth), peerError = planeError(peer, truth);
    const InlierScore oursScore = scoreInliers(points, isFloor, ours),
                      peerScore = scoreInliers(points, isFloor, peer);
    std::printf(
        "points %zu; ours: %.4f deg, %.2f mm, precision %.4f, recall %.4f; "
        "Open3D: %.4f deg, %.2f mm, precision %.4f, recall %.4f\n",
        points.size(), oursError.degrees, oursError.offset * 1e3, oursScore.precision, oursScore.recall,
        peerError.degrees, peerError.offset * 1e3, peerScore.precision, peerScore.recall);
    // The errors are held to fixed limits against the true plane, while the scores only have to
    // stay within 0.01 of Open3D's, so a better result never fails.
    EXPECT_LT(oursError.degrees, 0.5);
    EXPECT_LT(oursError.offset, 0.005);
    EXPECT_GE(oursScore.precision, peerScore.precision - 0.01);
    EXPECT_GE(oursScore.recall, peerScore.recall - 0.01);
}

}  // namespace
}  // namespace kv
