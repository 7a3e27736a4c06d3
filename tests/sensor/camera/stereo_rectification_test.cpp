/*
 * Exercises the stereo rectification computation, from intrinsics and extrinsics to homographies,
 * rotations and rectified poses. Small hand-made rigs fix the conventions: which camera counts as
 * left, how intrinsics are averaged, and what happens with one camera, missing extrinsics or no
 * baseline. Random rigs then check the geometry itself by projecting points through the raw
 * cameras and the homographies. The helpers treat matrices as column-major, and a pose maps points
 * from its camera's frame into camera 0's frame.
 */
#include "sensor/camera/stereo_rectification.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>

#include "core/math/rotation.h"
#include "sensor/camera/camera_record_registry.h"
#include "sensor/camera/extrinsics_pose.h"

namespace {

using kv::ExtrinsicsValues;
using kv::RigidTransform;

// The focal lengths differ by 2 and the distortion is non-zero, so swapped axes or distortion
// carried into the rectified intrinsics would show up in the comparisons.
VL::Intrinsics camera(int width, float fx, float cx = 320.f) {
    return VL::Intrinsics(width, 480, fx, fx + 2.f, cx, 241.f, 0.1f, -0.02f, 0.001f, 0.002f, -0.003f);
}

// The quaternion 0, 0, 0, 1 is the identity rotation, so only the position differs from camera 0.
ExtrinsicsValues translation(float x, float y = 0.f, float z = 0.f) {
    return {x, y, z, 0.f, 0.f, 0.f, 1.f};
}

// Fills camera 0's slot. The finite results of the two-camera tests show that this entry does not
// feed the computation: camera 0 is the reference frame.
const ExtrinsicsValues kUnused{};

void expectIdentity(const double* m, int n, double tolerance, const char* what) {
    // Element (r, c) sits at r + n * c, which is column-major order.
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) EXPECT_NEAR(m[r + n * c], r == c ? 1.0 : 0.0, tolerance) << what;
}

// The first nine numbers are the rotation, the last three the translation.
void expectIdentityTransform(const RigidTransform& t, const char* what) {
    expectIdentity(t.m, 3, 1e-12, what);
    for (int i = 9; i < 12; ++i) EXPECT_NEAR(t.m[i], 0.0, 1e-12) << what;
}

TEST(StereoRectification, ParallelCamerasAlongXNeedNoRectification) {
    const VL::Intrinsics k = camera(640, 400.f);
    const kv::StereoRectificationData d =
        kv::computeStereoRectification({k, k}, {kUnused, translation(0.1f)}, false);
    expectIdentity(d.rectifyingHomography0.data(), 3, 1e-12, "homography 0");
    expectIdentity(d.rectifyingHomography1.data(), 3, 1e-12, "homography 1");
    expectIdentityTransform(d.rectifiedFromRawCamera0, "camera 0");
    expectIdentityTransform(d.rectifiedFromRawCamera1, "camera 1");
    // Equal cameras average to themselves, but all five distortion coefficients become 0 because
    // the rectified view is a pure pinhole.
    EXPECT_EQ(d.rectifiedIntrinsics, VL::Intrinsics(640, 480, 400.f, 402.f, 320.f, 241.f, 0, 0, 0, 0, 0));
    ASSERT_EQ(d.rectifiedExtrinsics.size(), 2u);
    const ExtrinsicsValues& zero = d.rectifiedExtrinsics[0];
    const ExtrinsicsValues identity = translation(0.f);
    // A bytewise comparison: camera 0's pose must be exactly the identity, and even a -0.0 would
    // fail.
    EXPECT_EQ(std::memcmp(&zero, &identity, sizeof zero), 0);
    EXPECT_NEAR(d.rectifiedExtrinsics[1].tx, 0.1f, 1e-7);
    EXPECT_NEAR(d.rectifiedExtrinsics[1].ty, 0.f, 1e-7);
    EXPECT_NEAR(d.rectifiedExtrinsics[1].qw, 1.f, 1e-7);
}

