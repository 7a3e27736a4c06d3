/*
 * Checks the conversions between quaternions, rotation matrices, rotation vectors, angle-axis
 * pairs and Euler angles, together with the quaternion product and inverse. Three references are
 * used: the formulas written out in scalar form for bit-exact comparison, Eigen, and OpenCV's
 * Rodrigues. kv quaternions are x, y, z, w and kv matrices are column-major, with element (row,
 * col) at row + 3 * col. The helpers at the top translate between these layouts, so a mistake
 * there would look like a failure in the library.
 */
#include "core/math/rotation.h"

#include <cmath>
#include <cstring>
#include <random>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include "../../support/edge_case_floats.h"

namespace {

using kv::Quaternionf;

// Eigen's constructor takes w first, unlike the field order of kv::Quaternionf.
Eigen::Quaternionf toEigen(const Quaternionf& q) {
    return Eigen::Quaternionf(q.w, q.x, q.y, q.z);
}

// The comparison is by component, so q and -q count as different although they are the same
// rotation. Callers have to supply a reference with a matching sign.
void expectQuaternionNear(const Quaternionf& q, const Eigen::Quaternionf& e, float tolerance) {
    EXPECT_NEAR(q.x, e.x(), tolerance);
    EXPECT_NEAR(q.y, e.y(), tolerance);
    EXPECT_NEAR(q.z, e.z(), tolerance);
    EXPECT_NEAR(q.w, e.w(), tolerance);
}

// The normal draws give w either sign, so quaternions from both hemispheres reach the tests.
Quaternionf randomUnitQuaternion(std::mt19937& rng) {
    std::normal_distribution<float> normal;
    Eigen::Quaternionf q(normal(rng), normal(rng), normal(rng), normal(rng));
    q.normalize();
    return Quaternionf{q.x(), q.y(), q.z(), q.w()};
}

// Column-major 3x3 from a rotation vector through OpenCV.
kv::Matrix3f rodriguesMatrix(const VL::Vector3<float>& r) {
    // The input is double because Rodrigues returns its result in the input's depth, and m is read
    // below with at<double>.
    cv::Mat rvec = (cv::Mat_<double>(3, 1) << r.x, r.y, r.z), m;
    cv::Rodrigues(rvec, m);
    kv::Matrix3f out;
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col) out[row + 3 * col] = static_cast<float>(m.at<double>(row, col));
    return out;
}

VL::Vector3<float> rodriguesVector(const kv::Matrix3f& r) {
    // As in the other direction, a double matrix makes rvec double. The result carries no trace of
    // a quaternion's sign, since q and -q share one matrix.
    cv::Mat m(3, 3, CV_64F), rvec;
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col) m.at<double>(row, col) = r[row + 3 * col];
    cv::Rodrigues(m, rvec);
    return {static_cast<float>(rvec.at<double>(0)), static_cast<float>(rvec.at<double>(1)),
            static_cast<float>(rvec.at<double>(2))};
}

// The product and the matrix written out in scalar form.
Quaternionf scalarProduct(const Quaternionf& a, const Quaternionf& b) {
    // The order of the terms is part of the reference. Float sums round after each step, so
    // regrouping them can change the last bit and fail the bitwise test.
    return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
            a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

kv::Matrix3f scalarMatrix(const Quaternionf& q) {
    const float x = q.x, y = q.y, z = q.z, w = q.w;
    // The entries are listed column by column, so each printed row is a column of the matrix:
    // out[1] = 2 * (x * y + w * z) is row 1, column 0.
    return {1.f - 2.f * (y * y + z * z), 2.f * (x * y + w * z),       2.f * (x * z - w * y),
            2.f * (x * y - w * z),       1.f - 2.f * (x * x + z * z), 2.f * (y * z + w * x),
            2.f * (x * z + w * y),       2.f * (y * z - w * x),       1.f - 2.f * (x * x + y * y)};
}

}  // namespace

