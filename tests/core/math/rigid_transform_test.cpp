/*
 * Checks the 3x4 poses, Affine3x4 in float and RigidTransform in double, against Eigen's
 * isometries. A pose is twelve numbers in column-major order: the rotation in m[0] to m[8], then
 * the translation in m[9] to m[11]. The helpers build poses from Eigen values and convert them
 * back, so the tests can compare inverse, composition, interpolation and look-at element by
 * element. NaN marks an unknown pose, and degenerate input is expected to end in it.
 */
#include "core/math/rigid_transform.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

namespace {

using kv::Affine3x4;
using kv::RigidTransform;

// Four independent normal draws scaled to length 1 spread evenly over the rotations. The order in
// which constructor arguments are evaluated is unspecified, so a fixed seed may still give
// different rotations on another compiler; the tests must hold for whichever come out.
Eigen::Quaternionf randomRotation(std::mt19937& rng) {
    std::normal_distribution<float> normal;
    return Eigen::Quaternionf(normal(rng), normal(rng), normal(rng), normal(rng)).normalized();
}

// The maps write straight into the pose's own storage, which works because Eigen matrices are
// column-major by default, like the pose.
Affine3x4 affine(const Eigen::Quaternionf& q, const Eigen::Vector3f& t) {
    Affine3x4 a;
    Eigen::Map<Eigen::Matrix3f>(a.rotation()) = q.toRotationMatrix();
    Eigen::Map<Eigen::Vector3f>(a.translation()) = t;
    return a;
}

Eigen::Isometry3f toEigen(const Affine3x4& a) {
    // Starting from the identity sets the bottom row to 0 0 0 1, which the two assignments below
    // do not touch.
    Eigen::Isometry3f e = Eigen::Isometry3f::Identity();
    e.linear() = Eigen::Map<const Eigen::Matrix3f>(a.rotation());
    e.translation() = Eigen::Map<const Eigen::Vector3f>(a.translation());
    return e;
}

void expectNear(const Affine3x4& a, const Eigen::Isometry3f& e, float tolerance) {
    // The copy packs the three rows tightly. Reading through the 4x4 matrix's own data would hit a
    // bottom-row element after every third value.
    const Eigen::Matrix<float, 3, 4> m = e.matrix().topRows<3>();
    for (int k = 0; k < 12; ++k) EXPECT_NEAR(a.m[k], m.data()[k], tolerance) << "element " << k;
}

}  // namespace

TEST(RigidTransform, DefaultsAreUnknown) {
    const Affine3x4 a;
    const RigidTransform r;
    for (int k = 0; k < 12; ++k) {
        uint32_t fb;
        uint64_t db;
        // NaN compares unequal to itself, so the exact pattern, a quiet NaN with the sign bit set,
        // has to be checked through the bits.
        std::memcpy(&fb, &a.m[k], sizeof fb);
        std::memcpy(&db, &r.m[k], sizeof db);
        EXPECT_EQ(fb, 0xFFC00000u);
        EXPECT_EQ(db, 0xFFF8000000000000ull);
        EXPECT_TRUE(std::isnan(a.inverse().m[k]));
        EXPECT_TRUE(std::isnan(r.inverse().m[k]));
    }
    EXPECT_TRUE(a.hasNan());
    Affine3x4 i;
    i.setIdentity();
    EXPECT_FALSE(i.hasNan());
    // Element 10 is the y translation: a single NaN outside the rotation is enough.
    i.m[10] = std::nanf("");
    EXPECT_TRUE(i.hasNan());
}

TEST(RigidTransform, InverseAndComposition) {
    Affine3x4 shift;
    shift.setIdentity();
    shift.translation()[0] = 1;
    shift.translation()[1] = 2;
    shift.translation()[2] = 3;
    const Affine3x4 back = shift.inverse();
    EXPECT_EQ(back.translation()[0], -1.f);
    EXPECT_EQ(back.translation()[1], -2.f);
    EXPECT_EQ(back.translation()[2], -3.f);

    std::mt19937 rng(12);
    for (int i = 0; i < 20; ++i) {
        const Affine3x4 a = affine(randomRotation(rng), {1, -2, 0.5f});
        const Affine3x4 b = affine(randomRotation(rng), {-3, 4, 2});
        // composePoses3x4(a, b) is the matrix product a * b, so b acts on a point first. The
        // unqualified name is found through the namespace of its argument type.
        expectNear(composePoses3x4(a, b), toEigen(a) * toEigen(b), 1e-5f);
        expectNear(a.inverse(), toEigen(a).inverse(), 1e-5f);
        expectNear(composePoses3x4(a, a.inverse()), Eigen::Isometry3f::Identity(), 1e-5f);

        RigidTransform r;
        // Widening float to double is exact, but the rotation stays orthonormal only to float
        // precision. A transpose and a true inverse then differ by about a float rounding step,
        // which the 1e-6 below leaves room for.
        for (int k = 0; k < 12; ++k) r.m[k] = a.m[k];
        const RigidTransform ri = r.inverse();
        Eigen::Isometry3d ed = Eigen::Isometry3d::Identity();
        ed.linear() = Eigen::Map<const Eigen::Matrix3d>(r.rotation());
        ed.translation() = Eigen::Map<const Eigen::Vector3d>(r.translation());
        const Eigen::Matrix<double, 3, 4> expected = ed.inverse().matrix().topRows<3>();
        for (int k = 0; k < 12; ++k) EXPECT_NEAR(ri.m[k], expected.data()[k], 1e-6);
        const Affine3x4 narrowed = r.toAffine3x4();
        // Float to double and back loses nothing, so the bytes must match exactly.
        EXPECT_EQ(std::memcmp(narrowed.m, a.m, sizeof a.m), 0);
    }
}

