/*
 * Checks two-view geometry against exact points, OpenCV and hand-worked rays. The tests that need
 * cameras share one fixed pair and a few world points, which a helper projects into each view.
 * Matrices are stored column by column, so they are converted before OpenCV sees them. Correction
 * and linear triangulation get disturbed points, because on exact ones different methods would
 * agree anyway. The last test rebuilds a random sequence by hand to pin down its order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "planedetector/point_triangulator/reference_point_triangulator.h"
#include "core/math/small_svd.h"
#include "planedetector/primitives/two_view_geometry.h"

namespace kv {
namespace {

struct TwoCameras {
    Matrix3x3d r1, r2;
    Vector3d c1, c2;
};

// Two cameras 0.3 m apart, looking down at the floor from slightly different angles.
TwoCameras twoCameras() {
    // The columns are the camera's axes in the world. The third, (0, sin 1.1, cos 1.1), is about
    // (0, 0.89, 0.45), so with y pointing down the camera looks down and forward.
    const cv::Matx33d a =
        cv::Matx33d(1, 0, 0, 0, std::cos(1.1), std::sin(1.1), 0, -std::sin(1.1), std::cos(1.1));
    cv::Matx33d turn;
    cv::Rodrigues(cv::Vec3d(0.02, 0.1, -0.03), turn);
    const cv::Matx33d b = turn * a;
    TwoCameras cams;
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col) {
            // Element (row, col) goes to row + 3 * col. The helpers below index the same way, so
            // the layout can change only in all of them together.
            cams.r1[row + 3 * col] = a(row, col);
            cams.r2[row + 3 * col] = b(row, col);
        }
    cams.c1 = {0.0, 0.0, 0.0};
    cams.c2 = {0.25, -0.05, 0.15};
    return cams;
}

// Takes x into the camera with the transpose of r, whose column i starts at index 3 * i, then
// divides by depth. The depth p[2] must not be zero.
Vector2d normalisedOf(const Matrix3x3d& r, const Vector3d& c, const Vector3d& x) {
    Vector3d p;
    for (int i = 0; i < 3; ++i)
        p[i] = r[3 * i] * (x[0] - c[0]) + r[3 * i + 1] * (x[1] - c[1]) + r[3 * i + 2] * (x[2] - c[2]);
    return {p[0] / p[2], p[1] / p[2]};
}

cv::Matx33d toCv(const Matrix3x3d& m) {
    cv::Matx33d out;
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col) out(row, col) = m[row + 3 * col];
    return out;
}

const std::vector<Vector3d> kFloorPoints = {
    {0.1, 1.2, 0.5}, {-0.3, 1.2, 0.9}, {0.4, 1.2, 0.4}, {0.0, 0.8, 0.7}};

TEST(TwoViewGeometry, EssentialMatrixHasZeroResidualOnExactPoints) {
    const TwoCameras cams = twoCameras();
    const Matrix3x3d e = essentialFromPoses(cams.r1, cams.c1, cams.r2, cams.c2);
    for (const Vector3d& x : kFloorPoints) {
        const Vector2d a = normalisedOf(cams.r1, cams.c1, x);
        const Vector2d b = normalisedOf(cams.r2, cams.c2, x);
        // The matrix takes the second view's point to a line in the first view, so the value
        // checked is a^T E b. Swapping the views would need the transpose.
        const cv::Vec3d residual = toCv(e) * cv::Vec3d(b[0], b[1], 1.0);
        EXPECT_NEAR(a[0] * residual[0] + a[1] * residual[1] + residual[2], 0.0, 1e-14);
    }
}

TEST(TwoViewGeometry, OptimalCorrectionAgreesWithOpenCv) {
    const TwoCameras cams = twoCameras();
    const Matrix3x3d e = essentialFromPoses(cams.r1, cams.c1, cams.r2, cams.c2);
    std::mt19937 engine(5);
    std::normal_distribution<double> noise(0.0, 0.002);
    for (const Vector3d& x : kFloorPoints) {
        Vector2d a = normalisedOf(cams.r1, cams.c1, x);
        Vector2d b = normalisedOf(cams.r2, cams.c2, x);
        // The noise moves each pair off the epipolar constraint; without it there would be nothing
        // to correct, and the ratio check below would compare rounding errors.
        for (double& value : a) value += noise(engine);
        for (double& value : b) value += noise(engine);
        Vector2d ca, cb;
        correctCorrespondenceOptimal(e, a, b, ca, cb);
        // OpenCV relates its second points to its first as x2^T F x1 = 0: F = E^T, reference first.
        const cv::Mat f(toCv(e).t());
        cv::Mat first(1, 1, CV_64FC2, cv::Scalar(a[0], a[1]));
        cv::Mat second(1, 1, CV_64FC2, cv::Scalar(b[0], b[1]));
        cv::Mat newFirst, newSecond;
        cv::correctMatches(f, first, second, newFirst, newSecond);
        const cv::Vec2d refA = newFirst.at<cv::Vec2d>(0), refB = newSecond.at<cv::Vec2d>(0);
        EXPECT_NEAR(ca[0], refA[0], 1e-9);
        EXPECT_NEAR(ca[1], refA[1], 1e-9);
        EXPECT_NEAR(cb[0], refB[0], 1e-9);
        EXPECT_NEAR(cb[1], refB[1], 1e-9);
        const double before = cv::sampsonDistance(cv::Vec3d(a[0], a[1], 1), cv::Vec3d(b[0], b[1], 1), f);
        const double after = cv::sampsonDistance(cv::Vec3d(ca[0], ca[1], 1), cv::Vec3d(cb[0], cb[1], 1), f);
        EXPECT_LT(after, before * 1e-6);
    }
}

TEST(TwoViewGeometry, LinearTriangulationAgreesWithOpenCv) {
    const TwoCameras cams = twoCameras();
    const cv::Matx33d k(450, 0, 320, 0, 450, 240, 0, 0, 1);
    auto projection = [&k](const Matrix3x3d& r, const Vector3d& c) {
        // The pose maps camera to world, so the projection needs its inverse: the transposed
        // rotation and -R^T c, with k in front to give pixels.
        const cv::Matx33d rt = toCv(r).t();
        const cv::Vec3d t = -(rt * cv::Vec3d(c[0], c[1], c[2]));
        cv::Matx34d rtT(rt(0, 0), rt(0, 1), rt(0, 2), t[0], rt(1, 0), rt(1, 1), rt(1, 2), t[1], rt(2, 0),
                        rt(2, 1), rt(2, 2), t[2]);
        return cv::Matx34d(k * rtT);
    };
    const cv::Matx34d p1 = projection(cams.r1, cams.c1), p2 = projection(cams.r2, cams.c2);
    Matrix4x4d m1{}, m2{};
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 4; ++col) {
            m1[row + 4 * col] = p1(row, col);
            m2[row + 4 * col] = p2(row, col);
        }
    // A fourth row of 0, 0, 0, 1 completes each 3x4 projection.
    m1[15] = m2[15] = 1.0;
    for (const Vector3d& x : kFloorPoints) {
        const cv::Vec3d q1 = p1 * cv::Vec4d(x[0], x[1], x[2], 1), q2 = p2 * cv::Vec4d(x[0], x[1], x[2], 1);
        // Half a pixel of disagreement between the two views.
        const Vector2d a = {q1[0] / q1[2] + 0.5, q1[1] / q1[2]};
        const Vector2d b = {q2[0] / q2[2], q2[1] / q2[2] - 0.5};
        Vector3d ours;
        ASSERT_TRUE(triangulateLinear(m1, m2, a, b, ours));
        cv::Mat reference;
        cv::triangulatePoints(cv::Mat(p1), cv::Mat(p2), cv::Mat(cv::Vec2d(a[0], a[1])),
                              cv::Mat(cv::Vec2d(b[0], b[1])), reference);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(ours[i], reference.at<double>(i) / reference.at<double>(3), 1e-9);
    }
}

TEST(TwoViewGeometry, MidpointBehindTheFirstCameraIsWrittenButFails) {
    Vector3d out;
    // Two rays that meet at (0, 0, -1), behind both centres.
    EXPECT_FALSE(triangulateMidpoint({0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {1, 0, 1}, out));
    EXPECT_NEAR(out[2], -1.0, 1e-12);
    // With the second direction turned to (-1, 0, 1) the rays meet at (0, 0, 1), ahead of both
    // centres.
    EXPECT_TRUE(triangulateMidpoint({0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {-1, 0, 1}, out));
    EXPECT_TRUE(triangulateRaysLeastSquares({0, 0, 0}, {1, 0, 0}, {0, 0, 1},
                                            {-std::sqrt(0.5), 0, std::sqrt(0.5)}, out));
    EXPECT_NEAR(out[2], 1.0, 1e-12);
}

TEST(TwoViewGeometry, PolarDeviatesFollowTheEnginesOutputs) {
    std::mt19937 engine(0);
    PolarNormalDeviates deviates(engine, 0.5);
    std::mt19937 copy(0);
    // Each uniform takes two 32-bit outputs, the low word first, divides the 64-bit value by 2^64
    // and maps it to the range from -1 to 1. Reading the words the other way round would give
    // another sequence.
    auto uniform = [&copy] {
        const double w1 = copy(), w2 = copy();
        return 2.0 * ((w1 + w2 * 4294967296.0) / 18446744073709551616.0) - 1.0;
    };
    double u, v, s;
    do {
        u = uniform();
        v = uniform();
        s = u * u + v * v;
    } while (s >= 1.0);
    const double m = std::sqrt(-2.0 * std::log(s) / s);
    // One accepted pair gives two deviates, u first, each scaled by 0.5. Equality is exact, so
    // even regrouping the arithmetic may fail here.
    EXPECT_EQ(deviates.next(), u * m * 0.5);
    EXPECT_EQ(deviates.next(), v * m * 0.5);
    // The first pair of outputs of the seed-0 engine; u is their combination.
    EXPECT_EQ(std::mt19937(0)(), 2357136044u);
}

}  // namespace
}  // namespace kv
