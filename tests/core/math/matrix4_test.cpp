/*
 * Checks the 4 by 4 matrix type against Eigen and OpenCV, and against hand-worked numbers where an
 * exact result matters. Elements are stored column by column, as in Eigen, so data passes between
 * the two unchanged and the translation sits at indices 12 to 14. Random matrices and poses come
 * from generators with fixed seeds, so a failure repeats on the next run. Reference tests compare
 * element by element within a tolerance, while tests of special values and bit patterns compare
 * exactly.
 */
#include "VL/Matrix4.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include "../../support/edge_case_floats.h"

namespace {

using VL::Matrix4;
using VL::Vector3;

constexpr float kPi = 3.14159265358979f;

// Mapping the data directly relies on both types being column-major. If either changed its layout,
// every reference built here would be transposed.
Eigen::Matrix4f toEigen(const Matrix4& m) {
    return Eigen::Map<const Eigen::Matrix4f>(m.data());
}

Matrix4 fromEigen(const Eigen::Matrix4f& e) {
    return Matrix4(e.data());
}

// The bottom row is random too, so products and inverses are tested beyond rigid poses.
Matrix4 randomMatrix(std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-2.f, 2.f);
    float v[16];
    for (float& x : v) x = u(rng);
    return Matrix4(v);
}

// Four independent normal values, once normalized, spread evenly over all rotations; uniform
// values would favour some directions. The order in which the arguments are drawn is up to the
// compiler, so another compiler may give other rotations.
Eigen::Quaternionf randomRotation(std::mt19937& rng) {
    std::normal_distribution<float> normal;
    return Eigen::Quaternionf(normal(rng), normal(rng), normal(rng), normal(rng)).normalized();
}

Matrix4 pose(const Eigen::Quaternionf& q, const Eigen::Vector3f& t) {
    Eigen::Matrix4f m = Eigen::Matrix4f::Identity();
    m.topLeftCorner<3, 3>() = q.toRotationMatrix();
    m.topRightCorner<3, 1>() = t;
    return fromEigen(m);
}

void expectNear(const Matrix4& a, const Eigen::Matrix4f& b, float tolerance) {
    for (int k = 0; k < 16; ++k) EXPECT_NEAR(a.data()[k], b.data()[k], tolerance) << "element " << k;
}

// Copying the bytes reads the representation without breaking aliasing rules. Bits tell -0 from 0
// and one NaN from another, which == cannot do.
uint32_t bits(float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

}  // namespace

TEST(Matrix4, ConstantsAndPredicates) {
    const Matrix4 i = Matrix4::identity();
    EXPECT_TRUE((i * i).isApprox(i));
    EXPECT_FALSE(i.hasNan());
    EXPECT_FALSE(i.isZero());

    // A default-constructed matrix is all NaN, not zero or identity, so use before assignment
    // shows in the results. The bits are compared because a NaN is unequal even to itself.
    for (const Matrix4& n : {Matrix4::nan(), Matrix4()}) {
        for (int k = 0; k < 16; ++k) EXPECT_EQ(bits(n.data()[k]), 0xFFC00000u);
        EXPECT_TRUE(n.hasNan());
        EXPECT_FALSE(n.isZero());
        // For the same reason isApprox cannot be used to tell whether two matrices are both
        // invalid.
        EXPECT_FALSE(n.isApprox(n));
    }

    float negativeZeros[16];
    // Negative zero must count as zero, so isZero has to compare values and not bits.
    for (float& v : negativeZeros) v = -0.f;
    const Matrix4 zero(negativeZeros);
    EXPECT_TRUE(zero.isZero());
    EXPECT_TRUE(zero.isApprox(zero));
    EXPECT_FALSE(zero.isApprox(i));
    EXPECT_FALSE(i.isApprox(zero));

    float infinite[16] = {};
    // Infinity is not NaN. A check by arithmetic, such as multiplying by 0, would turn it into one
    // and fail here.
    infinite[3] = INFINITY;
    EXPECT_FALSE(Matrix4(infinite).hasNan());

    float nearlyIdentity[16];
    std::memcpy(nearlyIdentity, i.data(), sizeof nearlyIdentity);
    // Element 5 is on the diagonal. An error of about 1e-6 passes and one of about 1e-3 does not,
    // which brackets the tolerance of isApprox.
    nearlyIdentity[5] += 1e-6f;
    EXPECT_TRUE(Matrix4(nearlyIdentity).isApprox(i));
    nearlyIdentity[5] += 1e-3f;
    EXPECT_FALSE(Matrix4(nearlyIdentity).isApprox(i));

    Matrix4 m = i;
    m.atRowCol(1, 3) = 7.f;
    // Row 1, column 3 lies at 3 * 4 + 1 = 13, the y of the translation.
    EXPECT_EQ(m.data()[13], 7.f);
    EXPECT_EQ(m.translation().y, 7.f);
}

