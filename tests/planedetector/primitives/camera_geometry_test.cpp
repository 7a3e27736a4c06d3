/*
 * Checks the camera geometry helpers against OpenCV and against values computed by hand. Poses are
 * camera to world and are built by one helper and inverted by another, which projects world points
 * without distortion to make the expected pixels. Those pixels feed the homography and ray tests.
 * The distortion and sampling tests compare with cv::projectPoints and cv::remap, and use
 * bit-exact checks where the order of float operations is part of the contract.
 */
#include "planedetector/primitives/camera_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "../detector_test_images.h"

namespace kv {
namespace {

using test::grayImage;
using test::pinhole;

// Camera to world: pitched down by `pitch` about x, at position t.
Affine3x4 pitchedPose(float pitch, float yaw, float tx, float ty, float tz) {
    cv::Mat r;
    // Rodrigues takes the vector as a single rotation about one combined axis, not as pitch
    // followed by yaw. With y down and z forward, a negative pitch tips the view towards the
    // floor.
    cv::Rodrigues(cv::Vec3d(pitch, yaw, 0.0), r);
    Affine3x4 pose;
    // The rotation is stored column by column, so element (row, c) sits at row + 3 * c, and the
    // translation follows at 9 to 11.
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row) pose.m[row + 3 * c] = static_cast<float>(r.at<double>(row, c));
    pose.m[9] = tx;
    pose.m[10] = ty;
    pose.m[11] = tz;
    return pose;
}

// Inverts the pose by subtracting the position and multiplying by the transposed rotation: c[i] is
// the dot product of column i with the offset. The point must not have zero depth, and lens
// distortion is ignored.
cv::Point2d project(const Affine3x4& pose, const VL::Intrinsics& k, const cv::Point3d& world) {
    const double d[3] = {world.x - pose.m[9], world.y - pose.m[10], world.z - pose.m[11]};
    double c[3];
    for (int i = 0; i < 3; ++i)
        c[i] = pose.m[3 * i] * d[0] + pose.m[3 * i + 1] * d[1] + pose.m[3 * i + 2] * d[2];
    return {k.fx * c[0] / c[2] + k.cx, k.fy * c[1] / c[2] + k.cy};
}

// A homography is defined only up to scale, so two of them can be compared only after dividing by
// the last element, which must not be zero. The input is column-major and the cv::Mat is indexed
// by row.
cv::Mat normalised(const Matrix3f& h) {
    cv::Mat m(3, 3, CV_64F);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m.at<double>(r, c) = h[r + 3 * c] / h[8];
    return m;
}

TEST(PlaneInducedHomography, MatchesFindHomographyOfFloorPoints) {
    const float floorY = 1.5f;
    const GrayCameraImage imageA = grayImage(64, 48, pinhole(64, 48, 50.0f));
    const GrayCameraImage imageB = grayImage(64, 48, pinhole(64, 48, 55.0f));
    // y points down: the floor lies below both cameras, which look forward and down.
    const Affine3x4 poseA = pitchedPose(-0.4f, 0.05f, 0.0f, 0.1f, 0.0f);
    const Affine3x4 poseB = pitchedPose(-0.5f, -0.1f, 0.3f, -0.05f, 0.4f);
    std::vector<cv::Point2d> pixelsA, pixelsB;
    // Nine points on one plane, in a 3 x 3 layout. A homography needs at least four, and since the
    // points are exactly coplanar the fit should reproduce the true mapping apart from rounding.
    for (double x : {-1.0, 0.0, 1.2})
        for (double z : {2.0, 3.5, 5.0}) {
            pixelsA.push_back(project(poseA, imageA.info.intrinsics, {x, floorY, z}));
            pixelsB.push_back(project(poseB, imageB.info.intrinsics, {x, floorY, z}));
        }
    const cv::Mat reference = cv::findHomography(pixelsA, pixelsB);
    ASSERT_FALSE(reference.empty());

    // This is the world's up direction (0, -1, 0) in camera A's axes, that is, the negated second
    // row of the rotation. The distance passed next is camera A's height above the floor, 1.5 -
    // 0.1 = 1.4.
    const Point3f normal = {-poseA.m[1], -poseA.m[4], -poseA.m[7]};
    const Matrix3f h = planeInducedHomography(poseA, poseB, imageA, imageB, normal, floorY - poseA.m[10]);
    const cv::Mat ours = normalised(h);
    EXPECT_LT(cv::norm(ours - reference / reference.at<double>(2, 2), cv::NORM_INF), 2e-3)
        << ours << reference;

    // The pair form maps the second frame's pixels to the first frame's.
    const FrameData first(imageB, poseB);
    // The order is swapped on purpose: A goes in as the second frame because the pair form maps
    // second to first, and `h` maps A to B.
    const FrameData second(imageA, poseA);
    const cv::Mat pair = normalised(pairHomographyAtHeight(first, second, floorY));
    EXPECT_LT(cv::norm(pair - ours, cv::NORM_INF), 1e-5);

    // A ray through a pixel of A meets the floor where the point that made the pixel lies.
    const Point3f hit = intersectPixelRayWithHeight(second, float(pixelsA[4].x), float(pixelsA[4].y), floorY);
    // Index 4 is the middle of the 3 x 3 layout, x = 0.0 and z = 3.5, which are the coordinates
    // expected here.
    EXPECT_NEAR(hit[0], 0.0f, 1e-4f);
    EXPECT_NEAR(hit[1], floorY, 1e-6f);
    EXPECT_NEAR(hit[2], 3.5f, 1e-4f);
}

TEST(ProjectWithDistortion, MatchesProjectPoints) {
    struct Case {
        float k1, k2, k3, p1, p2;
    } cases[] = {
        {-0.2f, 0.05f, 0.0f, 0.0f, 0.0f}, {0.1f, -0.03f, 0.01f, 0.002f, -0.001f}, {0, 0, 0, 0.003f, 0}};
    const std::vector<cv::Point3f> points = {{0.1f, -0.2f, 1.0f}, {-0.4f, 0.3f, 2.0f}, {0.25f, 0.25f, 0.8f}};
    for (const Case& c : cases) {
        const VL::Intrinsics k(640, 480, 400.0f, 410.0f, 322.0f, 241.0f, c.k1, c.k2, c.k3, c.p1, c.p2);
        // The image serves only as a carrier for the intrinsics. Its 4 x 4 size does not matter,
        // since projected pixels far outside it are returned without clamping.
        const GrayCameraImage image = grayImage(4, 4, k);
        const cv::Matx33d camera(k.fx, 0, k.cx, 0, k.fy, k.cy, 0, 0, 1);
        // OpenCV expects k1, k2, p1, p2, k3, whereas the Intrinsics constructor takes k3 before
        // the tangential terms. Passing them in the same order would swap coefficients without an
        // error.
        const std::vector<double> coefficients = {c.k1, c.k2, c.p1, c.p2, c.k3};
        std::vector<cv::Point2f> expected;
        // Zero rotation and translation, because the points are already given in camera
        // coordinates.
        cv::projectPoints(points, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), camera, coefficients, expected);
        for (size_t i = 0; i < points.size(); ++i) {
            const Pixel2f got = projectWithDistortion({points[i].x, points[i].y, points[i].z}, image, true);
            EXPECT_NEAR(got[0], expected[i].x, 2e-3f) << c.k1 << " " << c.p1;
            EXPECT_NEAR(got[1], expected[i].y, 2e-3f) << c.k1 << " " << c.p1;
        }
        for (bool distort : {false, true}) {
            // On the optical axis the normalised coordinates are zero, so all distortion terms
            // vanish and the principal point must come back exactly, with or without distortion.
            const Pixel2f centre = projectWithDistortion({0, 0, 1}, image, distort);
            EXPECT_EQ(centre[0], k.cx);
            EXPECT_EQ(centre[1], k.cy);
        }
    }
}