TEST(StereoRectification, ACameraOneOnTheLeftBecomesTheLeftCamera) {
    // Camera 1 sits at x = -0.1, to the left of camera 0, so the image size comes from it (600).
    // Focal length and centre are the means of both cameras: (400 + 420) / 2 = 410 and (320 + 300)
    // / 2 = 310.
    const kv::StereoRectificationData d = kv::computeStereoRectification(
        {camera(640, 400.f), camera(600, 420.f, 300.f)}, {kUnused, translation(-0.1f)}, false);
    EXPECT_EQ(d.rectifiedIntrinsics.width, 600);
    EXPECT_EQ(d.rectifiedIntrinsics.fx, 410.f);
    EXPECT_EQ(d.rectifiedIntrinsics.cx, 310.f);
    EXPECT_EQ(d.rectifiedIntrinsics.k1, 0.f);
    // The sign survives rectification: the order of the cameras is not swapped in the output.
    EXPECT_NEAR(d.rectifiedExtrinsics[1].tx, -0.1f, 1e-7);
    EXPECT_NEAR(d.rectifiedExtrinsics[1].ty, 0.f, 1e-7);
    // An unknown rig counts as camera 1 on the left.
    const kv::StereoRectificationData unknown =
        kv::computeStereoRectification({camera(640, 400.f), camera(600, 420.f)}, {kUnused, kUnused}, false);
    EXPECT_EQ(unknown.rectifiedIntrinsics.width, 600);
}

TEST(StereoRectification, ATurnedCameraOneIsTurnedIntoTheCommonView) {
    const float angle = 0.05f;
    ExtrinsicsValues turned = translation(0.12f, 0.003f, -0.002f);
    // A quaternion holds the half angle, so this is a turn of 0.05 rad about y.
    turned.qy = std::sin(angle / 2);
    turned.qw = std::cos(angle / 2);
    const kv::StereoRectificationData d =
        kv::computeStereoRectification({camera(640, 400.f), camera(640, 400.f)}, {kUnused, turned}, false);
    // Rectification only turns a camera about its own centre, so its transform has no translation.
    for (int i = 9; i < 12; ++i) EXPECT_NEAR(d.rectifiedFromRawCamera1.m[i], 0.0, 1e-9);
    // Both cameras end with the same rotation from camera 0's frame.
    const kv::Affine3x4 p1 = kv::poseMatrixFromExtrinsics(turned);
    RigidTransform pose1;
    for (int i = 0; i < 12; ++i) pose1.m[i] = p1.m[i];
    // The inverse pose takes camera 0's frame to raw camera 1, and the rectifying rotation
    // follows. The right-hand argument is applied first. Only the nine rotation numbers are
    // compared, since the translation still holds the baseline.
    const RigidTransform viaCamera1 = kv::composeRigidTransforms(d.rectifiedFromRawCamera1, pose1.inverse());
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(viaCamera1.m[i], d.rectifiedFromRawCamera0.m[i], 1e-7) << i;
}

// With one camera there is nothing to align: the homographies are exactly the identity (tolerance
// 0) and the intrinsics are kept byte for byte, distortion included, unlike in the two-camera
// case. Camera 1's transform stays NaN, and the pose list still gets one entry for each extrinsics
// passed in.
TEST(StereoRectification, FewerThanTwoCamerasGiveTheIdentity) {
    const VL::Intrinsics k = camera(640, 400.f);
    const kv::StereoRectificationData d =
        kv::computeStereoRectification({k}, {kUnused, kUnused, kUnused}, true);
    expectIdentityTransform(d.rectifiedFromRawCamera0, "camera 0");
    for (double v : d.rectifiedFromRawCamera1.m) EXPECT_TRUE(std::isnan(v));
    expectIdentity(d.rectifyingHomography0.data(), 3, 0, "homography 0");
    expectIdentity(d.rectifyingHomography1.data(), 3, 0, "homography 1");
    EXPECT_EQ(std::memcmp(&d.rectifiedIntrinsics, &k, sizeof k), 0);
    ASSERT_EQ(d.rectifiedExtrinsics.size(), 3u);
    EXPECT_TRUE(std::isnan(d.rectifiedExtrinsics[2].qw));

    const kv::StereoRectificationData none = kv::computeStereoRectification({}, {}, false);
    EXPECT_EQ(none.rectifiedIntrinsics.width, 0);
}

TEST(StereoRectification, MissingExtrinsicsAreAnOutOfRangeError) {
    const VL::Intrinsics k = camera(640, 400.f);
    try {
        // Three intrinsics but two extrinsics: the missing pose of the third camera must raise the
        // error. The exact message is part of the expected behaviour, so replacing the throw with
        // std::vector::at would fail here.
        kv::computeStereoRectification({k, k, k}, {kUnused, translation(0.1f)}, false);
        FAIL() << "no error";
    } catch (const std::out_of_range& e) {
        EXPECT_EQ(std::string(e.what()), "invalid vector<T> subscript");
    }
}