TEST(Matrix4, ProductsMatchEigen) {
    std::mt19937 rng(1);
    for (int i = 0; i < 100; ++i) {
        const Matrix4 a = randomMatrix(rng), b = randomMatrix(rng);
        // Elements lie within 2 of zero, so a product element is at most 4 * 2 * 2 = 16, and the
        // tolerance is about ten float steps at that size.
        expectNear(a * b, toEigen(a) * toEigen(b), 1e-5f);
        const VL::Vector4 v{1.5f, -2.f, 0.25f, 3.f};
        const Eigen::Vector4f e = toEigen(a) * Eigen::Vector4f(v.x, v.y, v.z, v.w);
        const VL::Vector4 r = a * v;
        EXPECT_NEAR(r.x, e.x(), 1e-5f);
        EXPECT_NEAR(r.y, e.y(), 1e-5f);
        EXPECT_NEAR(r.z, e.z(), 1e-5f);
        EXPECT_NEAR(r.w, e.w(), 1e-5f);
    }
}

TEST(Matrix4, PointProductIgnoresBottomRow) {
    // Written by columns, so the bottom row is 5, 6, 7, 2. The point gives 1 * 1 + 10 = 11, 2 * 2
    // + 20 = 24 and 3 * 3 + 30 = 39; a division by w = 5 + 12 + 21 + 2 = 40 would change all
    // three.
    float v[16] = {1, 0, 0, 5, 0, 2, 0, 6, 0, 0, 3, 7, 10, 20, 30, 2};
    const Vector3<float> p = Matrix4(v) * Vector3<float>{1, 2, 3};
    EXPECT_EQ(p.x, 11.f);
    EXPECT_EQ(p.y, 24.f);
    EXPECT_EQ(p.z, 39.f);
}

namespace {

// The point product in scalar form, sums from left to right.
Vector3<float> scalarPointProduct(const float* m, const Vector3<float>& v) {
    // The order of the sums is part of the contract: float addition is not associative, so adding
    // the translation first could change the last bit or the point of overflow.
    return {m[0] * v.x + m[4] * v.y + m[8] * v.z + m[12], m[1] * v.x + m[5] * v.y + m[9] * v.z + m[13],
            m[2] * v.x + m[6] * v.y + m[10] * v.z + m[14]};
}

}  // namespace