TEST(ProjectWithDistortion, RadialModelStartsFromTheProjectedPixel) {
    const VL::Intrinsics k(640, 480, 400.5f, 401.25f, 320.3f, 240.7f, -0.1f, 0.01f, 0.0f, 0.0f, 0.0f);
    const GrayCameraImage image = grayImage(4, 4, k);
    // Points whose pixel, normalised back, differs in its last bit from x / z.
    const Point3f points[] = {{0.101595759f, -0.858550251f, 1.80814779f},
                              {0.105543852f, -0.432949841f, 1.40636063f}};
    for (const Point3f& p : points) {
        // Goes to the pixel and back instead of using x / z directly, since the rounding on the
        // way changes the last bit. The checks below use exact equality, so the float type and the
        // order of these operations must stay as they are.
        const float u = k.fx * p[0] / p[2] + k.cx;
        const float v = k.fy * p[1] / p[2] + k.cy;
        const float xn = (u - k.cx) / k.fx;
        const float yn = (v - k.cy) / k.fy;
        const float r2 = xn * xn + yn * yn;
        const float factor = 1.0f + k.k1 * r2 + k.k2 * r2 * r2;
        const Pixel2f got = projectWithDistortion(p, image, true);
        EXPECT_EQ(got[0], factor * xn * k.fx + k.cx);
        EXPECT_EQ(got[1], factor * yn * k.fy + k.cy);
    }
}

