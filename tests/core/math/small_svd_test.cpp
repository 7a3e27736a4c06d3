/*
 * Checks the 3x3 and 4x4 singular value decompositions and the in-place orthonormalisation of
 * rotations. expectDecomposes tests the properties that define a decomposition, so the float,
 * double and 4x4 variants share one set of checks. The orthonormalisation tests then feed in an
 * exact rotation, disturbed ones and a reflection, and expect a proper rotation back.
 */
#include "core/math/small_svd.h"

#include <random>

// GCC 12 reports false maybe-uninitialized warnings inside Eigen's fixed-size SVD.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

namespace {

// The factor vt is already transposed, so a = u * diag(s) * vt without a further transpose. The
// matrix size and scalar type are taken from the type of a, and the maps read the column-major
// results without copying.
template <typename Svd, typename Matrix>
void expectDecomposes(const Svd& svd, const Matrix& a, double tolerance) {
    using Scalar = typename Matrix::Scalar;
    constexpr int n = Matrix::RowsAtCompileTime;
    const Eigen::Map<const Matrix> u(svd.u.data()), vt(svd.vt.data());
    const Eigen::Map<const Eigen::Matrix<Scalar, n, 1>> s(svd.s.data());
    EXPECT_TRUE((u * s.asDiagonal() * vt).isApprox(a, static_cast<Scalar>(tolerance)));
    EXPECT_TRUE((u.transpose() * u).isIdentity(static_cast<Scalar>(tolerance)));
    EXPECT_TRUE((vt * vt.transpose()).isIdentity(static_cast<Scalar>(tolerance)));
    for (int k = 0; k < n; ++k) EXPECT_GE(s[k], 0);
    // The values must descend, which is what lets the rank check further down look for the zero at
    // the last index.
    for (int k = 1; k < n; ++k) EXPECT_GE(s[k - 1], s[k]);
    // Eigen's Jacobi SVD is the reference: same singular values.
    const Eigen::JacobiSVD<Matrix> reference(a);
    // Singular values are unique, but a column of u and the matching row of vt may change sign
    // together. The factors are therefore tested by their properties and only the values against
    // the reference.
    EXPECT_TRUE(s.isApprox(reference.singularValues(), static_cast<Scalar>(tolerance)));
}

}  // namespace

TEST(SmallSvd, DecomposesRandomMatrices) {
    std::mt19937 rng(15);
    std::uniform_real_distribution<double> u(-2, 2);
    for (int i = 0; i < 20; ++i) {
        const Eigen::Matrix3d a3 = Eigen::Matrix3d::NullaryExpr([&] { return u(rng); });
        const Eigen::Matrix4d a4 = Eigen::Matrix4d::NullaryExpr([&] { return u(rng); });
        const Eigen::Matrix3f a3f = a3.cast<float>();
        expectDecomposes(kv::computeSvd3x3d(a3.data()), a3, 1e-12);
        expectDecomposes(kv::computeSvd4x4d(a4.data()), a4, 1e-12);
        expectDecomposes(kv::computeSvd3x3f(a3f.data()), a3f, 1e-5);
    }
    // Rank-deficient input still decomposes, with a zero singular value last.
    const Eigen::Matrix3d rank2 = Eigen::Vector3d(1, 2, 3) * Eigen::Vector3d(1, 0, 1).transpose() +
                                  Eigen::Vector3d(0, 1, 0) * Eigen::Vector3d(0, 1, 0).transpose();
    // Columns 0 and 2 of rank2 are both (1, 2, 3) and column 1 is (0, 1, 0), so two independent
    // columns remain and the smallest singular value is 0.
    const kv::Svd3d svd = kv::computeSvd3x3d(rank2.data());
    expectDecomposes(svd, rank2, 1e-12);
    EXPECT_NEAR(svd.s[2], 0, 1e-12);
}

TEST(SmallSvd, OrthonormalizeRotation) {
    const Eigen::Matrix3f r =
        Eigen::AngleAxisf(0.9f, Eigen::Vector3f(1, -2, 0.5f).normalized()).toRotationMatrix();
    Eigen::Matrix3f exact = r;
    // The function overwrites its argument, so it works on a copy and r stays available as the
    // reference.
    kv::orthonormalizeRotation3x3(exact.data());
    EXPECT_TRUE(exact.isApprox(r, 1e-6f));

    // A perturbed rotation comes back as the nearest rotation.
    std::mt19937 rng(16);
    std::normal_distribution<float> noise(0, 1e-3f);
    Eigen::Matrix3f noisy = r + Eigen::Matrix3f::NullaryExpr([&] { return noise(rng); });
    kv::orthonormalizeRotation3x3(noisy.data());
    EXPECT_TRUE((noisy * noisy.transpose()).isIdentity(1e-6f));
    // Orthonormal rows would also fit a reflection; the determinant tells the two apart.
    EXPECT_NEAR(noisy.determinant(), 1.f, 1e-6f);
    EXPECT_TRUE(noisy.isApprox(r, 5e-3f));

    Eigen::Matrix3d noisyD = r.cast<double>() + Eigen::Matrix3d::Constant(1e-3);
    kv::orthonormalizeRotation3x3d(noisyD.data());
    // r is orthonormal only to float precision even before the offset, so reaching 1e-12 shows
    // that the double version computes in double throughout.
    EXPECT_TRUE((noisyD * noisyD.transpose()).isIdentity(1e-12));
    EXPECT_NEAR(noisyD.determinant(), 1.0, 1e-12);

    // A reflection: the sign change falls on the first column.
    for (int variant = 0; variant < 2; ++variant) {
        Eigen::Matrix3d reflection = Eigen::Vector3d(1, 1, -1).asDiagonal();
        Eigen::Matrix3f reflectionF = reflection.cast<float>();
        if (variant == 0)
            kv::orthonormalizeRotation3x3d(reflection.data());
        else
            kv::orthonormalizeRotation3x3(reflectionF.data());
        // The input diag(1, 1, -1) has three equal singular values, so the nearest rotation is not
        // unique: the identity and diag(-1, 1, -1) are equally far away. The expected matrix fixes
        // which one is returned; its determinant is (-1) * 1 * (-1) = 1.
        const Eigen::Matrix3d result = variant == 0 ? reflection : reflectionF.cast<double>();
        EXPECT_TRUE(result.isApprox(Eigen::Matrix3d(Eigen::Vector3d(-1, 1, -1).asDiagonal()), 1e-6));
    }
}