TEST(Matrix4, PointProductKeepsItsBits) {
    kv::test::EdgeCaseFloats floats(12);
    const int kDensities[] = {0, 2, 8, 32};
    int mismatches = 0;
    for (int i = 0; i < 300000; ++i) {
        const int density = kDensities[i % 4];
        float values[16];
        for (float& x : values) x = floats.next(density);
        const Matrix4 m(values);
        const Vector3<float> p{floats.next(density), floats.next(density), floats.next(density)};
        const Vector3<float> ours = m * p, expected = scalarPointProduct(values, p);
        // Two NaNs count as equal, since their payload can depend on the order of operands.
        const bool same = kv::test::sameBitsOrBothNaN(ours.x, expected.x) &&
                          kv::test::sameBitsOrBothNaN(ours.y, expected.y) &&
                          kv::test::sameBitsOrBothNaN(ours.z, expected.z);
        // The counter goes up only for a mismatch, and only the first five are printed, so a
        // systematic difference does not flood the log while the total stays right.
        if (!same && ++mismatches <= 5)
            ADD_FAILURE() << "case " << i << ": " << std::hex << bits(ours.x) << " " << bits(ours.y) << " "
                          << bits(ours.z) << " instead of " << bits(expected.x) << " " << bits(expected.y)
                          << " " << bits(expected.z);
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(Matrix4, InverseMatchesEigen) {
    std::mt19937 rng(2);
    for (int i = 0; i < 100; ++i) {
        const Matrix4 a = randomMatrix(rng);
        const Eigen::Matrix4f e = toEigen(a);
        // Nearly singular matrices are skipped because their inverses magnify rounding errors.
        if (std::fabs(e.determinant()) < 0.1f) continue;
        const Eigen::Matrix4f reference = e.inverse();
        // The tolerance follows the largest element of the inverse: for a largest element of 10 it
        // is 2e-3.
        expectNear(a.inversed(), reference, 2e-4f * reference.cwiseAbs().maxCoeff());
    }
    const Matrix4 p = pose(randomRotation(rng), {1, -2, 3});
    EXPECT_TRUE((p * p.inversed()).isApprox(Matrix4::identity()));

    // No singularity test: non-finite elements, no error.
    float zeros[16] = {};
    const Matrix4 singular = Matrix4(zeros).inversed();
    for (int k = 0; k < 16; ++k) EXPECT_FALSE(std::isfinite(singular.data()[k]));
    EXPECT_TRUE(Matrix4::nan().inversed().hasNan());
}

TEST(Matrix4, ElementwiseHelpers) {
    float v[16];
    // All sixteen values differ, so a swapped or skipped index shows up.
    for (int k = 0; k < 16; ++k) v[k] = static_cast<float>(k + 1);
    const Matrix4 m(v);

    const Matrix4 t = m.transposed();
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_EQ(t.atRowCol(r, c), m.atRowCol(c, r));

    const Matrix4 ro = m.rotationOnly();
    // Only the three translation elements are cleared; the bottom row, here 4, 8, 12, 16, is kept.
    for (int k = 0; k < 16; ++k) EXPECT_EQ(ro.data()[k], (k >= 12 && k <= 14) ? 0.f : v[k]) << k;

    // translated is T * m: every column moves by its bottom-row element.
    expectNear(m.translated(1, 2, 3), Eigen::Affine3f(Eigen::Translation3f(1, 2, 3)).matrix() * toEigen(m),
               0);
    // In a pose the bottom row is 0, 0, 0, 1, so only the last column moves. The first twelve
    // elements of pt below must therefore stay exactly equal.
    const Matrix4 ti = Matrix4::identity().translated(1, 2, 3);
    EXPECT_EQ(ti.translation().x, 1.f);
    EXPECT_EQ(ti.translation().y, 2.f);
    EXPECT_EQ(ti.translation().z, 3.f);
    const Matrix4 p = pose(Eigen::Quaternionf(Eigen::AngleAxisf(0.5f, Eigen::Vector3f::UnitY())), {4, 5, 6});
    const Matrix4 pt = p.translated(1, 2, 3);
    for (int k = 0; k < 12; ++k) EXPECT_EQ(pt.data()[k], p.data()[k]);

    // Scaling acts from the left, so it multiplies rows and reaches the translation too: element
    // 12 goes from 13 to 26. Small integers are exact in float, hence the tolerance of 0.
    expectNear(m.scaled(2, 3, 4), Eigen::Vector4f(2, 3, 4, 1).asDiagonal() * toEigen(m), 0);
}

TEST(Matrix4, EulerRotations) {
    // The vector holds the angles about x, y and z, combined as Rz * Ry * Rx, so the turn about x
    // acts first on a point.
    const Matrix4 r = Matrix4::identity().rotated(Vector3<float>{0.1f, 0.2f, 0.3f});
    const Eigen::Matrix3f e = (Eigen::AngleAxisf(0.3f, Eigen::Vector3f::UnitZ()) *
                               Eigen::AngleAxisf(0.2f, Eigen::Vector3f::UnitY()) *
                               Eigen::AngleAxisf(0.1f, Eigen::Vector3f::UnitX()))
                                  .toRotationMatrix();
    Eigen::Matrix4f expected = Eigen::Matrix4f::Identity();
    expected.topLeftCorner<3, 3>() = e;
    expectNear(r, expected, 1e-6f);
    // The angles can be recovered because the y angle is far from a quarter turn, where turns
    // about x and z can no longer be told apart.
    const Vector3<float> back = r.rotationAsZYXEuler();
    EXPECT_NEAR(back.x, 0.1f, 1e-6f);
    EXPECT_NEAR(back.y, 0.2f, 1e-6f);
    EXPECT_NEAR(back.z, 0.3f, 1e-6f);

    // Right multiplication: rotations act in the pose's own frame.
    const Matrix4 p = pose(Eigen::Quaternionf(Eigen::AngleAxisf(1.f, Eigen::Vector3f::UnitZ())), {1, 2, 3});
    expectNear(p.rotated(Vector3<float>{0.1f, 0.2f, 0.3f}), toEigen(p) * expected, 1e-6f);

    // kPi is rounded to float, so its sine is about 1e-7 and not 0; the tolerance covers that.
    const Matrix4 flip = Matrix4::identity().rotated(Vector3<float>{kPi, 0, 0});
    expectNear(flip, Eigen::Vector4f(1, -1, -1, 1).asDiagonal().toDenseMatrix(), 1e-6f);
}

TEST(Matrix4, QuaternionRotationsAndExtrinsics) {
    std::mt19937 rng(4);
    for (int i = 0; i < 20; ++i) {
        const Eigen::Quaternionf q = randomRotation(rng);
        const Matrix4 p = pose(randomRotation(rng), {1, 2, 3});
        Eigen::Matrix4f r = Eigen::Matrix4f::Identity();
        r.topLeftCorner<3, 3>() = q.toRotationMatrix();
        expectNear(p.rotated(VL::Vector4{q.x(), q.y(), q.z(), q.w()}), toEigen(p) * r, 1e-5f);

        // The new matrix is all NaN, so an element that fromExtrinsics left unwritten would fail
        // the comparison.
        Matrix4 e;
        e.fromExtrinsics(0.5f, -1.f, 2.f, q.x(), q.y(), q.z(), q.w());
        expectNear(e, toEigen(pose(q, {0.5f, -1.f, 2.f})), 1e-6f);

        const VL::Vector4 back = e.rotationAsQuaternion();
        // q and -q are the same rotation, and a matrix does not keep the sign. The reference
        // therefore goes through a matrix as well; comparing with q itself could fail on the sign
        // alone.
        const Eigen::Quaternionf reference(q.toRotationMatrix());
        EXPECT_NEAR(back.x, reference.x(), 1e-6f);
        EXPECT_NEAR(back.y, reference.y(), 1e-6f);
        EXPECT_NEAR(back.z, reference.z(), 1e-6f);
        EXPECT_NEAR(back.w, reference.w(), 1e-6f);
    }
}

TEST(Matrix4, FromRotationVectorMatchesRodrigues) {
    const Vector3<float> rv{0.3f, -1.1f, 0.7f};
    cv::Mat rvec = (cv::Mat_<double>(3, 1) << rv.x, rv.y, rv.z), rm;
    cv::Rodrigues(rvec, rm);
    // Starting from NaN shows that the translation and the bottom row are written too, not just
    // the rotation.
    Matrix4 m = Matrix4::nan();
    m.fromRotationVector(rv);
    Eigen::Matrix4f expected = Eigen::Matrix4f::Identity();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) expected(r, c) = static_cast<float>(rm.at<double>(r, c));
    expectNear(m, expected, 1e-6f);
}

TEST(Matrix4, LookAt) {
    // The view direction is (3, -4, 0) with length 5, which gives the z of -5 below. The up vector
    // has length 2 on purpose, as it need not be normalized.
    const Vector3<float> eye{1, 2, 3}, target{4, -2, 3}, up{0, 0, 2};
    const Matrix4 v = Matrix4::lookAt(eye, target, up);
    const Vector3<float> e = v * eye, t = v * target;
    EXPECT_NEAR(e.x, 0, 1e-6f);
    EXPECT_NEAR(e.y, 0, 1e-6f);
    EXPECT_NEAR(e.z, 0, 1e-6f);
    // The target lies on the -z axis at its distance; up maps into +y.
    EXPECT_NEAR(t.x, 0, 1e-5f);
    EXPECT_NEAR(t.y, 0, 1e-5f);
    EXPECT_NEAR(t.z, -5, 1e-5f);
    // One unit above the eye must stay one unit, so the length of the up vector does not leak into
    // the scale.
    const Vector3<float> above = v * Vector3<float>{1, 2, 4};
    EXPECT_NEAR(above.y, 1, 1e-6f);
    EXPECT_TRUE((v.rotationOnly() * v.rotationOnly().transposed()).isApprox(Matrix4::identity()));
    EXPECT_EQ(v.data()[15], 1.f);
    // With eye and target equal there is no view direction to normalize, and the result is NaN
    // instead of an error.
    EXPECT_TRUE(Matrix4::lookAt(eye, eye, up).hasNan());
}

TEST(Matrix4, ProjectionDepthRanges) {
    const float nearPlane = 0.1f, farPlane = 50.f;
    auto ndcDepth = [](const Matrix4& p, float z) {
        const VL::Vector4 c = p * VL::Vector4{0, 0, z, 1};
        return c.z / c.w;
    };
    const Matrix4 rh = Matrix4::projection(1.2f, 1.5f, nearPlane, farPlane, VL::RightHanded);
    // The right-handed camera looks along -z, so the planes lie at -0.1 and -50 and map to -1 and
    // 1.
    EXPECT_NEAR(ndcDepth(rh, -nearPlane), -1.f, 1e-5f);
    EXPECT_NEAR(ndcDepth(rh, -farPlane), 1.f, 1e-5f);
    // The first argument is the full vertical angle in radians. Half of it gives the y scale 1 /
    // tan(0.6), about 1.462, and dividing by the aspect ratio 1.5 gives the x scale, about 0.974.
    EXPECT_NEAR(rh.data()[5], 1.f / std::tan(0.6f), 1e-5f);
    EXPECT_NEAR(rh.data()[0], rh.data()[5] / 1.5f, 1e-5f);
    EXPECT_EQ(rh.data()[15], 0.f);

    const Matrix4 lh = Matrix4::projection(1.2f, 1.5f, nearPlane, farPlane, VL::LeftHanded);
    // The left-handed form looks along +z and also reverses the depth: near maps to 1 and far to
    // -1. Both follow from the sign change of elements 11 and 14 alone, so a depth test must use
    // the matching direction.
    EXPECT_NEAR(ndcDepth(lh, nearPlane), 1.f, 1e-5f);
    EXPECT_NEAR(ndcDepth(lh, farPlane), -1.f, 1e-5f);
    for (int k = 0; k < 16; ++k) {
        if (k == 11 || k == 14)
            EXPECT_EQ(lh.data()[k], -rh.data()[k]) << k;
        else
            EXPECT_EQ(lh.data()[k], rh.data()[k]) << k;
    }
    // Any non-zero handedness is right-handed.
    const Matrix4 other =
        Matrix4::projection(1.2f, 1.5f, nearPlane, farPlane, static_cast<VL::Handedness>(7));
    EXPECT_EQ(std::memcmp(other.data(), rh.data(), 64), 0);

    // The scales are NaN here although 1 / tan(0.6) needs no near plane. Rewriting them in that
    // simpler form would change this result.
    const Matrix4 zeroNear = Matrix4::projection(1.2f, 1.5f, 0.f, farPlane, VL::RightHanded);
    EXPECT_TRUE(std::isnan(zeroNear.data()[0]));
    EXPECT_TRUE(std::isnan(zeroNear.data()[5]));
}

TEST(Matrix4, AngleAndRotationVectorBetweenPoses) {
    std::mt19937 rng(6);
    for (int i = 0; i < 100; ++i) {
        const Eigen::Quaternionf qa = randomRotation(rng), qb = randomRotation(rng);
        const Matrix4 a = pose(qa, {1, 2, 3}), b = pose(qb, {-1, 0, 2});
        const float angle = a.angleBetweenPoses(b);
        // The angle is that of the shorter turn, so it cannot exceed pi apart from rounding.
        EXPECT_GE(angle, 0.f);
        EXPECT_LE(angle, kPi + 1e-6f);
        EXPECT_NEAR(angle, qa.angularDistance(qb), 2e-4f);

        // The relative rotation Ra^T Rb, in a's frame, against OpenCV.
        const Eigen::Matrix3f rel = qa.toRotationMatrix().transpose() * qb.toRotationMatrix();
        cv::Mat rm(3, 3, CV_64F), rvec;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) rm.at<double>(r, c) = rel(r, c);
        cv::Rodrigues(rm, rvec);
        const Vector3<float> rv = a.rvecBetweenPoses(b);
        // Near a half turn the axis is ambiguous, since pi about n equals pi about -n. Rounding
        // can then flip the whole vector, so only smaller angles are compared.
        if (angle < 3.1f) {
            EXPECT_NEAR(rv.x, rvec.at<double>(0), 2e-4);
            EXPECT_NEAR(rv.y, rvec.at<double>(1), 2e-4);
            EXPECT_NEAR(rv.z, rvec.at<double>(2), 2e-4);
        }
    }

    const Matrix4 p = pose(Eigen::Quaternionf(Eigen::AngleAxisf(0.7f, Eigen::Vector3f::UnitY())), {1, 2, 3});
    // Equal poses must give exactly 0. Rounding must not push an arc cosine out of its range, nor
    // may a zero-length axis be divided by its length.
    EXPECT_EQ(p.angleBetweenPoses(p), 0.f);
    const Vector3<float> self = p.rvecBetweenPoses(p);
    EXPECT_EQ(self.x, 0.f);
    EXPECT_EQ(self.y, 0.f);
    EXPECT_EQ(self.z, 0.f);

    // A turn by -3 about x comes out of the matrix with w < 0; the angle is still 3, not 2 pi - 3.
    const Matrix4 turned = Matrix4::identity().rotated(Vector3<float>{-3.f, 0, 0});
    // This makes sure that the case is really met. Here w is -cos(1.5), about -0.0707, and 2 *
    // acos(w) would give 3.283; using the magnitude of w gives 3.
    ASSERT_LT(turned.rotationAsQuaternion().w, 0.f);
    EXPECT_NEAR(Matrix4::identity().angleBetweenPoses(turned), 3.f, 1e-5f);
    EXPECT_NEAR(turned.angleBetweenPoses(Matrix4::identity()), 3.f, 1e-5f);
}