TEST(Rotation, ProductAndMatrixKeepTheirBits) {
    using kv::test::sameBitsOrBothNaN;
    kv::test::EdgeCaseFloats floats(24);
    const int kDensities[] = {0, 2, 8, 32};
    int productMismatches = 0, matrixMismatches = 0;
    for (int i = 0; i < 300000; ++i) {
        // Cycling by i % 4 gives each of the four densities 75000 of the 300000 cases.
        const int density = kDensities[i % 4];
        // Braced initialisers are evaluated left to right, so the components are drawn in a fixed
        // order and a reported case number can be reproduced.
        const Quaternionf a{floats.next(density), floats.next(density), floats.next(density),
                            floats.next(density)};
        const Quaternionf b{floats.next(density), floats.next(density), floats.next(density),
                            floats.next(density)};
        const Quaternionf product = kv::quaternionProduct(a, b), expected = scalarProduct(a, b);
        // The counter sits behind && and advances only on a mismatch. The first five are reported
        // one by one; later ones are still counted, so the totals checked after the loop are
        // complete.
        if (!(sameBitsOrBothNaN(product.x, expected.x) && sameBitsOrBothNaN(product.y, expected.y) &&
              sameBitsOrBothNaN(product.z, expected.z) && sameBitsOrBothNaN(product.w, expected.w)) &&
            ++productMismatches <= 5)
            ADD_FAILURE() << "product, case " << i;
        const kv::Matrix3f matrix = kv::rotationMatrixFromQuaternion(a), expectedMatrix = scalarMatrix(a);
        bool sameMatrix = true;
        for (int k = 0; k < 9; ++k)
            sameMatrix = sameMatrix && sameBitsOrBothNaN(matrix[k], expectedMatrix[k]);
        if (!sameMatrix && ++matrixMismatches <= 5) ADD_FAILURE() << "matrix, case " << i;
    }
    EXPECT_EQ(productMismatches, 0);
    EXPECT_EQ(matrixMismatches, 0);
}

TEST(Rotation, ProductAndInverseMatchEigen) {
    std::mt19937 rng(7);
    std::normal_distribution<float> normal;
    for (int i = 0; i < 50; ++i) {
        const Quaternionf a{normal(rng), normal(rng), normal(rng), normal(rng)};
        const Quaternionf b{normal(rng), normal(rng), normal(rng), normal(rng)};
        expectQuaternionNear(kv::quaternionProduct(a, b), toEigen(a) * toEigen(b), 1e-5f);
        // The inputs are not of unit length, so the conjugate alone would fail: it has to be
        // divided by the squared norm. For (0, 0, 0, 2) the inverse has w = 2 / 4 = 0.5.
        expectQuaternionNear(kv::quaternionInverse(a), toEigen(a).inverse(), 1e-5f);
    }
}

TEST(Rotation, InverseOfZeroOrNanIsZero) {
    const float nan = std::nanf("");
    // The squared norm is 0 in the first case and NaN in the other two, so there is nothing to
    // divide by. The result is exact zeros, which is not a rotation, and a caller can test for it.
    for (const Quaternionf& q :
         {Quaternionf{0, 0, 0, 0}, Quaternionf{nan, 0, 0, 1}, Quaternionf{0, 0, 0, nan}}) {
        const Quaternionf r = kv::quaternionInverse(q);
        EXPECT_EQ(r.x, 0.f);
        EXPECT_EQ(r.y, 0.f);
        EXPECT_EQ(r.z, 0.f);
        EXPECT_EQ(r.w, 0.f);
    }
}

TEST(Rotation, MatrixFromQuaternionMatchesEigenAndDoesNotNormalise) {
    std::mt19937 rng(11);
    for (int i = 0; i < 50; ++i) {
        const Quaternionf q = randomUnitQuaternion(rng);
        const kv::Matrix3f r = kv::rotationMatrixFromQuaternion(q);
        const Eigen::Matrix3f e = toEigen(q).toRotationMatrix();
        // k % 3 is the row and k / 3 the column: k = 5 is row 2, column 1.
        for (int k = 0; k < 9; ++k) EXPECT_NEAR(r[k], e(k % 3, k / 3), 1e-6f);
        // The double overload gets widened float values and is compared with a float matrix, so
        // its tolerance stays at float size.
        const kv::Matrix3d rd = kv::rotationMatrixFromQuaternion(kv::Quaterniond{q.x, q.y, q.z, q.w});
        for (int k = 0; k < 9; ++k) EXPECT_NEAR(rd[k], e(k % 3, k / 3), 1e-6);
    }
    // (1, 0, 0, 1) has squared norm 2: the formula is used as it stands.
    const kv::Matrix3f r = kv::rotationMatrixFromQuaternion(Quaternionf{1, 0, 0, 1});
    // With x = w = 1 and y = z = 0, the diagonal is 1, 1 - 2 = -1 and -1, and the off-diagonal
    // terms 2 * w * x give 2 at [5] and -2 at [7]. Normalising first would give a quarter turn
    // about x instead.
    const kv::Matrix3f expected = {1, 0, 0, 0, -1, 2, 0, -2, -1};
    for (int k = 0; k < 9; ++k) EXPECT_EQ(r[k], expected[k]) << k;
}

