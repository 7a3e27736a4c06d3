#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "../../support/rendered_room.h"
#include "planedetector/point_triangulator/reference_point_triangulator.h"

namespace kv {
namespace {

using Mode = ReferencePointTriangulator;

const test::PinholeCamera kCamera;
constexpr double kFloor = 1.21;

struct AlignmentFixture {
    Mode mode{PatchTrackingPlaneDetectorSettings()};
    std::shared_ptr<Mode::ReferenceKeyframe> reference;
    Mode::FrameData target;

    explicit AlignmentFixture(int targetFrame, double brightness = 1.0) {
        test::RoomOptions options;
        options.floorHeight = kFloor;
        const test::RenderedRoom room(options);
        const Affine3x4 pose0 = test::roomPathPose(0), pose1 = test::roomPathPose(targetFrame);
        // Smoothed at the pixel scale, where Sobel and finite differences measure the same slope.
        cv::Mat first = room.render(kCamera, pose0, 1);
        cv::GaussianBlur(first, first, cv::Size(0, 0), 1.5);
        mode.processFrame(test::toCameraImage(first, kCamera, 10.0, false), GrayCameraImage(), pose0,
                          GrayCameraImage());
        reference = mode.references.begin()->second;
        cv::Mat pixels = room.render(kCamera, pose1, 2);
        cv::GaussianBlur(pixels, pixels, cv::Size(0, 0), 1.5);
        pixels.convertTo(pixels, CV_8U, 0.5);
        // An exact multiple of the half-bright image, so that rounding does not differ.
        pixels.convertTo(pixels, CV_8U, brightness);
        target = Mode::FrameData(test::toCameraImage(pixels, kCamera, 11.0, false), pose1, GrayCameraImage());
        computeScaledSobelPlanes(target.image, target.gradientX, target.gradientY);
    }
};

TEST(PatchAlignment, OwnImageAtTheTruePlaneHasNoResidual) {
    AlignmentFixture f(20);
    const Mode::FrameData& own = *f.reference;
    Mode::Linearisation step;
    ASSERT_TRUE(f.mode.linearizePatchAlignmentAnalytic(*f.reference, f.reference->points[12], own, {0.0, 1.0},
                                                       kFloor, 0.0, step));
    // A target without gradient planes of its own cannot be linearised analytically.
    Mode::FrameData bare(own.image, own.pose, GrayCameraImage());
    Mode::Linearisation none;
    EXPECT_FALSE(f.mode.linearizePatchAlignmentAnalytic(*f.reference, f.reference->points[12], bare,
                                                        {0.0, 1.0}, kFloor, 0.0, none));
    // Zero up to single-precision rounding (a mismatch of one grey level would give e = 625).
    EXPECT_LT(step.e, 1e-3);
    EXPECT_EQ(step.g[0], 0.0);
    EXPECT_LT(std::fabs(step.g[1]), 1e-2 * std::sqrt(step.n[3]));
}

// Both forms, solved as the refinement solves them, step from 4 mm above the floor back to it.
TEST(PatchAlignment, AnalyticAndNumericStepTowardsTheFloorAlike) {
    AlignmentFixture f(20);
    int compared = 0, agreeing = 0;
    auto heightStep = [](const Mode::Linearisation& l) {
        const double det = l.n[0] * l.n[3] - l.n[2] * l.n[1];
        return -(l.n[3] * l.g[0] - l.n[2] * l.g[1]) / det;
    };
    for (const Mode::ReferencePoint& point : f.reference->points) {
        const std::array<double, 2> direction = {0.6, 0.8};
        Mode::Linearisation analytic, numeric;
        const double h = kFloor + 0.004;
        if (!f.mode.linearizePatchAlignmentAnalytic(*f.reference, point, f.target, direction, h, 0.0,
                                                    analytic) ||
            !f.mode.linearizePatchAlignmentNumeric(*f.reference, point, f.target, direction, h, 0.0, numeric))
            continue;
        ++compared;
        EXPECT_NEAR(analytic.e, numeric.e, 1e-6 * numeric.e);
        // Sobel slopes smooth what the finite differences see; they agree to about a fifth.
        EXPECT_NEAR(analytic.n[0], numeric.n[0], 0.35 * numeric.n[0]);
        EXPECT_NEAR(analytic.n[3], numeric.n[3], 0.35 * numeric.n[3]);
        const double a = heightStep(analytic), n = heightStep(numeric);
        if (a < 0 && n < 0 && std::fabs(a - n) < 0.5 * std::fabs(n) && std::fabs(h + n - kFloor) < 0.003)
            ++agreeing;
    }
    EXPECT_GE(compared, 15);
    EXPECT_GE(agreeing, compared * 3 / 4);
}

TEST(PatchAlignment, ResidualsIgnoreTheTargetsBrightness) {
    AlignmentFixture dim(20, 1.0), bright(20, 2.0);
    const Mode::ReferencePoint& point = dim.reference->points[12];
    for (bool analytic : {true, false}) {
        Mode::Linearisation a, b;
        auto run = [&](AlignmentFixture& f, Mode::Linearisation& out) {
            return analytic ? f.mode.linearizePatchAlignmentAnalytic(*f.reference, point, f.target, {1, 0},
                                                                     kFloor, 0, out)
                            : f.mode.linearizePatchAlignmentNumeric(*f.reference, point, f.target, {1, 0},
                                                                    kFloor, 0, out);
        };
        ASSERT_TRUE(run(dim, a));
        ASSERT_TRUE(run(bright, b));
        EXPECT_NEAR(a.e, b.e, 1e-6 * a.e) << analytic;
    }
}

TEST(PatchAlignment, WarpsMustStayInsideTheTarget) {
    AlignmentFixture f(20);
    // Offsets just inside and just outside the first valid row, by position and by shift.
    Mode::FrameData own = *f.reference;
    std::vector<float> samples;
    double norm;
    EXPECT_TRUE(
        f.mode.sampleWarpedPatch(*f.reference, {{5.5f, 0.501f}}, own, {1, 0}, kFloor, 0.0, samples, norm));
    EXPECT_FALSE(
        f.mode.sampleWarpedPatch(*f.reference, {{5.5f, 0.499f}}, own, {1, 0}, kFloor, 0.0, samples, norm));
    EXPECT_FALSE(
        f.mode.sampleWarpedPatch(*f.reference, {{5.5f, 9.5f}}, own, {0, 1}, kFloor, -9.002, samples, norm));
}

}  // namespace
}  // namespace kv