TEST(Matrix4, BetweenPosesPropagatesNan) {
    Matrix4 broken = Matrix4::identity();
    // One NaN in either pose is enough. Clamping with min or max can replace a NaN by a bound,
    // which would make a broken pose look like a valid angle.
    broken.atRowCol(0, 1) = std::nanf("");
    const Matrix4 good = Matrix4::identity().rotated(Vector3<float>{0.2f, 0, 0});
    for (const auto& pair :
         {std::make_pair(broken, good), std::make_pair(good, broken), std::make_pair(Matrix4::nan(), good)}) {
        EXPECT_TRUE(std::isnan(pair.first.angleBetweenPoses(pair.second)));
        const Vector3<float> rv = pair.first.rvecBetweenPoses(pair.second);
        EXPECT_TRUE(std::isnan(rv.x) && std::isnan(rv.y) && std::isnan(rv.z));
    }
}

TEST(Matrix4, InterpolationMatchesEigenSlerp) {
    std::mt19937 rng(8);
    for (int i = 0; i < 50; ++i) {
        const Eigen::Quaternionf qa = randomRotation(rng), qb = randomRotation(rng);
        const Eigen::Vector3f ta(1, 2, 3), tb(-3, 0.5f, 7);
        const Matrix4 a = pose(qa, ta), b = pose(qb, tb);
        // t is not limited to 0 to 1: at 1.5 the x translation runs past b to 1 - 4 * 1.5 = -5.
        // Errors grow with the distance, hence the wider tolerance there.
        for (double t : {0.0, 0.25, 0.5, 1.0, 1.5}) {
            // Eigen's slerp takes the shorter arc even when the two quaternions have opposite
            // signs, so the tested function must do so as well.
            const Eigen::Quaternionf q = qa.slerp(static_cast<float>(t), qb);
            const Eigen::Vector3f tr = ta + (tb - ta) * static_cast<float>(t);
            expectNear(a.interpolateBetweenPoses(t, b), toEigen(pose(q, tr)), t > 1.0 ? 5e-5f : 2e-5f);
        }
    }
}