TEST(Rotation, QuaternionFromMatrixBranches) {
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const Quaternionf qi = kv::quaternionFromRotationMatrix(identity);
    EXPECT_EQ(qi.x, 0.f);
    EXPECT_EQ(qi.y, 0.f);
    EXPECT_EQ(qi.z, 0.f);
    EXPECT_EQ(qi.w, 1.f);
    const float halfTurnX[9] = {1, 0, 0, 0, -1, 0, 0, 0, -1};
    // The trace is 1 - 1 - 1 = -1, so 1 + trace is 0 and w cannot serve as the divisor. The
    // largest diagonal entry has to lead: x = sqrt(1 + 1 + 1 + 1) / 2 = 1.
    const Quaternionf qx = kv::quaternionFromRotationMatrix(halfTurnX);
    EXPECT_EQ(qx.x, 1.f);
    EXPECT_EQ(qx.y, 0.f);
    EXPECT_EQ(qx.z, 0.f);
    EXPECT_EQ(qx.w, 0.f);

    // Both branches against Eigen's own conversion (the same algorithm), up to the sign of q.
    std::mt19937 rng(3);
    for (int i = 0; i < 200; ++i) {
        const Eigen::Matrix3f m = toEigen(randomUnitQuaternion(rng)).toRotationMatrix();
        const Quaternionf q = kv::quaternionFromRotationMatrix(m.data());
        // The reference is rebuilt from m instead of reusing the random quaternion, whose sign the
        // matrix does not keep. With the same algorithm on both sides the signs agree and the
        // components can be compared directly.
        const Eigen::Quaternionf e(m);
        expectQuaternionNear(q, e, 1e-6f);
    }
}

TEST(Rotation, AngleAxis) {
    const float zeroAxis[3] = {0, 0, 0};
    // A tiny angle must give the identity before the axis is normalised; dividing this zero axis
    // by its length would make x NaN.
    const Quaternionf tiny = kv::quaternionFromAngleAxis(1e-9f, zeroAxis);
    EXPECT_EQ(tiny.x, 0.f);
    EXPECT_EQ(tiny.w, 1.f);
    // At a real angle the zero axis is no longer skipped, and 0 / 0 shows up as NaN in x, y and z.
    const Quaternionf bad = kv::quaternionFromAngleAxis(0.5f, zeroAxis);
    EXPECT_TRUE(std::isnan(bad.x) && std::isnan(bad.y) && std::isnan(bad.z));

    // The axis is normalised first.
    const float axis[3] = {0, 3, 4};
    // The axis (0, 3, 4) has length 5, so it must act as (0, 0.6, 0.8).
    expectQuaternionNear(kv::quaternionFromAngleAxis(1.2f, axis),
                         Eigen::Quaternionf(Eigen::AngleAxisf(1.2f, Eigen::Vector3f(0, 0.6f, 0.8f))), 1e-6f);
    const double axisD[3] = {0, 3, 4};
    const kv::Quaterniond qd = kv::quaternionFromAngleAxis(1.2, axisD);
    const Eigen::Quaterniond ed(Eigen::AngleAxisd(1.2, Eigen::Vector3d(0, 0.6, 0.8)));
    EXPECT_NEAR(qd.y, ed.y(), 1e-15);
    EXPECT_NEAR(qd.z, ed.z(), 1e-15);
    EXPECT_NEAR(qd.w, ed.w(), 1e-15);
    const double zeroAxisD[3] = {0, 0, 0};
    EXPECT_EQ(kv::quaternionFromAngleAxis(-1e-9, zeroAxisD).w, 1.0);
}

TEST(Rotation, RotationVectorToQuaternionMatchesRodrigues) {
    for (const VL::Vector3<float>& r : {VL::Vector3<float>{0, 0, 0}, VL::Vector3<float>{3e-9f, 0, 0}}) {
        // Squared lengths 0 and 9e-18: both below the threshold, the exact identity.
        const Quaternionf q = kv::quaternionFromRotationVector(r);
        EXPECT_EQ(q.x, 0.f);
        EXPECT_EQ(q.y, 0.f);
        EXPECT_EQ(q.z, 0.f);
        EXPECT_EQ(q.w, 1.f);
    }
    std::mt19937 rng(5);
    // With components up to 1.8 the vector's length reaches at most 1.8 * sqrt(3) = 3.118, just
    // under pi.
    std::uniform_real_distribution<float> u(-1.8f, 1.8f);
    for (int i = 0; i < 50; ++i) {
        const VL::Vector3<float> r{u(rng), u(rng), u(rng)};
        // Going on to matrices makes the sign of the quaternion irrelevant to the comparison.
        const kv::Matrix3f ours = kv::rotationMatrixFromQuaternion(kv::quaternionFromRotationVector(r));
        const kv::Matrix3f reference = rodriguesMatrix(r);
        for (int k = 0; k < 9; ++k) EXPECT_NEAR(ours[k], reference[k], 1e-6f);
    }
}

