#include "passthrough/views/forward_warp_depth.h"

#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/rgbd.hpp>

namespace norvik {
namespace {

const VL::Intrinsics kCamera(64, 48, 60.0f, 60.0f, 32.0f, 24.0f, 0, 0, 0, 0, 0);

WarpDepthImage filled(const VL::Intrinsics& K, float value) {
    WarpDepthImage image;
    image.allocate(K.width, K.height);
    for (int32_t r = 0; r < K.height; ++r) std::fill(image.row(r), image.row(r) + K.width, value);
    return image;
}

kv::Affine3x4 moved(float x, float y = 0.0f, float z = 0.0f) {
    kv::Affine3x4 p;
    p.setIdentity();
    p.translation()[0] = x;
    p.translation()[1] = y;
    p.translation()[2] = z;
    return p;
}

int32_t countDepth(const WarpDepthImage& image) {
    int32_t n = 0;
    for (int32_t r = 0; r < image.height; ++r)
        for (int32_t c = 0; c < image.width; ++c) n += image.row(r)[c] > 0.0f;
    return n;
}

TEST(ForwardWarpDepthTest, PlaneUnderSidewaysMotionLandsWhereOpenCvProjectsIt) {
    const float Z = 1000.0f, tx = -0.05f;
    const WarpDepthImage source = filled(kCamera, Z);
    WarpDepthImage target = filled(kCamera, 0.0f);
    forwardWarpDepth(source, target, kCamera, moved(tx), nullptr, 0.0f);

    // Back-project every moved source pixel centre and let OpenCV project it.
    std::vector<cv::Point3f> points;
    std::vector<cv::Point2i> from;
    for (int i = 2; i < kCamera.height - 2; ++i)
        for (int j = 2; j < kCamera.width - 2; ++j) {
            const float s = Z * 0.001f;
            points.emplace_back(s * (j + 0.5f - kCamera.cx) / kCamera.fx,
                                s * (i + 0.5f - kCamera.cy) / kCamera.fy, s);
            from.emplace_back(j, i);
        }
    const cv::Matx33d K(kCamera.fx, 0, kCamera.cx, 0, kCamera.fy, kCamera.cy, 0, 0, 1);
    std::vector<cv::Point2f> projected;
    cv::projectPoints(points, cv::Vec3d(0, 0, 0), cv::Vec3d(tx, 0, 0), K, cv::noArray(), projected);
    cv::Mat landed(kCamera.height, kCamera.width, CV_8U, cv::Scalar(0));
    for (size_t k = 0; k < projected.size(); ++k) {
        // The shift is f t / Z pixels.
        EXPECT_NEAR(projected[k].x - (from[k].x + 0.5f), kCamera.fx * tx / (Z * 0.001f), 1e-3);
        const int col = static_cast<int>(projected[k].x), row = static_cast<int>(projected[k].y);
        // Positions truncate toward zero, so (-1, 0) still lands in column 0.
        if (projected[k].x <= -1.0f || col >= kCamera.width) continue;
        landed.at<uint8_t>(row, col) = 1;
        EXPECT_FLOAT_EQ(target.row(row)[col], Z) << col << "," << row;
    }
    EXPECT_EQ(countDepth(target), cv::countNonZero(landed));
    // The outer two source rows and columns are never moved: after a shift of 3 px to the left
    // the last five target columns stay empty, and so do the two rows at the top.
    EXPECT_EQ(target.row(10)[kCamera.width - 5], 0.0f);
    EXPECT_EQ(target.row(10)[kCamera.width - 6], Z);
    EXPECT_EQ(target.row(1)[20], 0.0f);
}

TEST(ForwardWarpDepthTest, NearerPointWinsAndConfidenceStaysWithItsDepth) {
    // At tx = +-5 cm a point at 1 m shifts 3 px and one at 0.5 m 6 px, so each pair meets on one
    // pixel; the first case scans the far point first, the second the near one.
    struct Case {
        float tx;
        int nearCol, farCol, landCol;
    };
    for (const Case& k : {Case{-0.05f, 16, 13, 10}, Case{0.05f, 10, 13, 16}}) {
        WarpDepthImage source = filled(kCamera, 0.0f), confidence = filled(kCamera, 0.0f);
        source.row(10)[k.nearCol] = 500.0f;
        source.row(10)[k.farCol] = 1000.0f;
        confidence.row(10)[k.nearCol] = 0.75f;
        confidence.row(10)[k.farCol] = 0.25f;
        WarpDepthImage target = filled(kCamera, 0.0f);
        forwardWarpDepthCarryingConfidence(source, target, kCamera, moved(k.tx), confidence);
        EXPECT_FLOAT_EQ(target.row(10)[k.landCol], 500.0f) << k.tx;
        EXPECT_FLOAT_EQ(confidence.row(10)[k.landCol], 0.75f) << "the nearer point's weight, " << k.tx;
        EXPECT_EQ(countDepth(target), 1);
        EXPECT_EQ(countDepth(confidence), 1);
    }
}

TEST(ForwardWarpDepthTest, ValueModeMarksEveryReachedPixelAndNothingElse) {
    WarpDepthImage source = filled(kCamera, 0.0f);
    for (int c = 5; c < 30; ++c) source.row(20)[c] = 800.0f + 10.0f * c;
    source.row(21)[7] = kv::unknownFloat();  // no depth
    WarpDepthImage target = filled(kCamera, 0.0f), confidence = filled(kCamera, 7.0f);
    forwardWarpDepth(source, target, kCamera, moved(0.02f, 0.01f), &confidence, 0.5f);
    int32_t reached = 0;
    for (int r = 0; r < kCamera.height; ++r)
        for (int c = 0; c < kCamera.width; ++c) {
            const bool hit = target.row(r)[c] > 0.0f;
            reached += hit;
            EXPECT_EQ(confidence.row(r)[c], hit ? 0.5f : 0.0f) << c << "," << r;
        }
    EXPECT_GT(reached, 20);
}

TEST(ForwardWarpDepthTest, PointsOnOrBehindTheTargetCameraAreDropped) {
    // A camera that moved 1.5 m forward has the whole 1 m plane behind it; projected naively the
    // points would land mirrored with negative depth.
    const WarpDepthImage source = filled(kCamera, 1000.0f);
    WarpDepthImage target = filled(kCamera, 0.0f), confidence = filled(kCamera, 0.0f);
    forwardWarpDepth(source, target, kCamera, moved(0.0f, 0.0f, -1.5f), &confidence, 1.0f);
    EXPECT_EQ(countDepth(target), 0);
    EXPECT_EQ(countDepth(confidence), 0);
    for (int r = 0; r < kCamera.height; ++r)
        for (int c = 0; c < kCamera.width; ++c) ASSERT_EQ(target.row(r)[c], 0.0f);
    // Exactly on the camera plane (z = 0) the projection is not finite.
    forwardWarpDepth(source, target, kCamera, moved(0.0f, 0.0f, -1.0f), nullptr, 0.0f);
    EXPECT_EQ(countDepth(target), 0);
}

TEST(ForwardWarpDepthTest, AgreesWithOpenCvWarpFrameOnARandomScene) {
    const VL::Intrinsics K(160, 120, 140.0f, 140.0f, 80.0f, 60.0f, 0, 0, 0, 0, 0);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> depth(600.0f, 3000.0f);
    std::uniform_int_distribution<int> keep(0, 19);
    // Sparse, so that two points rarely meet on one pixel and the two rules for ties hardly matter.
    WarpDepthImage source = filled(K, 0.0f);
    cv::Mat metres(K.height, K.width, CV_32F, cv::Scalar(0));
    for (int r = 2; r < K.height - 2; ++r)
        for (int c = 2; c < K.width - 2; ++c)
            if (keep(rng) == 0) {
                source.row(r)[c] = depth(rng);
                metres.at<float>(r, c) = source.row(r)[c] * 0.001f;
            }
    kv::Affine3x4 pose = moved(0.03f, -0.02f, 0.04f);
    const cv::Vec3d rvec(0.02, -0.05, 0.01);
    cv::Matx33d R;
    cv::Rodrigues(rvec, R);
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) pose.rotation()[b * 3 + a] = static_cast<float>(R(a, b));
    WarpDepthImage target = filled(K, 0.0f);
    forwardWarpDepth(source, target, K, pose, nullptr, 0.0f);

