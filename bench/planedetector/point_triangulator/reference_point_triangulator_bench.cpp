// The point triangulator's hot steps beside the OpenCV calls a user would otherwise make, on the
// rendered room: the patch cost at one height against cv::warpPerspective of the 25 x 25 patch
// with the same cosine; the Sobel/8 planes of a 640 x 480 frame against two cv::Sobel calls and
// a conversion; triangulateLinear against cv::triangulatePoints; and the mode's mean time per
// stereo frame against cv::StereoBM (64 disparities, block 15) on the same pair, one thread each.
#include "planedetector/point_triangulator/reference_point_triangulator.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "../../../tests/support/rendered_room.h"
#include "../../support/side_by_side.h"
#include "planedetector/primitives/two_view_geometry.h"

namespace {

using Mode = kv::ReferencePointTriangulator;
const kv::test::PinholeCamera kCamera;

// Aborts the whole run on a mismatch, so no timing is reported for two calculations that disagree.
// Unlike assert, it also works in builds that define NDEBUG.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "results differ: %s\n", what);
        std::abort();
    }
}

// One reference keyframe and one later view of the rendered room, shared by the patch and Sobel
// benchmarks. The room is declared first because the constructor renders from it.
struct FloorPair {
    kv::test::RenderedRoom room{kv::test::RoomOptions{}};
    std::unique_ptr<Mode> mode = std::make_unique<Mode>(kv::PatchTrackingPlaneDetectorSettings());
    std::shared_ptr<Mode::ReferenceKeyframe> reference;
    std::shared_ptr<Mode::FrameData> target;
    cv::Mat targetPixels;

    FloorPair() {
        const kv::Affine3x4 pose0 = kv::test::roomPathPose(0), pose1 = kv::test::roomPathPose(20);
        // Only pose 0 goes through the mode, which creates the reference. The view from pose 20 is
        // wrapped in FrameData directly, so it never alters the mode's state.
        mode->processFrame(kv::test::toCameraImage(room.render(kCamera, pose0, 1), kCamera, 10.0, false),
                           kv::GrayCameraImage(), pose0, kv::GrayCameraImage());
        reference = mode->references.begin()->second;
        targetPixels = room.render(kCamera, pose1, 2);
        target = std::make_shared<Mode::FrameData>(
            kv::test::toCameraImage(targetPixels, kCamera, 11.0, false), pose1, kv::GrayCameraImage());
    }
};