// With both centres at the same point the baseline has length 0 and gives no direction for the
// common x axis. The result is NaN instead of an exception, so callers have to test for it; the
// averaged intrinsics don't depend on the baseline and stay finite.
TEST(StereoRectification, CoincidentCentresGiveNanWithoutAnError) {
    const VL::Intrinsics k = camera(640, 400.f);
    const kv::StereoRectificationData d =
        kv::computeStereoRectification({k, k}, {kUnused, translation(0.f)}, false);
    EXPECT_TRUE(std::isnan(d.rectifyingHomography0[0]));
    EXPECT_TRUE(std::isnan(d.rectifiedFromRawCamera1.m[0]));
    EXPECT_EQ(d.rectifiedIntrinsics.fx, 400.f);
}

struct Point3 {
    double x, y, z;
};

// Multiplies by the column-major rotation and adds the translation held in elements 9 to 11.
Point3 apply(const RigidTransform& t, const Point3& p) {
    const double* m = t.m;
    return {m[0] * p.x + m[3] * p.y + m[6] * p.z + m[9], m[1] * p.x + m[4] * p.y + m[7] * p.z + m[10],
            m[2] * p.x + m[5] * p.y + m[8] * p.z + m[11]};
}

// Projects a point given in the raw camera's frame to a raw pixel, then moves that pixel by the
// homography. Distortion is ignored, so the helper fits only cameras whose coefficients are 0, as
// in the random rigs.
void rectifiedPixel(const VL::Intrinsics& k, const kv::Homography& h, const Point3& p, double& u, double& v) {
    kv::applyHomography(h.data(), k.fx * p.x / p.z + k.cx, k.fy * p.y / p.z + k.cy, u, v);
}

RigidTransform poseOf(const ExtrinsicsValues& e) {
    const kv::Affine3x4 a = kv::poseMatrixFromExtrinsics(e);
    RigidTransform t;
    for (int i = 0; i < 12; ++i) t.m[i] = a.m[i];
    return t;
}