    cv::Matx44d Rt = cv::Matx44d::eye();
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) Rt(a, b) = pose.rotation()[b * 3 + a];
        Rt(a, 3) = pose.translation()[a];
    }
    // OpenCV puts pixel centres on integers: shift the principal point by half a pixel.
    const cv::Matx33d Kcv(K.fx, 0, K.cx - 0.5, 0, K.fy, K.cy - 0.5, 0, 0, 1);
    cv::Mat grey(K.height, K.width, CV_8U, cv::Scalar(128)), warpedGrey, warpedDepth;
    cv::rgbd::warpFrame(grey, metres, cv::Mat(), cv::Mat(Rt), cv::Mat(Kcv), cv::Mat(), warpedGrey,
                        warpedDepth);
    ASSERT_EQ(warpedDepth.type(), CV_32F);
    int32_t both = 0, ours = countDepth(target), theirs = 0;
    for (int r = 0; r < K.height; ++r)
        for (int c = 0; c < K.width; ++c) {
            const float a = target.row(r)[c], b = warpedDepth.at<float>(r, c) * 1000.0f;
            const bool hasB = b > 0.0f && std::isfinite(b);
            theirs += hasB;
            if (a > 0.0f && hasB) {
                ++both;
                EXPECT_NEAR(a, b, 1e-4 * b) << c << "," << r;
            }
        }
    EXPECT_GT(both, ours * 9 / 10);
    EXPECT_GT(both, theirs * 9 / 10);
}

}  // namespace
}  // namespace norvik
