// Drawing both controllers' outlines at 240 x 240 against cv::fillConvexPoly of the two projected
// outlines followed by a ray-plane loop over the filled pixels; and the mesh path on llvmpipe
// against the outlines, for the record.
#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "passthrough/views/controllers_renderer.h"
#include "render/gl_context_registry.h"

#include "../../support/side_by_side.h"

namespace {

// Two benchmarks draw the same pair of posed controllers through one fixed camera and time two
// ways of doing so. The first carries its own reference drawing and compares the depths once
// before the timing, so a disagreement in projection or plane is reported. The second needs an
// OpenGL context that is current from before the renderers are built until after they are gone,
// and an inner scope keeps that order. Poses and outlines are in metres, the compared depths in
// millimetres.
constexpr int kGrid = 240;
const VL::Intrinsics kView(kGrid, kGrid, 180.f, 180.f, 120.f, 120.f, 0, 0, 0, 0, 0);

// Turns about the x axis, with the rotation stored column by column: entries 3 to 5 are the image
// of y, 6 to 8 that of z. At -70 degrees the controller's z axis becomes (0, 0.940, 0.342), mostly
// down the image and partly away from the camera. The y translation stays 0.
kv::Affine3x4 pose(double degreesX, float x, float z) {
    const double a = degreesX * M_PI / 180.0;
    kv::Affine3x4 p;
    p.setIdentity();
    p.rotation()[4] = static_cast<float>(std::cos(a));
    p.rotation()[5] = static_cast<float>(std::sin(a));
    p.rotation()[7] = static_cast<float>(-std::sin(a));
    p.rotation()[8] = static_cast<float>(std::cos(a));
    p.translation()[0] = x;
    p.translation()[2] = z;
    return p;
}

std::shared_ptr<norvik::ControllersInfo> controllers() {
    auto info = std::make_shared<norvik::ControllersInfo>();
    info->left = pose(-70, -0.08f, 0.35f);
    info->right = pose(-70, 0.08f, 0.35f);
    return info;
}

struct Images {
    norvik::ControllerDepthImage depth, confidence, controllerDepth;
    Images() {
        for (auto* i : {&depth, &confidence, &controllerDepth}) i->allocate(kGrid, kGrid);
    }
};

// Corners as (x, z) in the controller's own frame, where y is 0; index 0 is the left side, 1 the
// right. The right outline is the left one mirrored in x and listed backwards from the shared
// origin, so both wind the same way. Both are convex, which the reference's fillConvexPoly relies
// on.
const float kOutlines[2][12][2] = {{{0, 0},
                                    {0.046f, 0.009f},
                                    {0.046f, 0.036f},
                                    {0.046f, 0.095f},
                                    {0.046f, 0.16f},
                                    {0.046f, 0.21f},
                                    {-0.03f, 0.2f},
                                    {-0.07f, 0.18f},
                                    {-0.1f, 0.14f},
                                    {-0.11f, 0.09f},
                                    {-0.1f, 0.04f},
                                    {-0.06f, 0.003f}},
                                   {{0, 0},
                                    {0.06f, 0.003f},
                                    {0.1f, 0.04f},
                                    {0.11f, 0.09f},
                                    {0.1f, 0.14f},
                                    {0.07f, 0.18f},
                                    {0.03f, 0.2f},
                                    {-0.046f, 0.21f},
                                    {-0.046f, 0.16f},
                                    {-0.046f, 0.095f},
                                    {-0.046f, 0.036f},
                                    {-0.046f, 0.009f}}};

void BM_ControllerOutlinesVsFillConvexPoly(benchmark::State& state) {
    kv::bench::OpenCvThreads threads(1);
    norvik::ControllersRenderer renderer;
    renderer.setup(norvik::ControllersRenderer::RenderingPlanarPolygons);
    const auto info = controllers();
    Images images;
    kv::Affine3x4 identity;
    identity.setIdentity();
    auto ours = [&] {
        renderer.render(info, kView, &images.depth, &images.confidence, &images.controllerDepth, identity);
    };
    // The reference: project the outlines, fill them, intersect each filled pixel's ray with the plane.
    cv::Mat mask(kGrid, kGrid, CV_8U), depth(kGrid, kGrid, CV_32F);
    auto reference = [&] {
        // The right side goes first, so the left would win wherever the two overlapped.
        for (int side = 1; side >= 0; --side) {
            const kv::Affine3x4& T = side == 0 ? info->left : info->right;
            std::vector<cv::Point> poly;
            cv::Vec3d q[12];
            for (int i = 0; i < 12; ++i) {
                const float x = kOutlines[side][i][0], z = kOutlines[side][i][1];
                const float* R = T.rotation();
                const float* t = T.translation();
                // The y column of the rotation drops out because the outline has y = 0. The left
                // origin lands at (-0.08, 0, 0.35), which projects to pixel (79, 120).
                q[i] = cv::Vec3d(R[0] * x + R[6] * z + t[0], R[1] * x + R[7] * z + t[1],
                                 R[2] * x + R[8] * z + t[2]);
                poly.emplace_back(cvRound(kView.fx * q[i][0] / q[i][2] + kView.cx),
                                  cvRound(kView.fy * q[i][1] / q[i][2] + kView.cy));
            }
            // Corners 0, 5 and 11 are not in line, so they fix the plane. The sign of the normal
            // does not matter, since it cancels in the division below.
            const cv::Vec3d n = cv::normalize((q[5] - q[0]).cross(q[11] - q[0]));
            const double d = -n.dot(q[0]);
            // Without this reset the second side would also recompute the first side's pixels, on
            // the wrong plane.
            mask.setTo(0);
            cv::fillConvexPoly(mask, poly, cv::Scalar(255));
            for (int r = 0; r < kGrid; ++r) {
                const uint8_t* m = mask.ptr<uint8_t>(r);
                float* out = depth.ptr<float>(r);
                for (int c = 0; c < kGrid; ++c)
                    if (m[c]) {
                        // With z set to 1, the factor that takes the ray to the plane is the depth
                        // along the camera axis, not the distance along the ray. For the left
                        // controller, row 120 gives 350 mm and row 204 about 422 mm.
                        const cv::Vec3d ray((c - kView.cx) / kView.fx, (r - kView.cy) / kView.fy, 1.0);
                        out[c] = static_cast<float>(-d / n.dot(ray) * 1000.0);
                    }
            }
        }
    };
    // Zero marks a pixel as not drawn in the comparison below, so both sides' images must start
    // from it.
    for (auto* i : {&images.depth, &images.confidence, &images.controllerDepth})
        for (int r = 0; r < kGrid; ++r) std::fill(i->row(r), i->row(r) + kGrid, 0.0f);
    depth.setTo(0);
    ours();
    reference();
    int differ = 0, drawn = 0;
    for (int r = 0; r < kGrid; ++r)
        for (int c = 0; c < kGrid; ++c)
            if (images.controllerDepth.row(r)[c] > 0.0f && depth.at<float>(r, c) > 0.0f) {
                ++drawn;
                // Counts only pixels that both fills drew, so differences along the edges do not
                // matter. Up to a tenth may be more than 5 mm apart: of 10000 shared pixels, 1000
                // pass and 1001 fail. No shared pixel at all is a failure too.
                differ += std::fabs(images.controllerDepth.row(r)[c] - depth.at<float>(r, c)) > 5.0f;
            }
    if (drawn == 0 || differ * 10 > drawn) state.SkipWithError("the two fills disagree");
    kv::bench::runSideBySide(state, ours, reference);
}
BENCHMARK(BM_ControllerOutlinesVsFillConvexPoly)->UseRealTime();

// The GPU mesh path on llvmpipe against the outlines: a stated ratio, no target.
void BM_ControllerMeshesOnLlvmpipeVsOutlines(benchmark::State& state) {
    kv::WindowsOpenGLContextWrapper* own = kv::WindowsOpenGLContextWrapper::create(nullptr);
    if (!own) {
        state.SkipWithError("no OpenGL context");
        return;
    }
    kv::WindowsOpenGLContextWrapper::makeCurrent(own);
    {
        // A controller-sized box of twelve triangles.
        const std::string path = "/tmp/vantorix_bench_controller.obj";
        {
            std::ofstream out(path);
            // The bits of i choose the corner: bit 0 the sign of x, bit 1 that of y, bit 2 the
            // near or far z. So i = 5 gives 0.05 -0.03 0.2.
            for (int i = 0; i < 8; ++i)
                out << "v " << (i & 1 ? 0.05 : -0.05) << " " << (i & 2 ? 0.03 : -0.03) << " "
                    << (i & 4 ? 0.2 : 0.0) << "\n";
            // OBJ faces count vertices from 1, so corner i is number i + 1. Every triangle winds
            // counter-clockwise seen from outside the box; keep that when editing. The scope's end
            // closes the file before a renderer is given its path.
            out << "f 1 3 2\nf 2 3 4\nf 5 6 7\nf 6 8 7\nf 1 2 5\nf 2 6 5\nf 3 7 4\nf 4 7 8\nf 1 5 3\nf 3 5 "
                   "7\n"
                   "f 2 4 6\nf 4 8 6\n";
        }
        norvik::ControllersRenderer gpu, cpu;
        gpu.setup(norvik::ControllersRenderer::RenderingGpuMeshes);
        gpu.setMeshPath(0, path.c_str());
        gpu.setMeshPath(1, path.c_str());
        cpu.setup(norvik::ControllersRenderer::RenderingPlanarPolygons);
        const auto info = controllers();
        Images a, b;
        kv::Affine3x4 identity;
        identity.setIdentity();
        // The box and the outlines are different shapes, so their depths are not compared, only
        // timed.
        kv::bench::runSideBySide(
            state, [&] { gpu.render(info, kView, &a.depth, &a.confidence, &a.controllerDepth, identity); },
            [&] { cpu.render(info, kView, &b.depth, &b.confidence, &b.controllerDepth, identity); });
        // Must come while the context is still current; the scope then ends both renderers before
        // the context is let go and destroyed.
        gpu.releaseGlResources();
    }
    kv::WindowsOpenGLContextWrapper::makeCurrent(nullptr);
    kv::WindowsOpenGLContextWrapper::destroy(own);
}
BENCHMARK(BM_ControllerMeshesOnLlvmpipeVsOutlines)->UseRealTime();

}  // namespace