TEST(Matrix4, Extrapolation) {
    std::mt19937 rng(10);
    const Matrix4 p = pose(randomRotation(rng), {1, 2, 3});
    const Vector3<float> v{1, 0, -1}, a{0, 2, 0}, w{0.1f, 0.2f, -0.3f}, alpha{0.4f, 0, 0};

    Matrix4 withRow = p;
    // The bottom row is spoiled on purpose. The result must match the untouched pose, so
    // extrapolation has to write 0, 0, 0, 1 itself and not copy the row.
    withRow.atRowCol(3, 0) = 5.f;
    withRow.atRowCol(3, 3) = 2.f;
    const Matrix4 still = withRow.extrapolatePose(v, a, w, alpha, 0.0);
    expectNear(still, toEigen(p), 1e-6f);

    // Constant motion for dt = 0.5: R * exp(w dt + alpha dt^2 / 2), t + v dt + a dt^2 / 2.
    const double dt = 0.5;
    const Matrix4 moved = p.extrapolatePose(v, a, w, alpha, dt);
    // For x this is 0.1 * 0.5 + 0.4 * 0.25 / 2 = 0.1; y and z have no angular acceleration and
    // give 0.1 and -0.15.
    cv::Mat rvec = (cv::Mat_<double>(3, 1) << 0.1 * dt + 0.2 * dt * dt, 0.2 * dt, -0.3 * dt), rm;
    cv::Rodrigues(rvec, rm);
    Eigen::Matrix4f increment = Eigen::Matrix4f::Identity();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) increment(r, c) = static_cast<float>(rm.at<double>(r, c));
    // The increment stands on the right, so angular velocity is in the pose's own frame. Linear
    // velocity and acceleration are added unrotated, in the outer frame.
    Eigen::Matrix4f expected = toEigen(p) * increment;
    // x is 1 + 1 * 0.5, y is 2 + 2 * 0.25 / 2 and z is 3 - 1 * 0.5.
    expected.topRightCorner<3, 1>() = Eigen::Vector3f(1.5f, 2.25f, 2.5f);
    expectNear(moved, expected, 1e-5f);
}