// Seen through the homographies, a scene point lands on the same row of both rectified images,
// at a disparity of f b / Z, Z being its depth in the rectified camera 0.
TEST(StereoRectification, RandomRigsAlignRowsAndGiveDisparityFromDepth) {
    // The seed makes runs repeatable, but the standard leaves the distribution's algorithm open,
    // so another standard library may draw different rigs.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> unit(-1.f, 1.f);
    for (int rig = 0; rig < 50; ++rig) {
        // Even rigs put camera 1 on the right, odd rigs on the left, which covers both branches of
        // the left-camera choice.
        const float side = rig % 2 ? -1.f : 1.f;
        // The x offset lies between 0.05 and 0.1 while y and z stay within 0.005, so the baseline
        // is mostly horizontal and its x sign decides the side.
        ExtrinsicsValues e1 = translation(side * (0.05f + 0.05f * std::fabs(unit(rng))), 0.005f * unit(rng),
                                          0.005f * unit(rng));
        const float axis[3] = {unit(rng), unit(rng), unit(rng)};
        const kv::Quaternionf q = kv::quaternionFromAngleAxis(0.08f * unit(rng), axis);
        e1.qx = q.x, e1.qy = q.y, e1.qz = q.z, e1.qw = q.w;
        const VL::Intrinsics k0(640, 480, 400.f + 10 * unit(rng), 400.f + 10 * unit(rng),
                                320.f + 5 * unit(rng), 240.f + 5 * unit(rng), 0, 0, 0, 0, 0);
        const VL::Intrinsics k1(640, 480, 400.f + 10 * unit(rng), 400.f + 10 * unit(rng),
                                320.f + 5 * unit(rng), 240.f + 5 * unit(rng), 0, 0, 0, 0, 0);
        const kv::StereoRectificationData d = kv::computeStereoRectification({k0, k1}, {kUnused, e1}, false);
        const RigidTransform cameraOneFromZero = poseOf(e1).inverse();
        const double baseline =
            std::sqrt(double(e1.tx) * e1.tx + double(e1.ty) * e1.ty + double(e1.tz) * e1.tz);
        const double f = d.rectifiedIntrinsics.fx;
        for (int n = 0; n < 20; ++n) {
            // Depth runs from 0.5 to 3.5. It has to stay well above 0 in both cameras, because the
            // projection divides by it.
            const Point3 p0{unit(rng), unit(rng), 2.0 + 1.5 * unit(rng)};
            const Point3 p1 = apply(cameraOneFromZero, p0);
            double u0, v0, u1, v1;
            rectifiedPixel(k0, d.rectifyingHomography0, p0, u0, v0);
            rectifiedPixel(k1, d.rectifyingHomography1, p1, u1, v1);
            ASSERT_NEAR(v0, v1, 1e-4) << "rig " << rig;
            const double depth = apply(d.rectifiedFromRawCamera0, p0).z;
            // Disparity is the left column minus the right one, so the operands swap when camera 1
            // is on the left. With f = 400, a baseline of 0.1 and depth 2 it is 20 pixels.
            const double disparity = side > 0 ? u0 - u1 : u1 - u0;
            ASSERT_NEAR(disparity, f * baseline / depth, 1e-3) << "rig " << rig;
            // The rectified-from-raw transforms and the homographies describe the same views.
            const Point3 r0 = apply(d.rectifiedFromRawCamera0, p0);
            // Checks the column for camera 0 and the row for camera 1 by projecting the rotated
            // point with the rectified intrinsics, without using the homographies.
            ASSERT_NEAR(u0, f * r0.x / r0.z + d.rectifiedIntrinsics.cx, 1e-4);
            const Point3 r1 = apply(d.rectifiedFromRawCamera1, p1);
            ASSERT_NEAR(v1, d.rectifiedIntrinsics.fy * r1.y / r1.z + d.rectifiedIntrinsics.cy, 1e-4);
        }
        // After rectification the whole baseline lies along x, so its full length appears in tx,
        // with the original side as its sign.
        EXPECT_NEAR(std::fabs(d.rectifiedExtrinsics[1].tx), baseline, 1e-6);
        EXPECT_EQ(d.rectifiedExtrinsics[1].tx > 0, side > 0);
    }
}

TEST(StereoRectification, FurtherCamerasAreExpressedInTheRectifiedCameraZero) {
    ExtrinsicsValues e1 = translation(0.1f, 0.01f, 0.f);
    ExtrinsicsValues e2 = translation(0.05f, -0.03f, 0.02f);
    // Half angle 0.1, so camera 2 is turned by 0.2 rad about x.
    e2.qx = std::sin(0.1f), e2.qw = std::cos(0.1f);
    const VL::Intrinsics k = camera(640, 400.f);
    const kv::StereoRectificationData d = kv::computeStereoRectification({k, k, k}, {kUnused, e1, e2}, false);
    ASSERT_EQ(d.rectifiedExtrinsics.size(), 3u);
    // Camera 2's pose leads to raw camera 0, and camera 0's rectifying rotation is applied on top.
    // The tolerance of 1e-6 allows for the pose passing through float extrinsics and a quaternion.
    const RigidTransform expected = kv::composeRigidTransforms(d.rectifiedFromRawCamera0, poseOf(e2));
    const RigidTransform got = poseOf(d.rectifiedExtrinsics[2]);
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(got.m[i], expected.m[i], 1e-6) << i;
}

TEST(StereoRectification, PublishingToTheEmptyRegistryChangesNothing) {
    const VL::Intrinsics k = camera(640, 400.f);
    const std::vector<ExtrinsicsValues> rig{kUnused, translation(0.1f, 0.01f)};
    const kv::StereoRectificationData quiet = kv::computeStereoRectification({k, k}, rig, false);
    const kv::StereoRectificationData published = kv::computeStereoRectification({k, k}, rig, true);
    // 72 bytes are the nine doubles of a homography and 96 bytes the twelve of a transform. The
    // comparison is bitwise, so the publish flag must not alter even the rounding.
    EXPECT_EQ(std::memcmp(quiet.rectifyingHomography0.data(), published.rectifyingHomography0.data(), 72), 0);
    EXPECT_EQ(std::memcmp(quiet.rectifiedFromRawCamera0.m, published.rectifiedFromRawCamera0.m, 96), 0);
    EXPECT_FALSE(kv::CameraRecordRegistry::instance().readLatest(nullptr));
}

}  // namespace