TEST(RigidTransform, PoseFromQuaternionAndTranslation) {
    const Eigen::Quaternionf q(Eigen::AngleAxisf(0.8f, Eigen::Vector3f(1, 2, -1).normalized()));
    const float t[3] = {0.5f, 1.5f, -2.f};
    // kv::Quaternionf lists x, y, z, w, whereas Eigen's constructor takes w first; swapping the
    // two orders compiles and gives a wrong rotation.
    expectNear(kv::poseFromQuaternionAndTranslation(kv::Quaternionf{q.x(), q.y(), q.z(), q.w()}, t),
               toEigen(affine(q, {0.5f, 1.5f, -2.f})), 1e-6f);
}

TEST(RigidTransform, InterpolationIsEigenSlerp) {
    std::mt19937 rng(13);
    for (int i = 0; i < 50; ++i) {
        const Eigen::Quaternionf qa = randomRotation(rng), qb = randomRotation(rng);
        const Eigen::Vector3f ta(1, 2, 3), tb(4, -1, 0);
        Affine3x4 a = affine(qa, ta), b = affine(qb, tb);
        // The inputs are orthonormalised on a copy, not in place.
        a.m[0] *= 1.001f;
        const Affine3x4 before = a;
        for (float s : {0.f, 0.3f, 1.f}) {
            Eigen::Isometry3f expected = Eigen::Isometry3f::Identity();
            expected.linear() = qa.slerp(s, qb).toRotationMatrix();
            expected.translation() = (tb - ta) * s + ta;
            // The expected pose comes from the unstretched quaternions. Leaving the 0.1 % stretch
            // in would move m[0] by up to 1e-3, past this tolerance.
            expectNear(kv::interpolatePoses3x4(a, b, s), expected, 2e-4f);
        }
        EXPECT_EQ(std::memcmp(before.m, a.m, sizeof a.m), 0);
    }

    // Quaternions on opposite hemispheres still turn the short way: halfway between turns of
    // +3 and -3 radians about z is a half turn, not the identity.
    const Affine3x4 a =
        affine(Eigen::Quaternionf(Eigen::AngleAxisf(3.f, Eigen::Vector3f::UnitZ())), {0, 0, 0});
    const Affine3x4 b =
        affine(Eigen::Quaternionf(Eigen::AngleAxisf(-3.f, Eigen::Vector3f::UnitZ())), {0, 0, 0});
    // The long way from +3 to -3 covers 6 radians, the short way 2 * pi - 6 = 0.283. Its midpoint
    // is a turn of pi, whose matrix has the diagonal -1, -1, 1.
    const Affine3x4 mid = kv::interpolatePoses3x4(a, b, 0.5f);
    EXPECT_NEAR(mid.m[0], -1.f, 1e-5f);
    EXPECT_NEAR(mid.m[4], -1.f, 1e-5f);
    EXPECT_NEAR(mid.m[8], 1.f, 1e-5f);
}

TEST(RigidTransform, LookAtLooksAlongPlusZ) {
    const float eye[3] = {1, 2, 3}, target[3] = {1, 5, 7}, up[3] = {0, 0, 3};
    const Affine3x4 v = kv::lookAtAffine3x4(eye, target, up);
    const Eigen::Isometry3f e = toEigen(v);
    EXPECT_TRUE((e.linear() * e.linear().transpose()).isApprox(Eigen::Matrix3f::Identity(), 1e-6f));
    // Orthonormal rows alone would also admit a mirrored basis; the determinant of +1 rules it
    // out.
    EXPECT_NEAR(e.linear().determinant(), 1.f, 1e-6f);
    EXPECT_TRUE((e * Eigen::Vector3f(1, 2, 3)).isZero(1e-6f));
    // Target minus eye is (0, 3, 4), of length 5, so the target lands 5 units along +z with the
    // eye at the origin. The up vector has length 3 and must not scale the result.
    EXPECT_TRUE((e * Eigen::Vector3f(1, 5, 7)).isApprox(Eigen::Vector3f(0, 0, 5), 1e-6f));
    // +y points away from up.
    EXPECT_LT((e.linear() * Eigen::Vector3f(0, 0, 1)).y(), 0.f);

    // With eye equal to target there is no viewing direction, and with the view parallel to up,
    // here (0, 0, 6), no sideways axis. Both must show as NaN rather than as a plausible pose.
    const Affine3x4 degenerate = kv::lookAtAffine3x4(eye, eye, up);
    EXPECT_TRUE(degenerate.hasNan());
    const float alongUp[3] = {1, 2, 9};
    EXPECT_TRUE(kv::lookAtAffine3x4(eye, alongUp, up).hasNan());
}
