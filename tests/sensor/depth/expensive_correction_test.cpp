/*
 * Tests the depth conversion that corrects measured shifts for lens distortion. A context from the
 * pool carries the refinement data; refineShift turns a measured shift at a pixel into a corrected
 * one, and depthFromShiftRefined does so for a frame, also producing a shift image and a
 * reliability mask. The results are held against the closed formula when there is no distortion
 * and against OpenCV's lens model when there is. The pool keeps ownership of the contexts, so the
 * tests use plain pointers and do not delete them.
 */
#include "sensor/depth/expensive_correction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/calib3d.hpp>

#include "sensor/depth/shift_to_depth.h"

namespace kv {
namespace {

// k1 and k2 are the radial distortion terms; the remaining coefficients stay zero, so header(0.0f)
// describes a lens without distortion.
SensorDepthFrameMetadata header(float k1, float k2 = 0.0f) {
    SensorDepthFrameMetadata h;
    // fx = 90 / 0.078 on the 1280-wide grid, so the geometry's pixel size is the model's.
    h.sensorIntrinsics = VL::Intrinsics(640, 480, 576.923f, 576.923f, 320, 240, k1, k2, 0, 0, 0);
    h.depthParameters[0] = 6.5f;
    h.depthParameters[1] = 90.0f;
    h.depthParameters[2] = 0.078f;
    h.depthFormatCode = 1;
    h.depthUnitValue = 0.0f;
    return h;
}

TEST(ExpensiveCorrection, GridOfTheDefaultModel) {
    // The second argument asks for the refinement data, which is dereferenced below.
    DepthContext* context = DepthContextPool::instance().get(header(-0.05f), true);
    ASSERT_NE(context, nullptr);
    const RefinementData& data = *context->refinement;
    EXPECT_EQ(data.cells, 34);
    // 34 cells along the shift axis need 35 layers of nodes, one more than there are cells.
    EXPECT_EQ(data.grid.size(), 41u * 31u * 35u);
    EXPECT_EQ(data.shiftMin, 345);
    EXPECT_LT(data.shiftMin, data.shiftMax);
    // One entry for each whole shift from shiftMin to shiftMax, both ends included, hence the + 1.
    EXPECT_EQ(data.radiusA.size(), static_cast<std::size_t>(data.shiftMax - data.shiftMin + 1));
    EXPECT_NEAR(data.radiusA.front(), 151.0f * 151.0f, 1.0f);
}

TEST(ExpensiveCorrection, WithoutDistortionRefinedShiftsAreTheMeasuredOnes) {
    DepthContext* context = DepthContextPool::instance().get(header(0.0f), true);
    ASSERT_NE(context, nullptr);
    DepthSensorGeometry& g = context->refinement->geometry;
    for (float measured : {400.0f, 700.0f, 1000.0f}) {
        // Starts out true so that the check proves refineShift writes the flag for a position
        // inside the grid.
        bool outside = true;
        const float refined = refineShift(g, measured, 320.0f, 240.0f, 2.0f, outside);
        EXPECT_FALSE(outside);
        EXPECT_NEAR(refined, measured, 0.1f);
    }
    // The frame's depth follows the geometry's closed formula.
    std::vector<std::uint16_t> samples(640 * 480, 700);
    samples[0] = 2047;
    samples[5] = 1130;  // beyond the last grid layer
    Image<float, DepthImageInfo> depth, shift;
    const SensorDepthFrameMetadata h = header(0.0f);
    depthFromShiftRefined(context, h, depth, shift, samples.data(), 640, 480, 640, 0, 0, 1, 0);
    const float* d = depth.row(240);
    const float* s = shift.row(240);
    EXPECT_NEAR(s[320], 700.0f, 0.1f);
    EXPECT_NEAR(d[320], g.A / (s[320] + g.B) + g.offset, 1e-3);
    // 300000 / 434.8334 is about 689.92. This repeats the check with fixed numbers, so an error in
    // the geometry's own constants cannot cancel out.
    EXPECT_NEAR(d[320], 300000.0 / (1134.8334 - 700.0), 0.5);
    EXPECT_TRUE(std::isnan(depth.row(0)[0]));
    EXPECT_TRUE(std::isnan(depth.row(0)[5]));
    // The attachment has no static type, and the cast checks nothing: it relies on the converter
    // having stored an 8-bit image there. 0xFF marks a reliable pixel, 0 an unreliable one.
    auto mask = std::static_pointer_cast<Image<std::uint8_t, NoImageInfo>>(depth.info.attachment);
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->row(240)[320], 0xFF);
}

// The shift that depth z gives at grid pixel (u0, v0), from OpenCV's lens model: the pixel centre
// undistorted by cv::undistortPoints, carried to the projector's reference plane, distorted again
// by cv::projectPoints.
double openCvShift(const DepthSensorGeometry& g, double z, int u0, int v0) {
    const VL::Intrinsics& in = g.intrinsics;
    const cv::Matx33d K(in.fx, 0, in.cx, 0, in.fy, in.cy, 0, 0, 1);
    const cv::Vec4d distortion(in.k1, in.k2, 0, 0);
    std::vector<cv::Point2d> centre{{u0 + 0.5, v0 + 0.5}}, normalised;
    // Without a new camera matrix OpenCV returns normalised coordinates, so multiplying by z gives
    // the point in space. z and D must be in the same unit.
    cv::undistortPoints(centre, normalised, K, distortion);
    const double X = normalised[0].x * z, Y = normalised[0].y * z, D = g.referencePlane;
    const std::vector<cv::Point3d> onPlane{
        {((X + g.t[0]) / z * D - g.t[0]) / (D - g.t[2]), (Y / z * D - g.t[1]) / (D - g.t[2]), 1.0}};
    std::vector<cv::Point2d> projected;
    cv::projectPoints(onPlane, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), K, distortion, projected);
    // One grid pixel is four shift units. At z = D with t[1] and t[2] zero, the point lands back
    // on its own pixel centre and the result is 0.375 * 4 + 800 = 801.5.
    return (projected[0].x - (u0 + 0.5) + 0.375) * 4 + 800;
}