TEST(Matrix4, TextForm) {
    char buffer[128];
    Matrix4::identity().toString(buffer, sizeof buffer);
    // The minus sign belongs to the expected text: the y angle comes out as negative zero and
    // formatting keeps its sign. An Euler formula that gives +0 would change the output.
    EXPECT_STREQ(buffer, "R [0.000 -0.000 0.000] T [0.0000 0.0000 0.0000]");

    const Matrix4 p = VL::poseMatrixFromEulerDegreesAndTranslation(10, 20, 30, 1, 2, 3);
    p.toString(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "R [10.000 20.000 30.000] T [1.0000 2.0000 3.0000]");

    std::memset(buffer, 'x', sizeof buffer);
    // The size includes the terminator, so 10 leaves room for nine characters and the byte after
    // them stays untouched.
    p.toString(buffer, 10);
    EXPECT_STREQ(buffer, "R [10.000");
    EXPECT_EQ(buffer[10], 'x');
    p.toString(buffer, 1);
    EXPECT_EQ(buffer[0], '\0');
    // This blank is left from the "R [" of the previous call, which shows that size 1 writes the
    // terminator and nothing else.
    EXPECT_EQ(buffer[1], ' ');
    // Size 0: nothing is written, not even the terminator.
    std::memset(buffer, 'x', sizeof buffer);
    p.toString(buffer, 0);
    EXPECT_EQ(buffer[0], 'x');
}