TEST(Rotation, QuaternionToRotationVector) {
    struct Case {
        Quaternionf q;
        VL::Vector3<float> expected;
    };
    // A half angle of 0.1 means a turn of 0.2. With w negated the full angle is 2 * (pi - 0.1) =
    // 6.083 about +x, which the short way turns into 6.083 - 6.283 = -0.2.
    const Case cases[] = {
        {{0, 0, 0, 1}, {0, 0, 0}},
        // -identity is the identity rotation: zero, not 0/0.
        {{0, 0, 0, -1}, {0, 0, 0}},
        {{0, 0, 0, -2}, {0, 0, 0}},
        // w < 0: the short way round.
        {{std::sin(0.1f), 0, 0, -std::cos(0.1f)}, {-0.2f, 0, 0}},
        {{std::sin(0.1f), 0, 0, std::cos(0.1f)}, {0.2f, 0, 0}},
        // Below the small-angle threshold: 2 * (x, y, z).
        {{1e-6f, -2e-6f, 0, 1}, {2e-6f, -4e-6f, 0}},
    };
    for (const Case& c : cases) {
        const VL::Vector3<float> r = kv::rotationVectorFromQuaternion(c.q);
        EXPECT_NEAR(r.x, c.expected.x, 1e-6f);
        EXPECT_NEAR(r.y, c.expected.y, 1e-6f);
        EXPECT_NEAR(r.z, c.expected.z, 1e-6f);
    }
    const VL::Vector3<float> n = kv::rotationVectorFromQuaternion({std::nanf(""), 0, 0, 1});
    // A NaN component must come through and not fall into the small-angle or identity case, where
    // it would read as no rotation.
    EXPECT_TRUE(std::isnan(n.x));

    std::mt19937 rng(9);
    for (int i = 0; i < 100; ++i) {
        const Quaternionf q = randomUnitQuaternion(rng);
        const VL::Vector3<float> r = kv::rotationVectorFromQuaternion(q);
        // Taking the short way keeps the length within pi; the bound is slightly above pi to allow
        // for float rounding.
        EXPECT_LE(std::sqrt(r.x * r.x + r.y * r.y + r.z * r.z), 3.1415930f);
        // The check below leaves out |w| up to 0.05, that is, angles above 2 * acos(0.05) = 3.04,
        // about 0.1 short of pi.
        const VL::Vector3<float> reference = rodriguesVector(kv::rotationMatrixFromQuaternion(q));
        // Near pi the direction of the axis is ambiguous; OpenCV and we may pick opposite ones.
        if (std::fabs(q.w) > 0.05f) {
            EXPECT_NEAR(r.x, reference.x, 2e-5f);
            EXPECT_NEAR(r.y, reference.y, 2e-5f);
            EXPECT_NEAR(r.z, reference.z, 2e-5f);
        }
    }
}

TEST(Rotation, EulerAnglesZYX) {
    const kv::Matrix3d r = kv::rotationFromEulerAnglesZYX(0.1, -0.2, 0.3);
    // The arguments are the angles about x, y and z in that order, while the product is Rz * Ry *
    // Rx, so the turn about x acts on a vector first.
    const Eigen::Matrix3d e =
        (Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()) *
         Eigen::AngleAxisd(-0.2, Eigen::Vector3d::UnitY()) * Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitX()))
            .toRotationMatrix();
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(r[k], e(k % 3, k / 3), 1e-15);

    // The middle angles stay within pi / 2 and the outer ones within pi. Outside these ranges a
    // different triple gives the same matrix, and the round trip could not return the input.
    const float angles[][3] = {{0.1f, 0.2f, 0.3f}, {-1.0f, 1.2f, -3.0f}, {2.5f, -0.7f, 1.0f}};
    for (const auto& a : angles) {
        const kv::Matrix3d rd = kv::rotationFromEulerAnglesZYX(a[0], a[1], a[2]);
        float rf[9];
        for (int k = 0; k < 9; ++k) rf[k] = static_cast<float>(rd[k]);
        const VL::Vector3<float> back = kv::eulerAnglesZYXFromRotation(rf);
        EXPECT_NEAR(back.x, a[0], 1e-5f);
        EXPECT_NEAR(back.y, a[1], 1e-5f);
        EXPECT_NEAR(back.z, a[2], 1e-5f);
    }
}