TEST(ExpensiveCorrection, RefinedShiftsReproduceTheMeasuredOnesThroughOpenCvsLensModel) {
    for (const SensorDepthFrameMetadata& h : {header(-0.05f), header(-0.05f, 0.02f)}) {
        DepthContext* context = DepthContextPool::instance().get(h, true);
        ASSERT_NE(context, nullptr);
        DepthSensorGeometry& g = context->refinement->geometry;
        // Guards against a lens too weak to test anything: without distortion, refined and
        // measured shifts differ by less than 0.1.
        double largestCorrection = 0;
        for (float measured : {400.0f, 700.0f, 1000.0f})
            for (const cv::Point2f& at :
                 {cv::Point2f(320, 240), cv::Point2f(60, 50), cv::Point2f(590, 420), cv::Point2f(500, 80)}) {
                bool outside = true;
                const float refined = refineShift(g, measured, at.x, at.y, 2.0f, outside);
                ASSERT_FALSE(outside);
                // Image pixels map to the grid at twice the scale, with rows moved down by 32:
                // (60, 50) becomes (120, 132).
                const int u0 = int(at.x * 2.0f), v0 = int(at.y * 2.0f + 32.0f);
                const float z = static_cast<float>(g.depth(refined) / 1000.0);
                EXPECT_NEAR(projectShiftSample(g, z, u0, v0, outside), openCvShift(g, z, u0, v0), 0.02);
                // The refinement stops within 0.1 of the measured shift.
                EXPECT_NEAR(openCvShift(g, z, u0, v0), measured, 0.15) << at << " " << measured;
                largestCorrection = std::max(largestCorrection, std::fabs(double(refined) - measured));
            }
        EXPECT_GT(largestCorrection, 1.0);  // the lens moves the corners' shifts
    }
}

TEST(ExpensiveCorrection, CornersAtCloseRangeAreOutsideTheReliableField) {
    DepthContext* context = DepthContextPool::instance().get(header(-0.05f), true);
    // Shift 450 is a depth of about 438, close enough for distortion to push the corners out of
    // the reliable field while the centre stays inside.
    std::vector<std::uint16_t> samples(640 * 480, 450);
    Image<float, DepthImageInfo> depth, shift;
    depthFromShiftRefined(context, header(-0.05f), depth, shift, samples.data(), 640, 480, 640, 0, 0, 1, 0);
    auto mask = std::static_pointer_cast<Image<std::uint8_t, NoImageInfo>>(depth.info.attachment);
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->row(240)[330], 0xFF);
    EXPECT_EQ(mask->row(20)[20], 0);
    EXPECT_EQ(mask->row(460)[620], 0);
}

TEST(ExpensiveCorrection, FramesTallerThanTheGridGetNoDepth) {
    DepthContext* context = DepthContextPool::instance().get(header(-0.05f), true);
    // At scale 2, 640 rows need 1280 grid rows, against 960 for the usual 480.
    const int w = 640, h = 640;
    std::vector<std::uint16_t> samples(static_cast<std::size_t>(w) * h, 700);
    Image<float, DepthImageInfo> depth, shift;
    depthFromShiftRefined(context, header(-0.05f), depth, shift, samples.data(), w, h, w, 0, 0, 1, 0);
    ASSERT_EQ(depth.height, h);
    // Row 300 would fit the grid by itself, so the whole frame is refused, not just the rows that
    // overhang. The output still gets its full size.
    for (int i : {0, 300, 639}) EXPECT_TRUE(std::isnan(depth.row(i)[320])) << i;
}

}  // namespace
}  // namespace kv