TEST(SampleGrayBilinear, ExactMixAndAgreesWithRemap) {
    GrayCameraImage square;
    square.allocate(2, 2);
    square.row(0)[0] = 10;
    square.row(0)[1] = 20;
    square.row(1)[0] = 30;
    square.row(1)[1] = 70;
    EXPECT_EQ(sampleGrayBilinear(square, 0.5f, 0.5f), 10.0f);
    // Pixel centres lie at half coordinates, so (0.75, 1.0) is 0.25 right of and 0.5 below the
    // first centre. The weights 0.375, 0.125, 0.375 and 0.125 give 3.75 + 2.5 + 11.25 + 8.75 =
    // 26.25.
    EXPECT_EQ(sampleGrayBilinear(square, 0.75f, 1.0f),
              0.5f * 0.75f * 10 + 0.5f * 0.25f * 20 + 0.5f * 0.75f * 30 + 0.5f * 0.25f * 70);

    const GrayCameraImage image = grayImage(40, 30, pinhole(40, 30));
    // Wraps the image memory without copying, so the stride has to be passed and the image must
    // outlive the Mat.
    const cv::Mat pixels(image.height, image.width, CV_8UC1, image.pixels.data, size_t(image.stride));
    std::vector<float> xs, ys;
    // The steps are 17/32 and 13/32. cv::remap interpolates on a grid of 1/32 pixel, so such
    // positions lose nothing there, and they add up exactly in float.
    for (float y = 0.5f; y <= image.height - 1; y += 0.53125f)
        for (float x = 0.5f; x <= image.width - 1; x += 0.40625f) {
            xs.push_back(x);
            ys.push_back(y);
        }
    cv::Mat mx(1, int(xs.size()), CV_32F), my(1, int(xs.size()), CV_32F);
    for (size_t i = 0; i < xs.size(); ++i) {
        // cv::remap puts pixel centres at whole coordinates, hence the half-pixel shift.
        mx.at<float>(0, int(i)) = xs[i] - 0.5f;
        my.at<float>(0, int(i)) = ys[i] - 0.5f;
    }
    cv::Mat reference;
    cv::remap(pixels, reference, mx, my, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    std::vector<float> batch(xs.size());
    sampleGrayBilinear(image, xs.data(), ys.data(), xs.size(), batch.data());
    for (size_t i = 0; i < xs.size(); ++i) {
        const float single = sampleGrayBilinear(image, xs[i], ys[i]);
        // The 8-bit result of remap is rounded to a whole grey level, which alone can account for
        // a difference of up to 0.5.
        ASSERT_NEAR(single, reference.at<std::uint8_t>(0, int(i)), 0.5f) << xs[i] << ", " << ys[i];
        ASSERT_EQ(std::memcmp(&batch[i], &single, sizeof single), 0) << "the batch form gives the same bits";
    }
}

TEST(PixelRay, UndistortsFirstWhenTheCameraHasDistortion) {
    VL::Intrinsics k(64, 48, 50.0f, 50.0f, 32.0f, 24.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
    EXPECT_FALSE(hasDistortion(k));
    Affine3x4 identity;
    identity.setIdentity();
    const GrayCameraImage plain = grayImage(4, 4, k);
    // The pixel is 10 right of the centre at a focal length of 50, so the direction is 10 / 50 =
    // 0.2 in x with z left at 1.
    const Point3f straight = pixelRayDirection(plain, identity, 42.0f, 24.0f);
    EXPECT_FLOAT_EQ(straight[0], 0.2f);
    EXPECT_FLOAT_EQ(straight[2], 1.0f);

    k.k1 = -0.1f;
    EXPECT_TRUE(hasDistortion(k));
    const GrayCameraImage distorted = grayImage(4, 4, k);
    // Makes a round trip: a known direction is distorted to a pixel, and the ray through that
    // pixel must return the direction. Without undistortion the result would miss by more than the
    // tolerance.
    const Pixel2f seen = projectWithDistortion({0.2f, 0.1f, 1.0f}, distorted, true);
    const Point3f ray = pixelRayDirection(distorted, identity, seen[0], seen[1]);
    EXPECT_NEAR(ray[0], 0.2f, 1e-4f);
    EXPECT_NEAR(ray[1], 0.1f, 1e-4f);
    // A NaN coefficient must count as distortion instead of passing for zero.
    k.k1 = std::nanf("");
    EXPECT_TRUE(hasDistortion(k));
}

}  // namespace
}  // namespace kv