TEST(Matrix4, EulerDegreesAndTranslation) {
    const Matrix4 p = VL::poseMatrixFromEulerDegreesAndTranslation(10, 20, 30, 1, 2, 3);
    const std::array<float, 6> six = VL::eulerDegreesAndTranslationFromPose(p);
    const float expected[6] = {10, 20, 30, 1, 2, 3};
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(six[k], expected[k], 1e-4f) << k;

    const float d = 0.017453292f;
    Eigen::Matrix4f reference = Eigen::Matrix4f::Identity();
    reference.topLeftCorner<3, 3>() = (Eigen::AngleAxisf(30 * d, Eigen::Vector3f::UnitZ()) *
                                       Eigen::AngleAxisf(20 * d, Eigen::Vector3f::UnitY()) *
                                       Eigen::AngleAxisf(10 * d, Eigen::Vector3f::UnitX()))
                                          .toRotationMatrix();
    reference.topRightCorner<3, 1>() = Eigen::Vector3f(1, 2, 3);
    expectNear(p, reference, 1e-6f);

    // A zero angle is an exact identity factor: one rotation about y stays exact in x and z.
    const Matrix4 y = VL::poseMatrixFromEulerDegreesAndTranslation(0, 90, 0, 0, 0, 0);
    // The cosine elements are not compared exactly, because 90 degrees in float radians has a
    // cosine close to 0 but not equal to it.
    EXPECT_EQ(y.atRowCol(1, 1), 1.f);
    EXPECT_EQ(y.atRowCol(0, 1), 0.f);
    EXPECT_EQ(y.atRowCol(1, 0), 0.f);
    const Matrix4 none = VL::poseMatrixFromEulerDegreesAndTranslation(0, 0, 0, 4, 5, 6);
    // The comparison is by bytes, so a -0 in place of 0 would fail although == accepts it.
    EXPECT_EQ(std::memcmp(none.data(), Matrix4::identity().translated(4, 5, 6).data(), 64), 0);
}
