// Forward depth warping against cv::rgbd::warpFrame of the same depth, pose and camera, timed
// alternately in one run, at 240 x 240 and 640 x 480. warpFrame cannot warp depth alone: it also
// warps an 8-bit grey image of the same size, which the run's label says.
#include <benchmark/benchmark.h>

#include <cmath>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/rgbd.hpp>

#include "passthrough/views/forward_warp_depth.h"

#include "../../support/side_by_side.h"

namespace {

// A slanted plane with noise, millimetres, and a small camera motion.
struct Scene {
    VL::Intrinsics K;
    norvik::WarpDepthImage source, target;
    cv::Mat metres, grey, Rt, Kcv;
    kv::Affine3x4 pose;

    Scene(int w, int h) : K(w, h, 0.8f * w, 0.8f * w, w / 2.0f, h / 2.0f, 0, 0, 0, 0, 0) {
        source.allocate(w, h);
        target.allocate(w, h);
        metres = cv::Mat(h, w, CV_32F);
        cv::RNG rng(3);
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) {
                source.row(r)[c] = 1500.0f + 2.0f * c + rng.uniform(-20.0f, 20.0f);
                metres.at<float>(r, c) = source.row(r)[c] * 0.001f;
            }
        grey = cv::Mat(h, w, CV_8U, cv::Scalar(100));
        cv::Matx33d R;
        cv::Rodrigues(cv::Vec3d(0.01, 0.03, -0.01), R);
        pose.setIdentity();
        cv::Matx44d m = cv::Matx44d::eye();
        const double t[3] = {0.03, -0.01, 0.02};
        for (int a = 0; a < 3; ++a) {
            for (int b = 0; b < 3; ++b) {
                pose.rotation()[b * 3 + a] = static_cast<float>(R(a, b));
                m(a, b) = R(a, b);
            }
            pose.translation()[a] = static_cast<float>(t[a]);
            m(a, 3) = t[a];
        }
        Rt = cv::Mat(m);
        // OpenCV's pixel centres are integers.
        Kcv = cv::Mat(cv::Matx33d(K.fx, 0, K.cx - 0.5, 0, K.fy, K.cy - 0.5, 0, 0, 1));
    }
    void ours() {
        for (int r = 0; r < target.height; ++r) std::fill(target.row(r), target.row(r) + target.width, 0.0f);
        norvik::forwardWarpDepth(source, target, K, pose, nullptr, 0.0f);
    }
};

void BM_ForwardWarpDepthVsWarpFrame(benchmark::State& state) {
    kv::bench::OpenCvThreads threads(1);
    Scene s(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    cv::Mat warpedGrey, warpedDepth;
    auto reference = [&] {
        cv::rgbd::warpFrame(s.grey, s.metres, cv::Mat(), s.Rt, s.Kcv, cv::Mat(), warpedGrey, warpedDepth);
    };
    s.ours();
    reference();
    int64_t both = 0, off = 0;
    for (int r = 0; r < s.K.height; ++r)
        for (int c = 0; c < s.K.width; ++c) {
            const float a = s.target.row(r)[c], b = warpedDepth.at<float>(r, c) * 1000.0f;
            if (!(a > 0.0f && b > 0.0f)) continue;
            ++both;
            off += std::fabs(a - b) > 1e-4f * b;
        }
    if (both == 0 || off * 20 > both) state.SkipWithError("the two warps disagree");
    kv::bench::runSideBySide(
        state, [&] { s.ours(); }, reference);
    state.SetItemsProcessed(state.iterations() * s.K.width * s.K.height);
    state.SetLabel("warpFrame also warps an 8-bit grey image");
}
BENCHMARK(BM_ForwardWarpDepthVsWarpFrame)->Args({240, 240})->Args({640, 480})->UseRealTime();

}  // namespace