void BM_PatchMatchingCostVsWarpPerspective(benchmark::State& state) {
    FloorPair pair;
    const int point = 12;
    const Mode::ReferencePoint& p = pair.reference->points[point];
    const float h = 1.21f;
    const kv::Matrix3f hom = Mode::homographyAtHeight(*pair.reference, *pair.target, h);
    // The patch's own 25 x 25 grid to target pixels, in OpenCV's pixel convention.
    const cv::Matx33d toGrid(1, 0, p.patchOffsets[0][0] - 0.5, 0, 1, p.patchOffsets[0][1] - 0.5, 0, 0, 1);
    // The homography is stored column by column while Matx takes its arguments row by row, hence
    // the stride of 3: hom[6] and hom[7] land in the translation column.
    const cv::Matx33d ours(hom[0], hom[3], hom[6], hom[1], hom[4], hom[7], hom[2], hom[5], hom[8]);
    const cv::Matx33d shift(1, 0, -0.5, 0, 1, -0.5, 0, 0, 1);
    // Reads right to left: grid cell to reference pixel, half a pixel up to the mode's centres,
    // the homography, half a pixel down to OpenCV's. With a first offset of 300.5, grid column 0
    // becomes 300, then 300.5 as input to the homography.
    const cv::Matx33d gridToTarget = shift * ours * cv::Matx33d(1, 0, 0.5, 0, 1, 0.5, 0, 0, 1) * toGrid;
    cv::Mat warped;
    std::vector<float> values(625);
    float reference = 0, cost = 0;
    auto runOurs = [&] { cost = pair.mode->patchMatchingCost(point, *pair.reference, *pair.target, h); };
    auto runOpenCv = [&] {
        // The matrix already maps output cells to target pixels. Without WARP_INVERSE_MAP OpenCV
        // would invert it first and sample the wrong places.
        cv::warpPerspective(pair.targetPixels, warped, cv::Mat(gridToTarget), cv::Size(25, 25),
                            cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
        // Row-major order, matching patchValues: i = 27 is row 1, column 2.
        for (int i = 0; i < 625; ++i) values[i] = warped.at<std::uint8_t>(i / 25, i % 25);
        reference = kv::patchDistanceCosine(p.patchValues, values);
    };
    runOurs();
    runOpenCv();
    check(std::fabs(cost - reference) < 0.01f, "patch cost");
    kv::bench::runSideBySide(state, runOurs, runOpenCv);
}
BENCHMARK(BM_PatchMatchingCostVsWarpPerspective)->Repetitions(5)->ReportAggregatesOnly(false);

void BM_SobelPlanesVsOpenCv(benchmark::State& state) {
    FloorPair pair;
    kv::bench::OpenCvThreads threads(1);
    kv::FloatImage gx, gy;
    cv::Mat sx, sy, fx, fy;
    auto runOurs = [&] { kv::computeScaledSobelPlanes(pair.target->image, gx, gy); };
    auto runOpenCv = [&] {
        // The signed 16-bit output holds negative slopes and values up to 4 * 255 = 1020, which 8
        // bits would clip.
        cv::Sobel(pair.targetPixels, sx, CV_16S, 1, 0);
        cv::Sobel(pair.targetPixels, sy, CV_16S, 0, 1);
        // A 3 x 3 Sobel sums weights 1, 2, 1 over a span of two pixels, so a ramp of one grey
        // level per pixel gives 8; times 0.125 that is 1.
        sx.convertTo(fx, CV_32F, 0.125);
        sy.convertTo(fy, CV_32F, 0.125);
    };
    runOurs();
    runOpenCv();
    // Exact equality is possible because the raw sums are small integers and an eighth of each is
    // exact in float. Both probes lie well inside the image, where border handling plays no part.
    check(gx.row(100)[200] == fx.at<float>(100, 200) && gy.row(300)[400] == fy.at<float>(300, 400),
          "Sobel planes");
    kv::bench::runSideBySide(state, runOurs, runOpenCv);
}
BENCHMARK(BM_SobelPlanesVsOpenCv)->Repetitions(5)->ReportAggregatesOnly(false);

void BM_TriangulateLinearVsOpenCv(benchmark::State& state) {
    const cv::Matx34d p1(450, 0, 320, 0, 0, 450, 240, 0, 0, 0, 1, 0);
    // The -54 is -450 * 0.12, a second camera 0.12 to the right of the first. The points below
    // differ by 20.5 pixels in x, which puts the depth near 54 / 20.5 = 2.63.
    const cv::Matx34d p2(450, 0, 320, -54, 0, 450, 240, 0, 0, 0, 1, 0);
    kv::Matrix4x4d m1{}, m2{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) {
            // Column-major storage: the -54 at row 0, column 3 goes to index 12.
            m1[r + 4 * c] = p1(r, c);
            m2[r + 4 * c] = p2(r, c);
        }
    // Completes the bottom row to 0, 0, 0, 1; the other three entries are already zero from the
    // initialiser.
    m1[15] = m2[15] = 1;
    const kv::Vector2d a = {350.5, 260.25}, b = {330.0, 260.0};
    const cv::Mat ca(cv::Vec2d(a[0], a[1])), cb(cv::Vec2d(b[0], b[1])), cp1(p1), cp2(p2);
    kv::Vector3d ours;
    cv::Mat reference;
    auto runOurs = [&] { benchmark::DoNotOptimize(kv::triangulateLinear(m1, m2, a, b, ours)); };
    auto runOpenCv = [&] { cv::triangulatePoints(cp1, cp2, ca, cb, reference); };
    runOurs();
    runOpenCv();
    // OpenCV returns a homogeneous point, so its third component must be divided by the fourth
    // before it is a depth.
    check(std::fabs(ours[2] - reference.at<double>(2) / reference.at<double>(3)) < 1e-9, "triangulation");
    kv::bench::runSideBySide(state, runOurs, runOpenCv);
}
BENCHMARK(BM_TriangulateLinearVsOpenCv)->Repetitions(5)->ReportAggregatesOnly(false);

// The whole mode over the stereo path (frames rendered first), then StereoBM on every pair.
void BM_StereoFrameVsStereoBM(benchmark::State& state) {
    const int frames = 60;
    kv::bench::OpenCvThreads threads(1);
    kv::test::RoomOptions options;
    options.floorHeight = 1.61;
    const kv::test::RenderedRoom room(options);
    std::vector<kv::GrayCameraImage> left, right;
    std::vector<cv::Mat> leftPixels, rightPixels;
    for (int k = 0; k < frames; ++k) {
        const kv::Affine3x4 pose = kv::test::roomPathPose(k);
        leftPixels.push_back(room.render(kCamera, pose, 100 + k));
        rightPixels.push_back(room.render(kCamera, kv::test::secondCameraPose(pose), 1000 + k));
        left.push_back(
            kv::test::toCameraImage(leftPixels.back(), kCamera, kv::test::roomFrameTime(k), false));
        right.push_back(
            kv::test::toCameraImage(rightPixels.back(), kCamera, kv::test::roomFrameTime(k), true));
    }
    cv::Ptr<cv::StereoBM> matcher = cv::StereoBM::create(64, 15);
    cv::Mat disparity;
    double updateMs = 0, refineMs = 0, bmMs = 0;
    int updates = 0, refinements = 0;
    for (auto _ : state) {
        // A new mode for each iteration, so that every pass starts without planes or references
        // from the one before.
        Mode mode{kv::PatchTrackingPlaneDetectorSettings()};
        for (int k = 0; k < frames; ++k) {
            // Read before processFrame, while the counter still tells which kind of frame is about
            // to run; the time is then booked under updates or refinements.
            const bool update = mode.frameCounter >= mode.settings.histogramUpdatePeriod;
            const auto t0 = std::chrono::steady_clock::now();
            mode.processFrame(left[k], right[k], kv::test::roomPathPose(k), kv::GrayCameraImage());
            const auto t1 = std::chrono::steady_clock::now();
            // Runs directly after the mode on the same pair, so t1 ends one measurement and starts
            // the other.
            matcher->compute(leftPixels[k], rightPixels[k], disparity);
            const auto t2 = std::chrono::steady_clock::now();
            const double ours = std::chrono::duration<double, std::milli>(t1 - t0).count();
            (update ? updateMs : refineMs) += ours;
            (update ? updates : refinements) += 1;
            bmMs += std::chrono::duration<double, std::milli>(t2 - t1).count();
        }
        // Checked after the last frame, outside the timed spans. The test for empty comes first
        // because it guards planes[0]; 1.61 is the floor height the room was rendered with.
        check(!mode.planes.empty() && std::fabs(mode.planes[0].height - 1.61f) < 0.02f, "stereo floor");
    }
    const double n = static_cast<double>(updates + refinements);
    state.counters["ours_ms"] = (updateMs + refineMs) / n;
    state.counters["update_ms"] = updateMs / updates;
    state.counters["refine_ms"] = refineMs / refinements;
    state.counters["stereobm_ms"] = bmMs / n;
    // Both totals cover the same frames, so their quotient equals the ratio of the means per
    // frame.
    state.counters["ratio"] = (updateMs + refineMs) / bmMs;
}
BENCHMARK(BM_StereoFrameVsStereoBM)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(false)
    ->Unit(benchmark::kMillisecond);

}  // namespace
