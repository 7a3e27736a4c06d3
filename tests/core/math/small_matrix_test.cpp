/*
 * Compares the fixed-size products with Eigen and checks outer products and normalisation on small
 * hand-worked inputs. The functions take plain pointers to column-major elements, so Eigen's
 * data() can be passed and results compared index by index.
 */
#include "core/math/small_matrix.h"

#include <cmath>
#include <random>

#include <Eigen/Dense>
#include <gtest/gtest.h>

TEST(SmallMatrix, ProductsMatchEigen) {
    std::mt19937 rng(14);
    std::uniform_real_distribution<double> u(-3, 3);
    for (int i = 0; i < 20; ++i) {
        // The explicit matrix type makes Eigen evaluate the expression once. With auto it would
        // stay lazy and draw new numbers whenever it is read.
        const Eigen::Matrix3d a3 = Eigen::Matrix3d::NullaryExpr([&] { return u(rng); });
        const Eigen::Matrix3d b3 = Eigen::Matrix3d::NullaryExpr([&] { return u(rng); });
        const Eigen::Matrix4d a4 = Eigen::Matrix4d::NullaryExpr([&] { return u(rng); });
        const Eigen::Matrix4d b4 = Eigen::Matrix4d::NullaryExpr([&] { return u(rng); });
        const Eigen::Matrix3f a3f = a3.cast<float>(), b3f = b3.cast<float>();

        const Eigen::Matrix3d p3 = a3 * b3;
        const Eigen::Matrix4d p4 = a4 * b4;
        const Eigen::Matrix3f p3f = a3f * b3f;
        const auto r3 = kv::multiplyMatrix3x3d(a3.data(), b3.data());
        const auto r4 = kv::multiplyMatrix4x4d(a4.data(), b4.data());
        const auto r3f = kv::multiplyMatrix3x3(a3f.data(), b3f.data());
        for (int k = 0; k < 9; ++k) EXPECT_NEAR(r3[k], p3.data()[k], 1e-12);
        // Elements can reach 3 * 3 * 3 = 27, where neighbouring floats are about 1.9e-6 apart,
        // hence the wider tolerance than for double.
        for (int k = 0; k < 9; ++k) EXPECT_NEAR(r3f[k], p3f.data()[k], 1e-5f);
        for (int k = 0; k < 16; ++k) EXPECT_NEAR(r4[k], p4.data()[k], 1e-12);
    }
}

TEST(SmallMatrix, OuterProductsAndNormalize) {
    const float a2[2] = {1, 2}, b2[2] = {3, -4};
    const auto o2 = kv::outerProduct2f(a2, b2);
    const float e2[4] = {3, 6, -4, -8};  // column-major: column c is a * b[c]
    for (int k = 0; k < 4; ++k) EXPECT_EQ(o2[k], e2[k]);
    const double a2d[2] = {1, 2}, b2d[2] = {3, -4};
    const auto o2d = kv::outerProduct2d(a2d, b2d);
    // The products are small integers, exact in both types, so the float table serves for double
    // as well.
    for (int k = 0; k < 4; ++k) EXPECT_EQ(o2d[k], e2[k]);

    const float a3[3] = {1, 2, 3}, b3[3] = {4, 5, 6};
    const auto o3 = kv::outerProduct3f(a3, b3);
    const Eigen::Matrix3f e3 = Eigen::Vector3f(1, 2, 3) * Eigen::Vector3f(4, 5, 6).transpose();
    for (int k = 0; k < 9; ++k) EXPECT_EQ(o3[k], e3.data()[k]);

    const float v[3] = {3, 0, -4};
    const auto n = kv::normalize3f(v);
    // The length is 5, giving 3 / 5 and -4 / 5.
    EXPECT_FLOAT_EQ(n[0], 0.6f);
    EXPECT_FLOAT_EQ(n[2], -0.8f);
    const float zero[3] = {0, 0, 0};
    const auto z = kv::normalize3f(zero);
    // A zero vector is not special-cased in the result: 0 / 0 leaves NaN in all three elements,
    // which callers have to expect.
    EXPECT_TRUE(std::isnan(z[0]) && std::isnan(z[1]) && std::isnan(z[2]));
}
